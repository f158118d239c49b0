// The converter board through the service against the simulated board on
// loopback (127.0.43.x): serial numbers, LO configuration, the external
// 100 MHz reference and the firmware-update flag.
#include <gtest/gtest.h>

#include "sim/udconverter/model_sims.hpp"
#include "udconverter/converter_wire.hpp"
#include "udconverter/models_fixture.hpp"
#include "vaqdev/udconverter/mosk.hpp"

using namespace plvcore;
using plvcore::testing::Cmds;
using plvcore::testing::SimState;
using plvcore::testing::TcpSim;
using vaqdev::Mosk;
namespace w = plvcore::testing::udwire;

namespace {

class Board : public plvcore::testing::ModelTest {
 protected:
  std::unique_ptr<TcpSim> sim;
  std::size_t mark = 0;

  void ready(const std::string& ip, const SimState& state = {}) {
    sim = std::make_unique<TcpSim>(plvcore::testing::boardTable(), ip, 5025);
    for (const auto& [k, v] : state) sim->state[k] = v;
    makeService(ip);
    sn = "MSK-" + ip;
    RetType r = service->initDev(sn, ip, 22);
    ASSERT_EQ(r.RetCode, RetCode::OK) << r.str();
    ASSERT_TRUE(sim->waitCommands(5));
    mark = sim->commandCount();
  }
  Cmds sent() { return plvcore::testing::sentSince(*sim, mark); }
  void close() override {
    ModelTest::close();
    sim.reset();
  }
};

}  // namespace

TEST_F(Board, StartUpIsTheConverterBasesWithA100MHzExternalReference) {
  ready("127.0.43.50");
  EXPECT_EQ(sim->commands(), (Cmds{w::kFW, w::kHW, w::kCapability, w::kRange, w::kAllStatus}));
  Mosk& d = dev<Mosk>();
  EXPECT_TRUE(d._dfu_support);
  EXPECT_EQ(d._cmd_ending, "");
  EXPECT_EQ(Value(d._ref_external->supported_freq), Value::list({10000, 100000}));
  EXPECT_EQ(Value(d._ref->at("EXTERNAL").supported_freq), Value::list({10000, 100000}));
  EXPECT_EQ(rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(100000)}), RetType());
  EXPECT_EQ(sent(), Cmds{w::setRefConfig(4)});
  // The board reports the 100 MHz external reference it now accepts.
  sim->state["ref_config"] = "4";
  EXPECT_EQ(rec("getRefConfig").RetData.repr(), "{'source': <UD_REF.EXTERNAL: 1>, 'freq': 100000}");
}

TEST_F(Board, SerialNumbers) {
  ready("127.0.43.51");
  struct Row {
    List args;
    Cmds cmds;
    std::string data;
  };
  const std::vector<Row> rows = {
      {{}, {w::board::kBoardSN}, "'MSK-B-0001'"},
      {{Value(UD_SN_TYPE::UD_MODULE)}, {w::board::kModuleSN}, "'OZM-M-0001'"},
      {{Value(2)}, {w::board::kModuleSN}, "'OZM-M-0001'"},
      {{Value(UD_SN_TYPE::ALL)}, {w::board::kBoardSN, w::board::kModuleSN}, "{'TARROW': 'MSK-B-0001', 'UD_MODULE': 'OZM-M-0001'}"},
      {{Value(0)}, {}, "{}"},
  };
  for (const Row& r : rows) {
    RetType got = rec("querySN", r.args);
    EXPECT_EQ(got.RetCode, RetCode::OK) << Value(r.args).repr();
    EXPECT_EQ(got.RetData.repr(), r.data) << Value(r.args).repr();
    EXPECT_EQ(sent(), r.cmds) << Value(r.args).repr();
  }
  EXPECT_EQ(rec("querySN", {Value(4)}), forwardingError("querySN"));

  // The first failed query ends it: the board serial already read is dropped.
  sim->state["refuse:GET_MODULE_SN"] = "1";
  RetType failed = rec("querySN", {Value(UD_SN_TYPE::ALL)});
  EXPECT_EQ(failed.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(failed.RetData, Value());
  EXPECT_EQ(sent(), (Cmds{w::board::kBoardSN, w::board::kModuleSN}));
  sim->state["refuse:GET_TARROW_SN"] = "1";
  EXPECT_EQ(rec("querySN", {Value(UD_SN_TYPE::ALL)}).RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(sent(), Cmds{w::board::kBoardSN});
}

TEST_F(Board, LOConfiguration) {
  ready("127.0.43.52");
  EXPECT_EQ(rec("getLOConfig").RetData.repr(), "{'lo': <UD_LO_CONFIG.LO_CFG_INTERNAL: 0>}");
  EXPECT_EQ(rec("getLOConfig", {Value(true)}).RetData.repr(), "{'lo': 0}");
  sent();
  for (const Value& cfg : {Value(UD_LO_CONFIG::LO_CFG_INTERNAL), Value(0)}) {
    EXPECT_EQ(rec("setLOConfig", {cfg}), RetType()) << cfg.repr();
    EXPECT_EQ(sent(), Cmds{w::board::setLOConfig(0)});
  }
  EXPECT_EQ(rec("setLOConfig", {Value(UD_LO_CONFIG::LO_CFG_EXTERNAL_IN)}), RetType());
  EXPECT_EQ(rec("getLOConfig").RetData.repr(), "{'lo': <UD_LO_CONFIG.LO_CFG_EXTERNAL_IN: 2>}");
  // Failures: a value that is no member, a reply that is no member or no number.
  EXPECT_EQ(rec("setLOConfig", {Value(3)}), forwardingError("setLOConfig"));
  sim->state["lo_config"] = "7";
  EXPECT_EQ(rec("getLOConfig"), forwardingError("getLOConfig"));
  EXPECT_EQ(rec("getLOConfig", {Value(true)}).RetData.repr(), "{'lo': 7}");
  sim->state["refuse:SET_LO_CONFIG"] = "1";
  EXPECT_EQ(rec("setLOConfig", {Value(1)}).RetCode, RetCode::ERROR_SEND_CMD);
}
