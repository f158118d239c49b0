// The converter module through the service, behind the real USB connection
// and the fake bridge: frames, identity, capability and range, the LO
// frequency with its range check, the reference configuration and state.
#include <gtest/gtest.h>

#include <cmath>

#include "comm/connection_factory.hpp"
#include "sim/peers/fake_ft4222.hpp"
#include "sim/udconverter/fake_converter_module.hpp"
#include "udconverter/models_fixture.hpp"
#include "vaqdev/udconverter/ozmo.hpp"

using namespace plvcore;
using plvcore::testing::FakeConverterModule;
using vaqdev::Ozmo;

namespace {

// The fixture attaches one converter module to a fake FT4222 library. The module uses bridge
// serial FT4C1A2B, description Ozmo-7340 and location 529. The service reaches it through the real
// USB connection.
class Module : public plvcore::testing::ModelTest {
 protected:
  std::shared_ptr<plvcore::testing::FakeFt4222> lib = std::make_shared<plvcore::testing::FakeFt4222>();
  // This member depends on lib being declared first, because members are initialised in
  // declaration order.
  std::shared_ptr<FakeConverterModule> module = lib->attach<FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 529);

  void SetUp() override {
    module->replies[0x1001] = {'O', 'Z', 'M', '-', '0', '0', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    module->replies[0x1010] = {2, 10};
    module->replies[0x1020] = {1, 2, 3, 4};
    module->replies[0x1030] = FakeConverterModule::le32pair(6000000, 20000000);
    module->replies[0x1031] = FakeConverterModule::le32pair(6000000, 10000000);
    module->replies[0x1040] = {0, 0, 0, 0};
  }
  // Makes the module through the service (device type 23).
  RetType open(const std::string& name) {
    // Only the device's connection maker is replaced, and it wraps the fake library in a bridge
    // loader, so frames pass through the real USB connection code.
    makeService(name, [this](ServiceRuntime& rt) {
      rt.device.makeConnection = connectionMaker(plvcore::testing::bridgeLoader(lib));
    });
    sn = "FT4C1A2B-7340";
    // The address is the location "529" taken as text, and 23 is the device type passed to
    // initDev.
    return service->initDev(sn, "529", 23);
  }
  void ready(const std::string& name) {
    RetType r = open(name);
    ASSERT_EQ(r.RetCode, RetCode::OK) << r.str();
    // Clearing here drops the start-up traffic, so each test sees only the writes it causes.
    module->writes.clear();
  }
};

// minMax builds the {'min','max'} entry shape that both range maps hold.
Value minMax(Value lo, Value hi) { return Value(Dict{{Value("min"), lo}, {Value("max"), hi}}); }

}  // namespace

// UDFreq and RFFreq take the capability reply in the limit map and the range reply in the range
// map. IFFreq is 1000000..10000000 in both, a value that no module reply here carries.
TEST_F(Module, StartUpReadsTheModuleAndWidensTheIFBounds) {
  ready("start");
  Ozmo& d = dev<Ozmo>();
  EXPECT_EQ(d._dev_interface, DevInterface::USB);
  ASSERT_TRUE(d._fw_ver.has_value());
  EXPECT_EQ(d._fw_ver->str(), "1.2.3.4");
  EXPECT_EQ(Value(*d._ud_limit_dict).repr(),
            "{'IFFreq': {'min': 1000000, 'max': 10000000}, 'UDFreq': {'min': 6000000, 'max': 20000000}, "
            "'RFFreq': {'min': 6000000, 'max': 20000000}}");
  EXPECT_EQ(Value(*d._ud_range_dict).repr(),
            "{'IFFreq': {'min': 1000000, 'max': 10000000}, 'UDFreq': {'min': 6000000, 'max': 10000000}, "
            "'RFFreq': {'min': 6000000, 'max': 10000000}}");
  // The two maps and their IF entries are separate objects.
  d._ud_limit_dict->at(Value("IFFreq"))["min"] = Value(5);
  // Changing the limit map's IF minimum to 5 leaves the range map at 1000000, so the entries are
  // not shared.
  EXPECT_EQ(d._ud_range_dict->at(Value("IFFreq"))["min"], Value(1000000));
}

