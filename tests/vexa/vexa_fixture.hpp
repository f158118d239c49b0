// A beamformer test: a working root, a simulated box on loopback and test
// models constructed against it over a real TCP connection.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "comm/tcp_conn.hpp"
#include "db/db_queryer.hpp"
#include "sim/vexa/vexa_sim.hpp"
#include "support/cali_fixture.hpp"
#include "support/workdir.hpp"
#include "vaqdev/registry.hpp"
#include "vexa/test_models.hpp"

namespace plvcore::testing {

// A table database that lists one frequency and refuses everything else.
class RefusingDB : public db::IDBQueryer {
 public:
  db::DBReply queryDB(const db::Json&, const std::string& cmd) override {
    db::DBReply r;
    r.httpStatus = 200;
    if (cmd == "getFreqList")
      r.body = db::Json{{"code", 0}, {"data", db::Json::array({28})}};
    else
      r.body = db::Json{{"code", 1}, {"message", "table locked"}};
    return r;
  }
  void uploadDB(const db::Json&) override {}
  const std::string& url() const override { return url_; }

 private:
  std::string url_ = "fake://";
};

class VexaTest : public WorkdirTest {
 protected:
  VexaTest() : WorkdirTest("vexatest_") {}

  vaqdev::DeviceRuntime runtime() {
    vaqdev::DeviceRuntime rt;
    rt.makeConnection = [this](DevInterface, const std::string&, const std::string&) -> std::unique_ptr<DevConnection> {
      return std::make_unique<TCPConn>(sim.ip(), sim.port());
    };
    rt.makeDBQueryer = dbMaker;
    return rt;
  }

  // Constructs model T (both phases) as the registry does.
  template <class T>
  std::shared_ptr<T> make(const std::string& sn = "D1", std::optional<std::string> webClient = std::nullopt,
                          std::int64_t devtype = 1) {
    auto mod = std::make_shared<vaqdev::DeviceModule>("VexaTestMod", "(test)");
    mod->addClass("Model", [] { return std::make_shared<T>(); });
    vaqdev::DeviceArgs a{sn, sim.ip(), devtype, webCallback, std::move(webClient), DevInterface::LAN, runtime()};
    return std::dynamic_pointer_cast<T>(vaqdev::constructDevice(*mod, "Model", a));
  }

  // A complete calibration file of `sn` at `freq` GHz for the layout.
  void writeCali(const std::string& sn, const std::string& freq, int boards = 1, int chips = 1, int channels = 4) {
    CaliBuilder b;
    b.sn = sn;
    b.fcenter = freq;
    b.boards = boards;
    b.chips = chips;
    b.channels = channels;
    spit(files / b.fileName(freq), CaliBuilder::text(b.complete()));
  }

  // A kit file "KELVO_<name>.csv" for device type `devtype` with four channels.
  void writeKit(const std::string& name, std::int64_t devtype = 1) {
    spit(files / ("KELVO_" + name + ".csv"), "KELVO_NAME," + name + "\nDEV_TYPE," + std::to_string(devtype) +
                                                 "\nTYPE,0\nSPACING,5.0,5.0\nSTEERING_H,-45.0,45.5\n"
                                                 "STEERING_V,-30.0,30.0\nOFFSET_TX,1,2,-3,4\nOFFSET_RX,0,0,0,1000\n");
  }

  VexaSim sim;
  db::DBQueryerMaker dbMaker;
  // Set: the models are made in web mode and talk through it.
  Callable webCallback;
};

}  // namespace plvcore::testing
