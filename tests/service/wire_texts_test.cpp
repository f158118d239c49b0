// The texts that command-table entries put on the wire, for every device
// kind, in one table. The join rule lives in the device base: an empty
// argument sends the entry alone; an entry ending in "_", ":" or a blank
// takes the argument directly; any other entry takes one blank first.
// Each device family adds its kind and its rows here.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "service/fake_devices.hpp"
#include "vaqdev/vexa/vexa.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {

// A device kind whose command table holds the separator shapes the
// families use.
class JoinExample : public vaqdev::Device {
  PLVCORE_OPS()

 protected:
  void _initDevCmd() override {
    Device::_initDevCmd();
    _cmd_list["_fastBeam"] = {Value("FAST_BEAM_MODE_"), RspType::RSP_INT};
    _cmd_list["_extSPI"] = {Value("ExternalSPI:EN_"), RspType::RSP_NONE};
    _cmd_list["_setPort"] = {Value("PORT:"), RspType::RSP_NONE};
    _cmd_list["_setLO"] = {Value("SET_LO_FREQ"), RspType::RSP_NONE};
    _cmd_list["_qTDD"] = {Value("QUERY_TDD"), RspType::RSP_INT};
    _cmd_list["_setBeam"] = {Value("SETBEAM"), RspType::RSP_NONE};
    _cmd_list["_dumpLog"] = {Value("DUMP_LOG "), RspType::RSP_STRING};
  }
};
PLVCORE_DEFINE_OPS(JoinExample, vaqdev::Device) {}

using Maker = std::function<vaqdev::DevicePtr()>;

template <class D>
vaqdev::DevicePtr make() {
  auto mod = std::make_shared<vaqdev::DeviceModule>("WireMod", "(test)");
  mod->addClass("D", [] { return std::make_shared<D>(); });
  vaqdev::DeviceArgs a{"W1", "127.0.0.1", 1, {}, std::nullopt, DevInterface::LAN, fakeDeviceRuntime()};
  return vaqdev::constructDevice(*mod, "D", a);
}

const std::map<std::string, Maker>& kinds() {
  static const std::map<std::string, Maker> k = {
      {"base", &make<FakeDev>},
      {"join-example", &make<JoinExample>},
      {"vexa", &make<vaqdev::Vexa>},
  };
  return k;
}

struct Row {
  const char* kind;
  const char* op;
  Value argument;  // none: called without an argument
  const char* wire;
};

const Row kRows[] = {
    // Base entries every device has.
    {"base", "_qMAC", Value(), "QUERY_MAC"},
    {"base", "_qHWVer", Value(), "QUERY_HW_VER"},
    {"base", "_qFWVer", Value(), "QUERY_FW_VER"},
    {"base", "_querySN", Value(), "QUERY_SN"},
    {"base", "_queryStaticIP", Value(), "QUERY_STATIC_IP"},
    {"base", "_qLoaderVer", Value(), "QUERY_LOADER_VER"},
    {"base", "_setDFUMode", Value(), "DFU_MODE 1"},
    {"base", "_reboot", Value(), "REBOOT"},
    // The beamformer box's entries.
    {"vexa", "_initBF", Value(), "INIT 0"},
    {"vexa", "_setDFUMode", Value(), "IAPEnable 1"},
    {"vexa", "_queryTCEnable", Value(), "QUERY_TC_SWITCH"},
    {"vexa", "_queryTCConfig", Value(), "QUERY_TC_PARAMS"},
    {"vexa", "_queryTDBS", Value(), "QUERY_TDBS_SWITCH"},
    {"vexa", "_queryFBS", Value(), "QUERY_FBS_SWITCH"},
    {"vexa", "_queryExtSPI", Value(), "QUERY_ExternalSPI?"},
    {"vexa", "_setExtSPI", Value(true), "ExternalSPI:EN_1"},
    {"vexa", "_setFastBeamMode", Value(false), "FAST_BEAM_MODE_0"},
    {"vexa", "_qMAC", Value(), "QUERY_MAC"},
    // Entries ending in a separator take the argument directly.
    {"join-example", "_fastBeam", Value(true), "FAST_BEAM_MODE_1"},
    {"join-example", "_fastBeam", Value(false), "FAST_BEAM_MODE_0"},
    {"join-example", "_extSPI", Value(false), "ExternalSPI:EN_0"},
    {"join-example", "_setPort", Value(3), "PORT:3"},
    {"join-example", "_dumpLog", Value(127), "DUMP_LOG 127"},
    // Any other entry takes one blank before the argument.
    {"join-example", "_setLO", Value(std::int64_t{24000000000}), "SET_LO_FREQ 24000000000"},
    {"join-example", "_setLO", Value(2.5e10), "SET_LO_FREQ 25000000000.0"},
    {"join-example", "_qTDD", Value(3), "QUERY_TDD 3"},
    {"join-example", "_setBeam", Value("0,0,0,0,15"), "SETBEAM 0,0,0,0,15"},
    // No argument, or an empty argument text: the entry alone.
    {"join-example", "_qTDD", Value(), "QUERY_TDD"},
    {"join-example", "_qTDD", Value(""), "QUERY_TDD"},
    {"join-example", "_fastBeam", Value(""), "FAST_BEAM_MODE_"},
};

}  // namespace

TEST(WireTexts, EveryKindSendsTheTextsOfTheTable) {
  installFakes();
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.op + " " + row.argument.repr());
    auto dev = kinds().at(row.kind)();
    auto& conn = dynamic_cast<FakeConn&>(*dev->connection);
    Args args;
    if (!row.argument.isNone()) args.pos.push_back(row.argument);
    Value r = dev->invoke(row.op, std::move(args));
    ASSERT_TRUE(r.isRecord()) << r.repr();
    ASSERT_FALSE(conn.sent.empty());
    const std::string& sent = conn.sent.back();
    EXPECT_EQ(sent.substr(0, sent.find('|')), row.wire);
  }
}

TEST(WireTexts, JoinRuleOnItsOwn) {
  struct C {
    const char* text;
    const char* argument;
    const char* wire;
  } cases[] = {
      {"A_", "1", "A_1"}, {"A:", "1", "A:1"}, {"A ", "1", "A 1"}, {"A", "1", "A 1"},
      {"A", "", "A"},     {"A_", "", "A_"},   {"", "1", " 1"},    {"A?", "x", "A? x"},
  };
  for (const auto& c : cases) EXPECT_EQ(vaqdev::Device::joinArgument(c.text, c.argument), c.wire) << c.text;
}