// The first row has no library at all. The second row has a library but a serial that is not
// attached, so the open returns status 2. Both rows give ERROR_INIT_OBJECT with the serial, the
// address and the connection's reason in the message.
TEST_F(Module, AStartUpOverABridgeThatNeverOpenedFails) {
  struct Row {
    const char* sn;
    const char* address;
    bool library;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"F", "127.0.0.1", false, "[Import_Exception] USB scan failed due to FT4222 module not found!"},
      {"FT4C9999-7340", "530", true, "USB exception while connecting to FT4C9999: open FT4C9999 failed with status 2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sn);
    makeService(r.sn, [&](ServiceRuntime& rt) {
      // Passing nullptr gives a loader with no library, which produces the import failure text.
      rt.device.makeConnection = connectionMaker(plvcore::testing::bridgeLoader(r.library ? lib : nullptr));
    });
    sn = r.sn;
    const RetType init = service->initDev(sn, r.address, 23);
    EXPECT_EQ(init, RetType(RetCode::ERROR_INIT_OBJECT,
                            "[" + sn + "] Connection to " + r.address + " could not be opened: " + r.reason))
        << init.str();
    // Started or not, the object stays; it has not reached the started state.
    EXPECT_EQ(dev<Ozmo>()._dev_state, DevInitState::ST_COMM);
    // An operation after the failed start answers ERROR_COMM_NOT_INIT, and the empty transfer list
    // confirms that nothing reached the bridge.
    EXPECT_EQ(rec("queryFWVer").RetCode, RetCode::ERROR_COMM_NOT_INIT);
    EXPECT_TRUE(lib->transfers.empty());
    // Closing between rows releases the service and its root, so the next row builds a new device.
    close();
  }

  // Web mode has no link of its own: its start-up stands, whatever the back
  // end answered during construction.
  Callable web = [](const Args&) -> Value { return Value(RetType(RetCode::ERROR, "relay refused")); };
  // The root is set by hand because makeService is skipped here, and TearDown's close still
  // removes it.
  root = std::filesystem::path(::testing::TempDir()) / "plv_models_web_module";
  // No runtime is passed; this service calls the web callable, which answers every request with an
  // error record.
  service = std::make_unique<PLVCoreService>(web, std::nullopt, root.string());
  sn = "F";
  const RetType init = service->initDev(sn, "127.0.0.1", 23);
  EXPECT_EQ(init, RetType()) << init.str();
  EXPECT_EQ(dev<Ozmo>()._dev_state, DevInitState::ST_INIT_OK);
}

// Each row gives a table key, its id and its payload length. The expected frame is the id in
// little order followed by n zero bytes; for _qFWVer that is 0x20,0x10,0,0,0,0.
TEST_F(Module, TableEntriesArePrebuiltFramesAndOnlyQueryIdsGoOutForQueries) {
  ready("frames");
  struct Row {
    const char* key;
    std::uint16_t id;
    std::size_t n;
  };
  const std::vector<Row> rows = {
      {"_reboot", 0x0050, 0},       {"_queryDevType", 0x1000, 1}, {"_qSN", 0x1001, 16},
      {"_qHWVer", 0x1010, 2},       {"_qFWVer", 0x1020, 4},       {"_getLOCapability", 0x1030, 8},
      {"_getLORange", 0x1031, 8},   {"_getAllStatus", 0x1040, 4}, {"_getSysStatus", 0x1041, 1},
      {"_getLOStatus", 0x1042, 1},  {"_getRefStatus", 0x1043, 1}, {"_queryFreq", 0x1100, 4},
      {"_getRefConfig", 0x1200, 2},
  };
  Ozmo& d = dev<Ozmo>();
  // Equal sizes plus the presence of every key below mean the table holds exactly these thirteen
  // entries.
  EXPECT_EQ(d._cmd_list.size(), rows.size());
  for (const Row& r : rows) {
    Bytes frame{static_cast<std::uint8_t>(r.id & 0xFF), static_cast<std::uint8_t>(r.id >> 8)};
    frame.resize(2 + r.n, 0);
    ASSERT_TRUE(d._cmd_list.count(r.key)) << r.key;
    EXPECT_EQ(d._cmd_list.at(r.key).cmd, Value(frame)) << r.key;
    EXPECT_EQ(d._cmd_list.at(r.key).rsp, RspType::RSP_LIST) << r.key;
    module->writes.clear();
    RetType got = rec(r.key);
    EXPECT_EQ(got.RetCode, RetCode::OK) << r.key;
    ASSERT_EQ(module->writes.size(), 1u) << r.key;
    // The connection writes only the id of a query (bit 0x1000).
    EXPECT_EQ(module->writes[0], (r.id & 0x1000) ? Bytes(frame.begin(), frame.begin() + 2) : frame) << r.key;
    if (r.id == 0x0050) {
      EXPECT_EQ(got, RetType()) << "the reboot has no read phase";
    } else {
      // Each query's reply list has exactly the payload length named in its row.
      EXPECT_EQ(got.RetData.asList().size(), r.n) << r.key;
    }
  }
  // None of the bases' text commands are left.
  EXPECT_FALSE(service->device(sn)->hasOperation("_queryStaticIP"));
  // The module model keeps none of the text commands that the converter bases define.
  EXPECT_FALSE(service->device(sn)->hasOperation("_setLOFreq"));
}

