// The converter board through the service against the simulated board on
// loopback (127.0.43.x): serial numbers, LO configuration, the external
// 100 MHz reference and the firmware-update flag.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// Reals far outside any range, and integers at the 64-bit ends, get the
// answer any other out-of-range value gets: the reference operations log the
// exact whole part and judge the frequency by the supported lists, and the
// LO frequency goes out as the exact whole number of Hz for the board to
// judge. NaN keeps its earlier answer: the forwarding failure, nothing sent.
TEST_F(Board, ValuesOfAnySizeGetTheOperationsOwnAnswer) {
  ready("127.0.43.53");
  const std::string e30 = "1000000000000000019884624838656";
  const Value justPast(9.3e18);  // the first reals past the 64-bit range
  const Value i64max(std::numeric_limits<std::int64_t>::max());
  const Value i64min(std::numeric_limits<std::int64_t>::min());
  const RetType extRange(RetCode::ERROR_FREQ_RANGE, "EXTERNAL reference source freq is not supported!");
  const RetType intRange(RetCode::ERROR_FREQ_RANGE, "INTERNAL reference source freq is not supported!");
  struct Row {
    std::string op;
    List args;
    RetType want;
    Cmds cmds;
    std::string log;  // a line the call must log; empty: none checked
  };
  const std::vector<Row> rows = {
      {"setRefSource", {Value(UD_REF::INTERNAL), Value(1e30)}, RetType(), {w::setRefConfig(0)}, ": " + e30 + "kHz"},
      {"setRefSource", {Value(UD_REF::INTERNAL), Value(-1e30)}, RetType(), {w::setRefConfig(0)}, ": -" + e30 + "kHz"},
      {"setRefSource", {Value(UD_REF::INTERNAL), justPast}, RetType(), {w::setRefConfig(0)}, ": 9300000000000000000kHz"},
      {"setRefSource", {Value(UD_REF::EXTERNAL), Value(1e30)}, extRange, {}, ": " + e30 + "kHz"},
      {"setRefSource", {Value(UD_REF::EXTERNAL), Value(-1e30)}, extRange, {}, ": -" + e30 + "kHz"},
      {"setRefSource", {Value(UD_REF::EXTERNAL), justPast}, extRange, {}, ""},
      {"setRefSource", {Value(UD_REF::EXTERNAL), i64min}, extRange, {}, ": -9223372036854775808kHz"},
      {"setOutputReference", {Value(true), Value(1e30)}, intRange, {}, "output: " + e30 + " kHz"},
      {"setOutputReference", {Value(true), Value(-9.3e18)}, intRange, {}, "output: -9300000000000000000 kHz"},
      {"setOutputReference", {Value(true), i64max}, intRange, {}, "output: 9223372036854775807 kHz"},
      {"setUDFreq", {Value(1e30), Value(0), Value(0), Value(100000), Value(true)}, RetType(),
       {w::setLOFreq("1000000000000000000000000000000000")}, ""},
      {"setUDFreq", {i64max, Value(0), Value(0), Value(100000), Value(true)}, RetType(),
       {w::setLOFreq("9223372036854775807000")}, ""},
      {"setRefSource", {Value(UD_REF::INTERNAL), Value(std::nan(""))}, forwardingError("setRefSource"), {}, ""},
      {"setOutputReference", {Value(true), Value(-HUGE_VAL)}, forwardingError("setOutputReference"), {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op + Value(r.args).repr());
    const std::size_t logged = r.log.empty() ? 0 : logs->count(r.log);
    EXPECT_EQ(rec(r.op, r.args), r.want);
    EXPECT_EQ(sent(), r.cmds);
    if (!r.log.empty()) {
      EXPECT_EQ(logs->count(r.log), logged + 1);
    }
  }
  // Refused values were not stored as the sources' frequencies.
  EXPECT_EQ(dev<Mosk>()._ref_external->freq, Value(10000));
  EXPECT_EQ(dev<Mosk>()._ref_internal->freq, Value(10000));
}
