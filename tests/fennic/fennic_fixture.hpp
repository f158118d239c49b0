// A multi-chip beamformer test: a working root, the simulated device on
// loopback and the family's classes constructed against it over a real TCP
// connection, both phases, as the registry does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "comm/tcp_conn.hpp"
#include "fennic/fennic_wire.hpp"
#include "sim/fennic/fennic_sim.hpp"
#include "support/cali_fixture.hpp"
#include "support/recording_clock.hpp"
#include "support/workdir.hpp"
#include "vaqdev/fennic/fennic.hpp"
#include "vaqdev/fennic/fennic_mirel.hpp"
#include "vaqdev/registry.hpp"

namespace plvcore::testing {

// A list of ints, as the operations take them by name.
inline List fennInts(std::initializer_list<int> v) {
  List l;
  for (int x : v) l.push_back(Value(x));
  return l;
}

class FennicTest : public WorkdirTest {
 protected:
  FennicTest() : WorkdirTest("fennictest_") {}

  vaqdev::DeviceRuntime runtime() {
    vaqdev::DeviceRuntime rt;
    rt.clock = clock;
    rt.makeConnection = [this](DevInterface, const std::string&, const std::string&) -> std::unique_ptr<DevConnection> {
      return std::make_unique<TCPConn>(sim.ip(), sim.port());
    };
    return rt;
  }

  // Constructs class T with device type `devtype`; throws when construction fails.
  template <class T>
  std::shared_ptr<T> make(std::int64_t devtype = 12, const std::string& sn = "F1") {
    auto mod = std::make_shared<vaqdev::DeviceModule>("DevFennic", "(test)");
    mod->addClass("Model", [] { return std::make_shared<T>(); });
    vaqdev::DeviceArgs a{sn, sim.ip(), devtype, webCallback, std::nullopt, DevInterface::LAN, runtime()};
    return std::dynamic_pointer_cast<T>(vaqdev::constructDevice(*mod, "Model", a));
  }

  // Commands since the mark.
  std::vector<std::string> since(std::size_t mark) const { return sim.commandsSince(mark); }

  FennicSim sim{"127.0.80.1"};
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  Callable webCallback;
};

}  // namespace plvcore::testing