TEST_F(Module, IdentityQueries) {
  ready("identity");
  struct Row {
    const char* op;
    std::uint16_t id;
    Bytes reply;
    Value data;
  };
  const std::vector<Row> rows = {
      {"querySN", 0x1001, {'O', 'Z', 0, 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       Value(std::string("OZ\0M", 4) + std::string(12, '\0'))},
      {"queryHWVer", 0x1010, {2, 10}, Value("2.10")},
      {"queryFWVer", 0x1020, {1, 2, 3, 4}, Value("1.2.3.4")},
      {"queryFWVer", 0x1020, {3, 0, 2, 10}, Value("3.0.2.10")},
      {"queryDevType", 0x1000, {23}, Value(23)},
  };
  for (const Row& r : rows) {
    module->replies[r.id] = r.reply;
    RetType got = rec(r.op);
    EXPECT_EQ(got, RetType::withData(r.data)) << r.op << " " << got.str();
  }
  EXPECT_EQ(rec("querySN").RetData.asText().size(), 16u);

  // A module return code or a wrong acknowledgement comes back as the
  // connection made it.
  for (const char* op : {"querySN", "queryHWVer", "queryFWVer", "queryDevType"}) {
    // A nonzero module return code turns into ERROR with a message that starts "FW return error:
    // ".
    module->retCode = 2;
    RetType failed = rec(op);
    EXPECT_EQ(failed.RetCode, RetCode::ERROR) << op;
    EXPECT_TRUE(failed.msg().rfind("FW return error: ", 0) == 0) << failed.str();
    module->retCode = 0;
    // Three bad acknowledgements in a row make every try fail. The count is set again before the
    // raw table call, so both calls meet the same failure, and the public operation must return
    // the connection's record unchanged.
    module->badWriteAcks = 3;
    RetType badAck = rec(op);
    module->badWriteAcks = 3;
    const std::string key = std::string(op) == "querySN" ? "_qSN"
                            : std::string(op) == "queryHWVer" ? "_qHWVer"
                            : std::string(op) == "queryFWVer" ? "_qFWVer"
                                                              : "_queryDevType";
    EXPECT_EQ(badAck, rec(key)) << op;
    EXPECT_EQ(badAck.RetCode, RetCode::ERROR_SEND_CMD) << op;
  }
}

TEST_F(Module, CapabilityRangeAndFrequency) {
  ready("limits");
  // A new capability reply changes the limit map's UD and RF bounds when read again, while IF
  // keeps 1000000..10000000.
  module->replies[0x1030] = FakeConverterModule::le32pair(7000000, 21000000);
  RetType lim = rec("getUDFreqLimit");
  ASSERT_TRUE(lim.ok()) << lim.str();
  EXPECT_EQ(lim.RetData.repr(),
            "{'IFFreq': {'min': 1000000, 'max': 10000000}, 'UDFreq': {'min': 7000000, 'max': 21000000}, "
            "'RFFreq': {'min': 7000000, 'max': 21000000}}");

  // RF and IF are not read back from the module and come out as 0.
  module->replies[0x1100] = {0x80, 0x96, 0x98, 0x00};  // 10000000
  EXPECT_EQ(rec("getUDFreq").RetData.repr(), "{'UDFreq': 10000000, 'RFFreq': 0, 'IFFreq': 0}");

  // A failed range query leaves the map alone.
  module->retCode = 2;
  EXPECT_EQ(rec("getUDFreqRange").RetCode, RetCode::ERROR);
  EXPECT_EQ(rec("getUDFreq").RetCode, RetCode::ERROR);
  module->retCode = 0;
  EXPECT_EQ(dev<Ozmo>()._ud_range_dict->at(Value("UDFreq")), minMax(Value(6000000), Value(10000000)));
}

// The range map's bounds are IF 1000000..10000000, RF 6000000..10000000 and UD 6000000..10000000,
// and both ends count as inside. Values are truncated before the check, so RF 5999999.9 becomes
// 5999999 and fails. With force, only the LO is checked: 6000000.5 goes out as 6000000, and NaN is
// reported as "nan" and fails.
TEST_F(Module, LOFrequencyRangeCheckThenOneFrame) {
  ready("setfreq");
  struct Row {
    Value ud, rf, iff;
    bool force;
    RetCode code;
    std::string msg;
    Bytes sent;  // payload of 0x0100; empty: nothing sent
  };
  // 8000000 is 0x007A1200, written least significant byte first.
  const Bytes lo8M{0x00, 0x12, 0x7A, 0x00};  // 8000000
  const std::vector<Row> rows = {
      {Value(8000000), Value(7000000), Value(1000000), false, RetCode::OK, "", lo8M},
      {Value(8000000), Value(7000000), Value(10000000), false, RetCode::OK, "", lo8M},
      {Value(8000000), Value(7000000), Value(999999), false, RetCode::ERROR_FREQ_RANGE,
       "Set freq failed due to IFFreq(999999) not in available range", {}},
      {Value(8000000), Value(5999999.9), Value(1000000), false, RetCode::ERROR_FREQ_RANGE,
       "Set freq failed due to RFFreq(5999999) not in available range", {}},
      {Value(10000001), Value(7000000), Value(1000000), false, RetCode::ERROR_FREQ_RANGE,
       "Set freq failed due to UDFreq(10000001) not in available range", {}},
      {Value(8000000), Value(0), Value(0), true, RetCode::OK, "", lo8M},
      {Value(6000000.5), Value(0), Value(0), true, RetCode::OK, "", {0x80, 0x8D, 0x5B, 0x00}},
      {Value(std::nan("")), Value(0), Value(0), true, RetCode::ERROR_FREQ_RANGE,
       "Set freq failed due to UDFreq(nan) not in available range", {}},
  };
  for (const Row& r : rows) {
    module->writes.clear();
    RetType got = rec("_sendUDFreqCmd", {r.ud, r.rf, r.iff, Value(r.force)});
    EXPECT_EQ(got.RetCode, r.code) << r.ud.repr() << " " << got.str();
    if (!r.msg.empty()) {
      EXPECT_EQ(got.msg(), r.msg);
    }
    if (r.sent.empty()) {
      EXPECT_TRUE(module->writes.empty()) << r.ud.repr();
    } else {
      ASSERT_EQ(module->writes.size(), 1u);
      // The frame is id 0x0100 in little order, 0x00,0x01, followed by the four LO bytes.
      Bytes frame{0x00, 0x01};
      frame.insert(frame.end(), r.sent.begin(), r.sent.end());
      EXPECT_EQ(module->writes[0], frame) << r.ud.repr();
    }
  }
  // What was set is what the module reads back.
  EXPECT_EQ(rec("getUDFreq").RetData.asDict().at(Value("UDFreq")), Value(6000000));

  // Without a range entry for the LO nothing can be checked.
  dev<Ozmo>()._ud_range_dict->erase(Value("UDFreq"));
  module->writes.clear();
  EXPECT_EQ(rec("_sendUDFreqCmd", {Value(8000000), Value(0), Value(0), Value(true)}),
            RetType(RetCode::ERROR, "CAN NOT get UDFreq in Ozmo available range"));
  EXPECT_TRUE(module->writes.empty());
}

TEST_F(Module, ReferenceConfigurationAndState) {
  ready("ref");
  struct Conv {
    UD_REF source;
    Value freq;
    Value want;
  };
  // For the internal source, 0 gives INTERNAL, 10000 gives OUT_10M, 100000 gives OUT_100M and any
  // other value gives null. For the external source, every frequency gives EXTERNAL.
  const std::vector<Conv> conv = {
      {UD_REF::INTERNAL, Value(0), Value(IntRef_Type::INTERNAL)},
      {UD_REF::INTERNAL, Value(10000), Value(IntRef_Type::INTERNAL_OUT_10M)},
      {UD_REF::INTERNAL, Value(100000), Value(IntRef_Type::INTERNAL_OUT_100M)},
      {UD_REF::INTERNAL, Value(20000), Value()},
      {UD_REF::EXTERNAL, Value(0), Value(ExtRef_Type::EXTERNAL)},
      {UD_REF::EXTERNAL, Value(100000), Value(ExtRef_Type::EXTERNAL)},
  };
  for (const Conv& c : conv) {
    Value got = call("_convertToRefEnum", {Value(c.source), c.freq});
    EXPECT_EQ(got.repr(), c.want.repr()) << c.freq.repr();
  }
  // The enum's repr carries the type name _IntRef_Type.
  EXPECT_EQ(Value(IntRef_Type::INTERNAL_OUT_10M).repr(), "<_IntRef_Type.INTERNAL_OUT_10M: 1>");

  module->writes.clear();
  // The call sends id 0x0200 with a source byte and a type-index byte, and returns that payload as
  // [1, 0].
  EXPECT_EQ(rec("_setRefConfig", {Value(UD_REF::EXTERNAL), Value(0)}), RetType::withData(Value::list({1, 0})));
  ASSERT_EQ(module->writes.size(), 1u);
  EXPECT_EQ(module->writes[0], (Bytes{0x00, 0x02, 0x01, 0x00}));
  // What was set is what 0x1200 reads back, and the base's reading of it.
  EXPECT_EQ(rec("_getRefConfigList").RetData, Value::list({1, 0}));
  // The base reads [1, 0] as the external source at 10000.
  EXPECT_EQ(rec("getRefConfig").RetData.repr(), "{'source': <UD_REF.EXTERNAL: 1>, 'freq': 10000}");
  // Type indices that are no byte, or no integer, send nothing.
  module->writes.clear();
  // 256 and -1 do not fit a byte, and "0" and 0.0 are not integers. Each one fails before any
  // write and returns the forwarding error.
  for (const Value& bad : {Value(256), Value(-1), Value("0"), Value(0.0)})
    EXPECT_EQ(rec("_setRefConfig", {Value(UD_REF::INTERNAL), bad}), forwardingError("_setRefConfig")) << bad.repr();
  EXPECT_TRUE(module->writes.empty());

  // setOutputReference: internal 100 MHz out is index 2.
  EXPECT_EQ(rec("setOutputReference", {Value(true), Value(100000)}), RetType());
  // Source INTERNAL is 0 and the 100 MHz output index is 2, so the frame is 0x00,0x02,0x00,0x02.
  EXPECT_EQ(module->writes.back(), (Bytes{0x00, 0x02, 0x00, 0x02}));

  struct State {
    Value reply;
    std::string want;
  };
  // 0x12 converts to -2 and 0x11 to -1, while 3 stays 3. A list is converted element by element.
  const std::vector<State> states = {{Value::list({0x12}), "-2"},
                                     {Value::list({3}), "3"},
                                     {Value::list({0, 0x11, 1, 0}), "[0, -1, 1, 0]"}};
  for (const State& s : states) EXPECT_EQ(call("_convertUDState", {s.reply}).repr(), s.want);

  module->replies[0x1040] = {0, 0x10, 1, 0};
  // 0x10 converts to 0, so the all-status reply gives NORMAL, LOCK and EXTERNAL.
  EXPECT_EQ(rec("getUDState").RetData.repr(),
            "{'SYSTEM': <Ozmo_SYS.NORMAL: 0>, 'PLO_LOCK': <UD_PLO.LOCK: 0>, 'REF_LOCK': <UD_REF.EXTERNAL: 1>}");
  module->replies[0x1042] = {0x11};
  // 0x11 converts to -1, and the call fails with the forwarding error even when the plain number
  // is asked for. A reply of 1 comes back as 1.
  EXPECT_EQ(rec("getUDState", {Value(OzmoState::PLO_LOCK), Value(true)}), forwardingError("getUDState"));
  module->replies[0x1042] = {1};
  EXPECT_EQ(rec("getUDState", {Value(OzmoState::PLO_LOCK), Value(true)}).RetData.repr(), "{'PLO_LOCK': 1}");
}

// Reals far outside any range get the answer any other out-of-range value
// gets, with the exact whole part in the log line or message; NaN and the
// infinities keep their earlier answers.
TEST_F(Module, ValuesOfAnySizeGetTheOperationsOwnAnswer) {
  ready("huge");
  const std::string e30 = "1000000000000000019884624838656";
  const RetType extRange(RetCode::ERROR_FREQ_RANGE, "EXTERNAL reference source freq is not supported!");
  const RetType intRange(RetCode::ERROR_FREQ_RANGE, "INTERNAL reference source freq is not supported!");
  // The message carries the whole part of the LO value: 1e30 shows as its exact digits and an
  // infinity shows as "inf".
  auto loRange = [](const std::string& whole) {
    return RetType(RetCode::ERROR_FREQ_RANGE, "Set freq failed due to UDFreq(" + whole + ") not in available range");
  };
  // This is source 0 with type index 0, the frame for an internal reference with no output.
  const Bytes internalNoOutput{0x00, 0x02, 0x00, 0x00};
  struct Row {
    std::string op;
    List args;
    RetType want;
    std::vector<Bytes> writes;
    std::string log;  // a line the call must log; empty: none checked
  };
  const std::vector<Row> rows = {
      {"setRefSource", {Value(UD_REF::INTERNAL), Value(1e30)}, RetType(), {internalNoOutput}, ": " + e30 + "kHz"},
      {"setRefSource", {Value(UD_REF::INTERNAL), Value(-9.3e18)}, RetType(), {internalNoOutput},
       ": -9300000000000000000kHz"},
      {"setRefSource", {Value(UD_REF::EXTERNAL), Value(1e30)}, extRange, {}, ""},
      {"setRefSource", {Value(UD_REF::EXTERNAL), Value(-1e30)}, extRange, {}, ""},
      {"setOutputReference", {Value(true), Value(1e30)}, intRange, {}, "output: " + e30 + " kHz"},
      {"setOutputReference", {Value(true), Value(9.3e18)}, intRange, {}, ""},
      {"setUDFreq", {Value(1e30), Value(0), Value(0), Value(100000), Value(true)}, loRange(e30), {}, ""},
      {"setUDFreq", {Value(-1e30), Value(0), Value(0), Value(100000), Value(true)}, loRange("-" + e30), {}, ""},
      {"setUDFreq", {Value(9.3e18), Value(0), Value(0), Value(100000), Value(true)},
       loRange("9300000000000000000"), {}, ""},
      {"setUDFreq", {Value(HUGE_VAL), Value(0), Value(0), Value(100000), Value(true)}, loRange("inf"), {}, ""},
      {"setRefSource", {Value(UD_REF::INTERNAL), Value(std::nan(""))}, forwardingError("setRefSource"), {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.op + Value(r.args).repr());
    module->writes.clear();
    // The count is read before the call because the log capture is shared by all rows, so only a
    // line added by this call is checked.
    const std::size_t logged = r.log.empty() ? 0 : logs->count(r.log);
    EXPECT_EQ(rec(r.op, r.args), r.want);
    EXPECT_EQ(module->writes, r.writes);
    if (!r.log.empty()) {
      EXPECT_EQ(logs->count(r.log), logged + 1);
    }
  }
}
