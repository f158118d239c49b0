// The converter base through the service against the simulated converter
// on loopback: start-up, LO frequency, reference clock, state, link faults,
// the USB status path and a whole session from the scan on. Each test has a
// device address of its own in 127.0.90.x (test processes run in parallel).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>

#include "comm/connection_factory.hpp"
#include "comm/lan_scanner.hpp"
#include "comm/vaq_comm_service.hpp"
#include "core/logging.hpp"
#include "plvcore/service.hpp"
#include "service/service_runtime.hpp"
#include "sim/peers/fake_ft4222.hpp"
#include "sim/peers/tcp_sim.hpp"
#include "sim/peers/udp_sim.hpp"
#include "sim/udconverter/converter_sim.hpp"
#include "sim/udconverter/fake_converter_module.hpp"
#include "support/recording_clock.hpp"
#include "udconverter/converter_wire.hpp"
#include "vaqdev/registry.hpp"
#include "vaqdev/udconverter/udconverter.hpp"
#include "sim/peers/lan_comm.hpp"

using namespace plvcore;
using plvcore::testing::RecordingClock;
using plvcore::testing::TcpFault;
using plvcore::testing::TcpSim;
using vaqdev::UDConverter;
namespace w = plvcore::testing::udwire;

namespace {

using State = std::map<std::string, std::string>;
using Cmds = std::vector<std::string>;

// Serial number under which every fixture test registers its converter; call() and rec() put it
// before the other arguments.
const char* kSN = "UDC-0001";
// Module name that setDevClassInfo pairs with a device type, so initDev builds the named test
// model.
const char* kModule = "UDTestModule";

// The fixture holds the simulated converter, the service that drives it, a recording clock and a
// log capture. The clock's pauses stand in for real sleeps, so waits are counted instead of taken.
// The `mark` field remembers how many simulator commands were already seen, so sent() returns only
// those that came after.
class Converter : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
  std::shared_ptr<CaptureSink> logs = makeCaptureSink();
  std::unique_ptr<TcpSim> sim;
  std::unique_ptr<PLVCoreService> service;
  std::filesystem::path root;

  // Starts the simulated converter on `ip` with the switches `state` and
  // initialises it through the service with the test model of `cls`.
  RetType open(const std::string& ip, const State& state = {}, std::int64_t devType = 22,
               const std::string& cls = "TestConverter") {
    // The simulator answers on port 5025 of the test's own loopback address from the converter
    // command table. Its `state` map holds switches: reply values such as "ref" or "status",
    // "refuse:<command>" and "malformed:<command>".
    sim = std::make_unique<TcpSim>(plvcore::testing::converterTable(), ip, 5025);
    for (const auto& [k, v] : state) sim->state[k] = v;
    // The type number must map to a class before initDev runs, because the service uses that
    // mapping to pick the class it builds.
    vaqdev::setDevClassInfo(devType, kModule, cls);
    auto runtime = std::make_shared<ServiceRuntime>();
    // Giving the runtime the recording clock makes reference-switch waits show up in
    // clock->pauses() instead of sleeping.
    runtime->device.clock = clock;
    // Each address gets its own temporary root, so tests running in parallel do not share service
    // files; close() deletes it.
    root = std::filesystem::path(::testing::TempDir()) / ("plv_udc_" + ip);
    service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
    return service->initDev(kSN, ip, devType);
  }
  // open() that must succeed; the start-up's commands are forgotten.
  void ready(const std::string& ip, const State& state = {}) {
    RetType init = open(ip, state);
    ASSERT_EQ(init.RetCode, RetCode::OK) << init.str();
    // The mark is taken after the start-up exchange, so a test's first sent() holds only the
    // commands its own calls caused.
    ASSERT_TRUE(sim->waitCommands(5));
    mark = sim->commandCount();
  }
  // Releases the service, the simulator and the class mapping.
  void close() {
    // The service goes first, releasing the device and its connection before the simulator stops.
    // The class mapping is then reset, so a later open() in a loop registers afresh.
    service.reset();
    sim.reset();
    vaqdev::resetDevClassInfo();
    if (!root.empty()) std::filesystem::remove_all(root);
    mark = 0;
  }
  void TearDown() override {
    close();
    // The capture sink is detached so that later tests do not log into it.
    removeSharedSink(logs->sink());
  }

  UDConverter& dev() {
    // The cast fails, and the method throws, when no device exists under kSN or the device is not
    // a UDConverter, so callers never get a null reference.
    auto d = std::dynamic_pointer_cast<UDConverter>(service->device(kSN));
    if (!d) throw std::runtime_error("no converter made");
    return *d;
  }
  // A device operation through the service, serial number first.
  Value call(const std::string& op, List args = {}, Dict kw = {}) {
    // The service dispatches an operation by name, with the serial number as the first positional
    // argument.
    args.insert(args.begin(), Value(kSN));
    return service->call(op, Args{std::move(args), std::move(kw)});
  }
  RetType rec(const std::string& op, List args = {}, Dict kw = {}) {
    Value v = call(op, std::move(args), std::move(kw));
    // Device operations answer with a record. Any other value fails the test and shows what came
    // back.
    if (!v.isRecord()) throw std::runtime_error(op + " gave no record: " + v.repr());
    return v.asRecord();
  }
  // Commands since the last mark, and a new mark.
  Cmds sent() {
    auto all = sim->commands();
    // std::min keeps the start inside the list. If `mark` is past the end, the result is empty
    // instead of an out-of-range iterator.
    Cmds out(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
    mark = all.size();
    return out;
  }
  void set(const State& s) {
    for (const auto& [k, v] : s) sim->state[k] = v;
  }
  // This is the record the service returns when the device method throws. Comparing with it tells
  // a failure by exception apart from a record returned by the device or the connection.
  static RetType forwardingError(const std::string& op) {
    return RetType(RetCode::ERROR, "Exception from calling: " + op);
  }

  std::size_t mark = 0;
};

// Builds the {'min', 'max'} dict used as entries of the limit and range maps.
Value minMax(Value lo, Value hi) { return Value(Dict{{Value("min"), lo}, {Value("max"), hi}}); }

}  // namespace

// ---------------------------------------------------------------- start-up

TEST(ConverterModule, DevFreqConvLoadsLikeAnyDeviceModule) {
  // The module exposes exactly one class name, and make() builds a UDConverter from it.
  auto mod = vaqdev::loadModule("DevFreqConv");
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->names(), std::vector<std::string>{"UDConverter"});
  auto obj = mod->make("UDConverter");
  ASSERT_NE(std::dynamic_pointer_cast<UDConverter>(obj), nullptr);
  // No device type maps to the base class.
  for (const auto& [n, t] : members<VAQDevType>()) {
    // getDevClassNames throws KeyError for a type with no class; such types are skipped.
    try {
      EXPECT_NE(vaqdev::getDevClassNames(value(t)).second, "UDConverter") << n;
    } catch (const KeyError&) {
      // a type without a class
    }
  }
}

TEST_F(Converter, StartUpReadsVersionsCapabilityRangeAndState) {
  // The capability switch gives a minimum of 6000000500 Hz, so the limit map's 6000000.5 kHz shows
  // that the fraction is kept.
  RetType init = open("127.0.90.10", {{"capability", "6000000500,30000000000"}});
  ASSERT_EQ(init.RetCode, RetCode::OK) << init.str();
  // Start-up sends exactly these five queries in this order.
  EXPECT_EQ(sim->commands(), (Cmds{w::kFW, w::kHW, w::kCapability, w::kRange, w::kAllStatus}));
  EXPECT_TRUE(logs->contains("info|UDC-0001|DEV_MOSK_BOARD: [RetType] OK, FW: 1.2.3"));

  UDConverter& d = dev();
  ASSERT_TRUE(d._fw_ver.has_value());
  EXPECT_EQ(d._fw_ver->str(), "1.2.3");
  EXPECT_EQ(d._ud_type, VAQDevType::DEV_MOSK_BOARD);
  // IF whole, UD and RF real; a minimum 500 Hz above a whole kHz keeps its fraction.
  ASSERT_TRUE(d._ud_limit_dict && d._ud_range_dict);
  // The limit map takes its UD and RF entries from the capability reply. The range map takes them
  // from the LO range reply, whose whole values appear as reals.
  EXPECT_EQ(Value(*d._ud_limit_dict).repr(),
            "{'IFFreq': {'min': 1000000, 'max': 8000000}, 'UDFreq': {'min': 6000000.5, 'max': 30000000.0}, "
            "'RFFreq': {'min': 6000000.5, 'max': 30000000.0}}");
  EXPECT_EQ(Value(*d._ud_range_dict).repr(),
            "{'IFFreq': {'min': 1000000, 'max': 8000000}, 'UDFreq': {'min': 6000000.0, 'max': 30000000.0}, "
            "'RFFreq': {'min': 6000000.0, 'max': 30000000.0}}");
  // Separate objects: the UD entry, the RF entry and the two maps.
  d._ud_limit_dict->at(Value("UDFreq"))["min"] = Value(7000000.0);
  d._ud_limit_dict->at(Value("IFFreq"))["min"] = Value(2000000);
  EXPECT_EQ(d._ud_limit_dict->at(Value("RFFreq"))["min"], Value(6000000.5));
  EXPECT_EQ(d._ud_range_dict->at(Value("IFFreq"))["min"], Value(1000000));

  // The public queries hand out the maps as they are now.
  EXPECT_EQ(rec("getUDFreqLimit").RetData.asDict().at(Value("IFFreq")), minMax(Value(2000000), Value(8000000)));
  EXPECT_EQ(rec("getUDFreqRange").RetData.asDict().at(Value("UDFreq")), minMax(Value(6000000.0), Value(30000000.0)));

  // Reference records, shared between their names.
  ASSERT_TRUE(d._ref.has_value());
  EXPECT_EQ(d._ref->toValue().repr(),
            "{'source': <UD_REF.INTERNAL: 0>, 'INTERNAL': {'output': False, 'supported_freq': [10000, 100000], "
            "'freq': 10000}, 'EXTERNAL': {'supported_freq': [10000], 'freq': 10000}}");
  d._ref_external->supported_freq.push_back(Value(100000));
  EXPECT_EQ(Value(d._ref->at("EXTERNAL").supported_freq), Value::list({10000, 100000}));
  d._ref->at(UD_REF::INTERNAL).freq = Value(100000);
  EXPECT_EQ(d._ref_internal->freq, Value(100000));
}

// A refused query does not stop start-up: all five commands still go out and init returns OK. A
// refused range leaves only one entry in the range map, without UDFreq. A refused firmware query
// leaves _fw_ver empty and logs "FW: None".
TEST_F(Converter, StartUpGoesOnPastFailedQueries) {
  struct Row {
    const char* ip;
    State state;
    const char* versionLine;
    bool rangeFilled;
  };
  const std::vector<Row> rows = {
      {"127.0.90.11", {{"refuse:GET_LO_RANGE", "1"}}, "DEV_MOSK_BOARD: [RetType] OK, FW: 1.2.3", false},
      {"127.0.90.12", {{"refuse:QUERY_FW_VER", "1"}}, "DEV_MOSK_BOARD: [RetType] OK, FW: None", true},
  };
  for (const Row& r : rows) {
    RetType init = open(r.ip, r.state);
    ASSERT_EQ(init.RetCode, RetCode::OK) << init.str();
    EXPECT_EQ(sim->commands(), (Cmds{w::kFW, w::kHW, w::kCapability, w::kRange, w::kAllStatus})) << r.ip;
    EXPECT_TRUE(logs->contains(r.versionLine)) << r.ip;
    EXPECT_EQ(dev()._ud_range_dict->contains(Value("UDFreq")), r.rangeFilled) << r.ip;
    EXPECT_EQ(dev()._ud_range_dict->size(), r.rangeFilled ? 3u : 1u) << r.ip;
    EXPECT_EQ(dev()._fw_ver.has_value(), r.state.count("refuse:QUERY_FW_VER") == 0) << r.ip;
    close();
  }
}

// A malformed capability, range or all-status reply, or a reference state with no UD_REF member,
// makes initDev return ERROR_INIT_OBJECT. In each case the service keeps no device under the
// serial.
TEST_F(Converter, MalformedStartUpRepliesEndTheConstruction) {
  struct Row {
    const char* ip;
    State state;
  };
  const std::vector<Row> rows = {
      {"127.0.90.13", {{"malformed:GET_LO_CAPABILITY", "one"}}},
      {"127.0.90.14", {{"malformed:GET_LO_RANGE", "text"}}},
      {"127.0.90.15", {{"malformed:GET_ALL_STATUS", "one"}}},  // fewer than three state values
      {"127.0.90.16", {{"ref", "5"}}},                         // no UD_REF member
  };
  for (const Row& r : rows) {
    EXPECT_EQ(open(r.ip, r.state).RetCode, RetCode::ERROR_INIT_OBJECT) << r.ip;
    EXPECT_EQ(service->device(kSN), nullptr) << r.ip;
    EXPECT_TRUE(service->deviceSerials().empty()) << r.ip;
    close();
  }
}

TEST_F(Converter, AStartUpOverALinkThatNeverOpenedFails) {
  // Nothing listens on the address: every connect attempt is refused.
  vaqdev::setDevClassInfo(22, kModule, "TestConverter");
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->device.clock = clock;
  root = std::filesystem::path(::testing::TempDir()) / "plv_udc_no_link";
  service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  const RetType init = service->initDev(kSN, "127.0.90.36", 22);
  EXPECT_EQ(init.RetCode, RetCode::ERROR_INIT_OBJECT) << init.str();
  // rfind(text, 0) == 0 checks only that the message begins with this text; the rest carries the
  // socket error.
  EXPECT_EQ(init.msg().rfind("[UDC-0001] Connection to 127.0.90.36 could not be opened: "
                             "TCP exception while connecting to 127.0.90.36:5025: ",
                             0),
            0u)
      << init.str();
  // The device object stays reachable after the failed init, and its state shows that start-up
  // stopped at the communication stage.
  EXPECT_EQ(dev()._dev_state, DevInitState::ST_COMM);
}

TEST_F(Converter, BoxTypesHaveNoMapsOrRecords) {
  // Type 20 maps to the box model. Its start-up asks for firmware, hardware and system status only
  // and builds no maps and no reference records.
  RetType init = open("127.0.90.17", {}, 20, "TestBoxConverter");
  ASSERT_EQ(init.RetCode, RetCode::OK) << init.str();
  EXPECT_EQ(sim->commands(), (Cmds{w::kFW, w::kHW, w::kSysStatus}));
  EXPECT_TRUE(logs->contains("info|UDC-0001|DEV_UD_31R: [RetType] OK, FW: 1.2.3"));
  UDConverter& d = dev();
  EXPECT_EQ(d._ud_type, VAQDevType::DEV_UD_31R);
  EXPECT_FALSE(d._ud_limit_dict || d._ud_range_dict || d._ref || d._ref_internal || d._ref_external);
  mark = sim->commandCount();

  // The map queries fail before sending; the reference operations fail cleanly.
  EXPECT_EQ(rec("getUDFreqLimit"), forwardingError("getUDFreqLimit"));
  EXPECT_EQ(rec("getUDFreqRange"), forwardingError("getUDFreqRange"));
  EXPECT_EQ(sent(), Cmds{});
  // getRefConfig sends its query and only then fails when it stores the answer into a missing
  // record.
  EXPECT_EQ(rec("getRefConfig"), forwardingError("getRefConfig"));
  EXPECT_EQ(sent(), Cmds{w::kRefConfig});
  // setRefSource sends nothing: the sent() after the state query holds that query's command alone.
  EXPECT_EQ(rec("setRefSource", {Value(1), Value(10000)}), forwardingError("setRefSource"));
  EXPECT_EQ(rec("getUDState"), forwardingError("getUDState"));  // the reply is read, then the record is missing
  EXPECT_EQ(sent(), Cmds{w::kAllStatus});
  // The system state alone needs no record.
  EXPECT_TRUE(rec("getUDState", {Value(OzmoState::SYSTEM)}).ok());
}

TEST_F(Converter, DeprecatedAndComputedLO) {
  ready("127.0.90.18");
  // getRecommendLO is refused with ERROR_METHOD_NOT_SUPPORT whatever its arguments are.
  EXPECT_EQ(rec("getRecommendLO", {Value(28000000), Value("x"), Value()}),
            RetType(RetCode::ERROR_METHOD_NOT_SUPPORT, "getRecommendLO is deprecated"));
  // The injection LOs are computed without the device: LSI = RF - IF and HSI = RF + IF, so
  // 28000000 and 2000000 give 26000000.0 and 30000000.0. No range is checked, so 2000000 and
  // 3000000.5 give a negative LSI of -1000000.5.
  RetType lo = rec("getInjectionLO", {Value(28000000), Value(2000000)});
  EXPECT_EQ(lo.RetData.repr(), "{'LSI': 26000000.0, 'HSI': 30000000.0}");
  lo = rec("getInjectionLO", {Value(2000000), Value(3000000.5)});
  EXPECT_EQ(lo.RetData.repr(), "{'LSI': -1000000.5, 'HSI': 5000000.5}");
  EXPECT_EQ(sent(), Cmds{});
}

TEST_F(Converter, CommandTableEntriesAreOperations) {
  ready("127.0.90.19");
  EXPECT_EQ(rec("_queryDevType"), RetType::withData(Value(22)));
  // A table entry called as an operation returns the reply text unparsed. The no-save set command
  // answers "24000000000,0".
  EXPECT_EQ(rec("_setLOFreqNS", {Value(24000000000LL)}), RetType::withData(Value("24000000000,0")));
  EXPECT_EQ(rec("_getLORange"), RetType::withData(Value("6000000000,30000000000")));
  EXPECT_EQ(rec("_qFWVer"), RetType::withData(Value("1.2.3")));  // the device base's entries stay
  EXPECT_EQ(sent(), (Cmds{w::kDevType, w::setLOFreqNoSave("24000000000"), w::kRange, w::kFW}));
  // The command table holds both the converter's entries and the device base's _qHWVer.
  for (const char* entry : {"_queryDevType", "_getLOCapability", "_getLORange", "_setLOFreq", "_setLOFreqNS", "_queryFreq",
                            "_getAllStatus", "_getSysStatus", "_getLOStatus", "_getRefStatus", "_getRefConfig", "_qHWVer"})
    EXPECT_TRUE(dev()._cmd_list.count(entry)) << entry;
}

// ---------------------------------------------------------------- LO frequency

TEST_F(Converter, SetUDFreqChecksTheFrequencyEquation) {
  ready("127.0.90.20");
  struct Row {
    List args;
    Dict kw;
    RetCode code;
    Cmds wire;
  };
  // Each row sets LO, RF and IF, optional keywords, the expected code and the commands on the
  // wire. When the equation fails, nothing is sent unless forceSend is true, which skips the
  // check. The LO goes out as hzText. The real-valued row passes the equation, but its IF lies in
  // the LO/8 band around 3000000.0375, so the command is sent and the result is WARNING_HARMONIC.
  const std::vector<Row> rows = {
      {{Value(25000000), Value(28000000), Value(3000000)}, {}, RetCode::OK, {w::setLOFreq("25000000000")}},
      {{Value(25000000), Value(22000000), Value(3000000)}, {}, RetCode::OK, {w::setLOFreq("25000000000")}},
      {{Value(26000000)}, {}, RetCode::ERROR_FREQ_EQUATION, {}},
      {{Value(26000000)}, {{Value("forceSend"), Value(true)}}, RetCode::OK, {w::setLOFreq("26000000000")}},
      // Real values whose binary sum misses the RF by a fraction of a Hz pass (in a harmonic band).
      {{Value(24000000.3), Value(27000000.4), Value(3000000.1)}, {}, RetCode::WARNING_HARMONIC,
       {w::setLOFreq("24000000300")}},
      {{Value(24000000), Value(27000000.001), Value(3000000)}, {}, RetCode::ERROR_FREQ_EQUATION, {}},
      // The Hz text: exact decimal, fraction of a Hz cut off.
      {{Value(1.005)}, {{Value("forceSend"), Value(true)}}, RetCode::OK, {w::setLOFreq("1005")}},
      {{Value(28000000.7)}, {{Value("forceSend"), Value(true)}}, RetCode::OK, {w::setLOFreq("28000000700")}},
      {{Value(1.0005)}, {{Value("forceSend"), Value(true)}}, RetCode::OK, {w::setLOFreq("1000")}},
  };
  for (const Row& r : rows) {
    RetType got = rec("setUDFreq", r.args, r.kw);
    EXPECT_EQ(got.RetCode, r.code) << Value(r.args).repr() << " " << got.str();
    if (r.code == RetCode::ERROR_FREQ_EQUATION) {
      // Each equation failure carries this fixed message.
      EXPECT_EQ(got.msg(), "Frequency equation error !");
    }
    EXPECT_EQ(sent(), r.wire) << Value(r.args).repr();
  }
  // A value the Hz text cannot carry fails before anything is sent.
  EXPECT_EQ(rec("setUDFreq", {Value(std::nan(""))}, {{Value("forceSend"), Value(true)}}), forwardingError("setUDFreq"));
  EXPECT_EQ(sent(), Cmds{});
}

TEST_F(Converter, SetUDFreqMapsTheStatusNumber) {
  ready("127.0.90.21");
  const std::string harmonicMsg = "Harmonic warning <LO:24000000,IF:3000000> by IF range: (2880000.0, 3120000.0)";
  const List harmonic = {Value(24000000), Value(27000000), Value(3000000)};
  const List plain = {Value(25000000), Value(28000000), Value(3000000)};
  struct Row {
    std::string status;
    bool inBand;
    RetType want;
  };
  const RetType warned(RetCode::WARNING_HARMONIC, harmonicMsg, Value(true));
  // The "status" switch sets the number the converter returns for the set command. Statuses 0, 1
  // and 255 count as success, and become the harmonic warning with data true only when the IF is
  // in a band. 254 anywhere in the reply list, 31, 33 and 9999 each give their own error, and an
  // error wins over an in-band IF. Non-numeric text becomes the forwarding error.
  const std::vector<Row> rows = {
      {"0", false, RetType()},
      {"0", true, warned},
      {"1", false, RetType()},
      {"1", true, warned},
      {"255", false, RetType()},
      {"255", true, warned},
      {"254", true, RetType(RetCode::ERROR_PLO_CRC, "PLO response CRC error")},
      {"1,2,254", false, RetType(RetCode::ERROR_PLO_CRC, "PLO response CRC error")},
      {"31", false, RetType(RetCode::ERROR_FREQ_EQUATION)},
      {"33", true, RetType(RetCode::ERROR_PLO_CRC)},
      {"9999", false, RetType(RetCode::ERROR_CMD, "exception")},
      {"9999", true, RetType(RetCode::ERROR_CMD, "exception")},
      {"x", false, forwardingError("setUDFreq")},
  };
  for (const Row& r : rows) {
    set({{"status", r.status}});
    EXPECT_EQ(rec("setUDFreq", r.inBand ? harmonic : plain), r.want) << r.status << (r.inBand ? " in band" : "");
    // Exactly one command per row shows that none of these outcomes retries or follows up.
    EXPECT_EQ(sent().size(), 1u) << r.status;
  }
}

TEST_F(Converter, GetUDFreqReadsTheLOInKHz) {
  ready("127.0.90.22");
  struct Row {
    State state;
    RetType want;
  };
  // getUDFreq fills only the UD entry and reports RF and IF as 0.
  auto map = [](Value ud) {
    return RetType::withData(Value(Dict{{Value("UDFreq"), ud}, {Value("RFFreq"), Value(0)}, {Value("IFFreq"), Value(0)}}));
  };
  // lo_hz is the LO the simulator reports in Hz. It is divided by 1000, so 24000000500 Hz becomes
  // 24000000.5 kHz. An empty reply reads as 0, and non-numeric text gives ERROR_CMD "Exception".
  const std::vector<Row> rows = {
      {{{"lo_hz", "24000000000"}}, map(Value(24000000.0))},
      {{{"lo_hz", "24000000500"}}, map(Value(24000000.5))},
      {{{"malformed:GET_LO_FREQ", "empty"}}, map(Value(0))},
      {{{"malformed:GET_LO_FREQ", "text"}}, RetType(RetCode::ERROR_CMD, "Exception")},
  };
  for (const Row& r : rows) {
    set(r.state);
    EXPECT_EQ(rec("getUDFreq"), r.want) << r.want.str();
    EXPECT_EQ(sent(), Cmds{w::kQueryFreq});
    // The malformed switch is removed after each row, so the next row gets a normal reply.
    sim->state.erase("malformed:GET_LO_FREQ");
  }
  // A refused query: the connection's record, unchanged.
  set({{"refuse:GET_LO_FREQ", "1"}});
  // Invoking the table entry directly gives the connection's own record, which getUDFreq must
  // return unchanged.
  RetType raw = dev()._invoke("_queryFreq");
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(rec("getUDFreq"), raw);
}

TEST_F(Converter, LinkFaultsGiveTheConnectionsRecordAndTheNextCommandWorks) {
  ready("127.0.90.23");
  // A 0.3 s timeout keeps the silent exchanges short.
  dev().connection->setConnTimeout(0.3);
  // The connection tries a command three times before it gives up.
  for (TcpFault fault : {TcpFault::Silent, TcpFault::CloseMidCommand}) {
    // The same exchange without the base around it, for comparison.
    sim->setFault(fault, 3);
    RetType raw = dev().invokeCmd("_setLOFreq", Value("25000000000"));
    ASSERT_FALSE(raw.ok());
    sim->setFault(fault, 3);
    RetType got = rec("setUDFreq", {Value(25000000), Value(28000000), Value(3000000)});
    EXPECT_EQ(got.RetCode, raw.RetCode) << got.str();
    EXPECT_EQ(got.RetMsg, raw.RetMsg) << got.str();
    sim->setFault(fault, 3);
    RetType rawFreq = dev()._invoke("_queryFreq");
    ASSERT_FALSE(rawFreq.ok());
    sim->setFault(fault, 3);
    RetType gotFreq = rec("getUDFreq");
    EXPECT_EQ(gotFreq.RetCode, rawFreq.RetCode) << gotFreq.str();
    EXPECT_EQ(gotFreq.RetMsg, rawFreq.RetMsg) << gotFreq.str();

    // After the faults, a normal set and read succeed on the same device, so the link recovers
    // without reopening.
    EXPECT_TRUE(rec("setUDFreq", {Value(25000000), Value(28000000), Value(3000000)}).ok());
    EXPECT_EQ(rec("getUDFreq").RetData.asDict().at(Value("UDFreq")), Value(25000000.0));
  }
}

// ---------------------------------------------------------------- reference clock

TEST_F(Converter, GetRefConfigReadsTheConfigurationIndex) {
  ready("127.0.90.30");
  struct Row {
    std::string reply;
    bool intSource;
    Value source;
    Value freq;
    std::string log;
  };
  // The ref_config reply is a configuration index. 0 is internal without output, with frequency 0;
  // 1 and 2 are internal with output at 10000 and 100000; 3 is external at 10000. Passing true as
  // the first argument returns the source as a plain integer. Each read logs the sentence shown.
  const std::vector<Row> rows = {
      {"0", false, Value(UD_REF::INTERNAL), Value(0), "UD_REF.INTERNAL, and not output"},
      {"1", false, Value(UD_REF::INTERNAL), Value(10000), "UD_REF.INTERNAL, and output 10000kHz"},
      {"2", false, Value(UD_REF::INTERNAL), Value(100000), "UD_REF.INTERNAL, and output 100000kHz"},
      {"3", false, Value(UD_REF::EXTERNAL), Value(10000), "UD_REF.EXTERNAL, and accept 10000kHz"},
      {"3", true, Value(1), Value(10000), "UD_REF.EXTERNAL, and accept 10000kHz"},
  };
  for (const Row& r : rows) {
    set({{"ref_config", r.reply}});
    RetType got = rec("getRefConfig", {Value(r.intSource)});
    ASSERT_TRUE(got.ok()) << got.str();
    EXPECT_EQ(got.RetData.asDict().at(Value("source")).repr(), r.source.repr()) << r.reply;
    EXPECT_EQ(got.RetData.asDict().at(Value("freq")), r.freq) << r.reply;
    EXPECT_TRUE(logs->contains("Get reference source from config: " + r.log)) << r.log;
    EXPECT_EQ(sent(), Cmds{w::kRefConfig});
  }
  // The last internal read, index 2, left 100000 in the internal record. The source stays INTERNAL
  // because reading the configuration never writes it.
  EXPECT_EQ(dev()._ref_internal->freq, Value(100000));
  EXPECT_FALSE(dev()._ref_internal->output);  // reading the configuration leaves the flag
  EXPECT_EQ(dev()._ref->source, UD_REF::INTERNAL);

  // Index 4 needs 100000 in the external list; bad replies fail cleanly.
  for (const char* bad : {"4", "7", "abc"}) {
    set({{"ref_config", bad}});
    EXPECT_EQ(rec("getRefConfig"), forwardingError("getRefConfig")) << bad;
  }
  // Adding 100000 to the external list makes index 4 readable, and the read stores 100000 in the
  // external record.
  dev()._ref_external->supported_freq.push_back(Value(100000));
  set({{"ref_config", "4"}});
  EXPECT_EQ(rec("getRefConfig").RetData.asDict().at(Value("freq")), Value(100000));
  EXPECT_EQ(dev()._ref->at("EXTERNAL").freq, Value(100000));

  set({{"refuse:GET_REF_CONFIG", "1"}});
  RetType raw = dev()._invoke("_getRefConfig");
  EXPECT_EQ(rec("getRefConfig"), raw);
  // Both sources now list 10000 and 100000, since the external list was extended above. Source 0
  // selects the internal list.
  EXPECT_EQ(rec("getRefFrequencyList", {Value(0)}).RetData, Value::list({10000, 100000}));
  EXPECT_EQ(rec("getRefFrequencyList", {Value(UD_REF::EXTERNAL)}).RetData, Value::list({10000, 100000}));
  // _convertToRefEnum is reachable as an operation and matches refTypeFor: frequency 0 gives
  // INTERNAL even for the external source, and 20000 gives the internal _10M member.
  EXPECT_EQ(call("_convertToRefEnum", {Value(UD_REF::EXTERNAL), Value(0)}), Value(RefType::INTERNAL));
  EXPECT_EQ(call("_convertToRefEnum", {Value(UD_REF::INTERNAL), Value(20000)}), Value(RefType::INTERNAL_OUT_10M));
}

TEST_F(Converter, SetRefSourceWithoutWaiting) {
  ready("127.0.90.31");
  struct Row {
    List args;
    RetType want;
    Cmds wire;
  };
  const RetType extRange(RetCode::ERROR_FREQ_RANGE, "EXTERNAL reference source freq is not supported!");
  // Without a timeout, setRefSource sends the configuration and returns without polling, so the
  // clock records no pauses. INTERNAL at 10000 sends index 0, and the integer 1 is accepted as
  // EXTERNAL. EXTERNAL without a frequency, or at 100000 while the list holds only 10000, gives
  // ERROR_FREQ_RANGE and sends nothing.
  const std::vector<Row> rows = {
      {{Value(UD_REF::INTERNAL), Value(10000)}, RetType(), {w::setRefConfig(0)}},
      {{Value(UD_REF::EXTERNAL)}, extRange, {}},
      {{Value(1), Value(10000)}, RetType(), {w::setRefConfig(3)}},
      {{Value(UD_REF::EXTERNAL), Value(100000)}, extRange, {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rec("setRefSource", r.args), r.want) << Value(r.args).repr();
    EXPECT_EQ(sent(), r.wire) << Value(r.args).repr();
  }
  EXPECT_TRUE(logs->contains("Setting reference source to UD_REF.INTERNAL: 10000kHz"));
  EXPECT_EQ(dev()._ref_external->freq, Value(10000));
  EXPECT_TRUE(clock->pauses().empty());

  dev()._ref_external->supported_freq.push_back(Value(100000));
  EXPECT_EQ(rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(100000)}), RetType());
  EXPECT_EQ(sent(), Cmds{w::setRefConfig(4)});
  EXPECT_EQ(dev()._ref->at(UD_REF::EXTERNAL).freq, Value(100000));
  // Setting a source writes the chosen frequency into that source's record but leaves the current
  // source as it was.
  EXPECT_EQ(dev()._ref->source, UD_REF::INTERNAL);  // only the state query writes it

  // A refused set command: its record, no poll; the stored frequency stays.
  set({{"refuse:SET_REF_CONFIG", "1"}});
  // The code is not plain ERROR, so the record comes from the connection and not from a thrown
  // exception. Only the set command goes out, with no status poll, despite the timeout of 3.
  RetType got = rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(10000), Value(3)});
  EXPECT_FALSE(got.ok());
  EXPECT_NE(got.RetCode, RetCode::ERROR);
  EXPECT_EQ(sent(), Cmds{w::setRefConfig(3)});
  EXPECT_EQ(dev()._ref_external->freq, Value(10000));

  EXPECT_EQ(rec("setRefSource", {Value(2)}), forwardingError("setRefSource"));  // no UD_REF value
}

TEST_F(Converter, SetRefSourceWaitsForTwoMatchingPolls) {
  ready("127.0.90.32");
  struct Row {
    double timeout;
    int polls;
    const char* shown;
  };
  // The simulator stays on the internal reference, so every wait runs out. In every row the pauses
  // number one less than the polls, and the time shown is 0.3 s per pause: 35 polls give 34 pauses
  // and "10.2". A negative timeout still polls once and shows "0.0".
  const std::vector<Row> rows = {{-1, 1, "0.0"}, {0.1, 2, "0.3"},  {0.9, 5, "1.2"},   {1, 5, "1.2"},    {1.8, 7, "1.8"},
                                 {2.7, 11, "3.0"}, {3, 11, "3.0"}, {3.3, 12, "3.3"}, {3.6, 13, "3.6"}, {10, 35, "10.2"}};
  // The converter stays on its internal reference.
  for (const Row& r : rows) {
    const std::size_t pausesBefore = clock->pauses().size();
    RetType got = rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(10000), Value(r.timeout)});
    EXPECT_EQ(got, RetType(RetCode::ERROR_REF_CHANGE, std::string("Reference source changing timeout for ") + r.shown + "s"))
        << r.timeout;
    Cmds wire = sent();
    ASSERT_FALSE(wire.empty());
    EXPECT_EQ(wire.front(), w::setRefConfig(3));
    EXPECT_EQ(std::count(wire.begin(), wire.end(), w::kRefStatus), r.polls) << r.timeout;
    EXPECT_EQ(clock->pauses().size() - pausesBefore, static_cast<std::size_t>(r.polls - 1)) << r.timeout;
  }

  struct Seq {
    const char* seq;
    int pauses;
  };
  // "ref_seq" feeds successive poll answers. The wait succeeds at the first two consecutive polls
  // that both report the requested source. So "1,1" takes one pause, and "1,0,1,1" takes three
  // because the 0 breaks the run. An "x" answer likewise only delays success. Every sequence is
  // consumed by the end.
  for (const Seq& s : std::vector<Seq>{{"1,1", 1}, {"1,0,1,1", 3}, {"1,x,1,1", 3}, {"0,1,1", 2}}) {
    set({{"ref_seq", s.seq}});
    const std::size_t pausesBefore = clock->pauses().size();
    EXPECT_EQ(rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(10000), Value(10)}), RetType()) << s.seq;
    EXPECT_EQ(clock->pauses().size() - pausesBefore, static_cast<std::size_t>(s.pauses)) << s.seq;
    EXPECT_EQ(sim->state["ref_seq"], "") << s.seq;
  }
  EXPECT_EQ(logs->count("info|UDC-0001|Reference source changed to UD_REF.EXTERNAL successfully"), 4u);
  // A poll answer that is no source ends the wait as a failure.
  set({{"ref_seq", "1,7"}});
  // 7 has no UD_REF member, so that answer ends the wait with an exception instead of a retry.
  EXPECT_EQ(rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(10000), Value(10)}), forwardingError("setRefSource"));
}

TEST_F(Converter, SetRefSourceRefusesATimeOutThatIsNoFiniteNumber) {
  ready("127.0.90.35");
  dev()._ref_external->supported_freq.push_back(Value(100000));
  struct Row {
    double timeout;
    const char* shown;
  };
  // NaN and both infinities are each refused for both target sources. The refusal is logged once
  // per call and happens before any command or pause.
  const std::vector<Row> rows = {{std::nan(""), "nan"}, {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}};
  // The converter reports the requested source locked: a wait that got past
  // the refusal would end at once (or never) with the source switched.
  struct Target {
    UD_REF source;
    const char* lock;
  };
  // Setting "ref" to the target's lock value means a wait that got past the refusal would see the
  // switch as done.
  for (const Target& t : {Target{UD_REF::INTERNAL, "0"}, Target{UD_REF::EXTERNAL, "1"}}) {
    set({{"ref", t.lock}});
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.shown) + " " + name(t.source));
      const std::size_t errorsBefore = logs->count("timeout must be a finite number of seconds, not " +
                                                   std::string(r.shown));
      const RetType got = rec("setRefSource", {Value(t.source), Value(100000), Value(r.timeout)});
      EXPECT_EQ(got, forwardingError("setRefSource")) << got.str();
      // Neither the reference switch nor a poll reached the converter.
      EXPECT_EQ(sent(), Cmds{});
      EXPECT_EQ(logs->count("timeout must be a finite number of seconds, not " + std::string(r.shown)),
                errorsBefore + 1);
    }
  }
  EXPECT_TRUE(clock->pauses().empty());
  // Refused before the supported list was consulted: the stored frequency stays.
  EXPECT_EQ(dev()._ref_external->freq, Value(10000));
}

TEST_F(Converter, OutputReference) {
  ready("127.0.90.33");
  struct Row {
    std::string config;
    bool output;
    Value freq;
  };
  // getOutputReference asks for the reference status, then for the configuration. Index 1 or 2
  // means output on and stores that frequency. Indexes 0 and 3 mean output off and keep the stored
  // internal frequency, here the 10000 from start-up.
  for (const Row& r : std::vector<Row>{{"0", false, Value(10000)},
                                       {"3", false, Value(10000)},
                                       {"2", true, Value(100000)},
                                       {"1", true, Value(10000)}}) {
    set({{"ref_config", r.config}});
    EXPECT_EQ(rec("getOutputReference"), RetType::withData(Value(r.output))) << r.config;
    EXPECT_EQ(sent(), (Cmds{w::kRefStatus, w::kRefConfig}));
    EXPECT_EQ(dev()._ref_internal->output, r.output);
    EXPECT_EQ(dev()._ref_internal->freq, r.freq) << r.config;
  }

  struct SetRow {
    List args;
    RetType want;
    Cmds wire;
    bool output;
    Value freq;
  };
  // setOutputReference sends index 2 for on at 100000, index 0 for off and index 1 for on at
  // 10000. Off keeps the stored 100000. On without a frequency is refused with ERROR_FREQ_RANGE;
  // nothing is sent and the record is unchanged.
  const std::vector<SetRow> sets = {
      {{Value(true), Value(100000)}, RetType(), {w::setRefConfig(2)}, true, Value(100000)},
      {{Value(false), Value(100000)}, RetType(), {w::setRefConfig(0)}, false, Value(100000)},
      {{Value(true)},
       RetType(RetCode::ERROR_FREQ_RANGE, "INTERNAL reference source freq is not supported!"),
       {},
       false,
       Value(100000)},
      {{Value(true), Value(10000)}, RetType(), {w::setRefConfig(1)}, true, Value(10000)},
  };
  for (const SetRow& s : sets) {
    EXPECT_EQ(rec("setOutputReference", s.args), s.want) << Value(s.args).repr();
    EXPECT_EQ(sent(), s.wire) << Value(s.args).repr();
    EXPECT_EQ(dev()._ref_internal->output, s.output) << Value(s.args).repr();
    EXPECT_EQ(dev()._ref_internal->freq, s.freq) << Value(s.args).repr();
  }
  EXPECT_EQ(rec("setOutputReference", {Value(1)}), forwardingError("setOutputReference"));  // not a truth value

  // Locked to the external source: no output, nothing more asked or sent.
  set({{"ref", "1"}});
  // The status answer stores EXTERNAL as the source, and the configuration is then not asked for.
  EXPECT_EQ(rec("getOutputReference"), RetType::withData(Value(false)));
  EXPECT_EQ(sent(), Cmds{w::kRefStatus});
  EXPECT_EQ(dev()._ref->source, UD_REF::EXTERNAL);
  // With the stored source EXTERNAL, both on and off are refused with ERROR_UD_STATE before any
  // command, not even a status query, goes out.
  for (bool on : {true, false}) {
    EXPECT_EQ(rec("setOutputReference", {Value(on), Value(10000)}),
              RetType(RetCode::ERROR_UD_STATE, "Not allow output from external reference source."));
    EXPECT_EQ(sent(), Cmds{});
  }
}

// A model whose configuration members come from another enumeration, and
// which has none for 100000 kHz.
class OtherRefConverter : public UDConverter {
  PLVCORE_OPS()
  void construct(const vaqdev::DeviceArgs& a) override {
    UDConverter::construct(a);
    _initDevStruct();
  }
  // Frequency 0 gives LO_CFG_INTERNAL and any other frequency gives LO_CFG_EXTERNAL_IN, whatever
  // the source. An empty Value for 100000 leaves the base without a member to send.
  Value _convertToRefEnum(UD_REF, const Value& ref_freq) override {
    if (ref_freq == Value(100000)) return Value();
    return Value(ref_freq == Value(0) ? UD_LO_CONFIG::LO_CFG_INTERNAL : UD_LO_CONFIG::LO_CFG_EXTERNAL_IN);
  }
};
PLVCORE_DEFINE_OPS(OtherRefConverter, UDConverter) {}

TEST_F(Converter, TheModelsConfigurationMemberIsSentByItsValue) {
  // The model is registered in a module of its own, so the type mapping can name it like any other
  // module class.
  auto mod = std::make_shared<vaqdev::DeviceModule>("OtherRefModule", "(test)");
  mod->addClass("OtherRefConverter", [] { return std::make_shared<OtherRefConverter>(); });
  vaqdev::registerModule(mod);
  sim = std::make_unique<TcpSim>(plvcore::testing::converterTable(), "127.0.90.34", 5025);
  vaqdev::setDevClassInfo(22, "OtherRefModule", "OtherRefConverter");
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->device.clock = clock;
  root = std::filesystem::path(::testing::TempDir()) / "plv_udc_other_ref";
  service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  ASSERT_EQ(service->initDev(kSN, "127.0.90.34", 22).RetCode, RetCode::OK);
  mark = sim->commandCount();

  // The base sends the number of the member the model returns: EXTERNAL at 10000 sends index 2,
  // and output off sends index 0.
  EXPECT_EQ(rec("setRefSource", {Value(UD_REF::EXTERNAL), Value(10000)}), RetType());
  EXPECT_EQ(sent(), Cmds{w::setRefConfig(2)});
  EXPECT_EQ(rec("setOutputReference", {Value(false)}), RetType());
  EXPECT_EQ(sent(), Cmds{w::setRefConfig(0)});
  // No member: a clear failure, nothing sent.
  EXPECT_EQ(rec("setOutputReference", {Value(true), Value(100000)}), forwardingError("setOutputReference"));
  EXPECT_EQ(sent(), Cmds{});
}

// ---------------------------------------------------------------- state

TEST_F(Converter, GetUDStateQueriesTheRequestedItems) {
  ready("127.0.90.40");
  struct Row {
    State state;
    List args;
    std::string data;
    Cmds wire;
  };
  // With no arguments, one whole-state query returns enumeration members; a second argument of
  // true returns integers. A mask of single items sends one query per item, in the order system,
  // PLO lock, reference lock. Mask 0 sends nothing and returns {}. The switches set in one row
  // persist, which is why later rows still show SYSTEM as 1.
  const std::vector<Row> rows = {
      {{}, {}, "{'SYSTEM': <Ozmo_SYS.NORMAL: 0>, 'PLO_LOCK': <UD_PLO.LOCK: 0>, 'REF_LOCK': <UD_REF.INTERNAL: 0>}",
       {w::kAllStatus}},
      {{}, {Value(OzmoState::ALL), Value(true)}, "{'SYSTEM': 0, 'PLO_LOCK': 0, 'REF_LOCK': 0}", {w::kAllStatus}},
      {{}, {Value(OzmoState::PLO_LOCK)}, "{'PLO_LOCK': <UD_PLO.LOCK: 0>}", {w::kLOStatus}},
      {{{"sys", "1"}, {"ref", "1"}},
       {Value(5)},
       "{'SYSTEM': <Ozmo_SYS.ABNORMAL: 1>, 'REF_LOCK': <UD_REF.EXTERNAL: 1>}",
       {w::kSysStatus, w::kRefStatus}},
      {{}, {Value(3), Value(true)}, "{'SYSTEM': 1, 'PLO_LOCK': 0}", {w::kSysStatus, w::kLOStatus}},
      {{}, {Value(0)}, "{}", {}},
      // All three single items are ALL: one whole-state query.
      {{{"ref", "0"}}, {Value(OzmoState::SYSTEM | OzmoState::PLO_LOCK | OzmoState::REF_LOCK)},
       "{'SYSTEM': <Ozmo_SYS.ABNORMAL: 1>, 'PLO_LOCK': <UD_PLO.LOCK: 0>, 'REF_LOCK': <UD_REF.INTERNAL: 0>}",
       {w::kAllStatus}},
  };
  for (const Row& r : rows) {
    set(r.state);
    RetType got = rec("getUDState", r.args);
    ASSERT_TRUE(got.ok()) << got.str();
    EXPECT_EQ(got.RetData.repr(), r.data);
    EXPECT_EQ(sent(), r.wire) << r.data;
  }
  // The whole state stored the member, also when integers were asked for.
  set({{"ref", "1"}});
  // The whole-state query stores the reference member in _ref->source even when integers are
  // returned.
  EXPECT_EQ(rec("getUDState", {Value(OzmoState::ALL), Value(true)}).RetData.asDict().at(Value("REF_LOCK")), Value(1));
  EXPECT_EQ(dev()._ref->source, UD_REF::EXTERNAL);
  sent();

  // A failing first item: its record, nothing more sent, the source kept.
  set({{"refuse:GET_SYS_STATUS", "1"}, {"ref", "0"}});
  // The direct invoke captures the refusal's record; the following sent() discards its command
  // before the operation is checked.
  RetType raw = dev()._invoke("_getSysStatus");
  sent();
  // The failing first item ends the query with its record. No reference query follows, so the
  // stored source stays EXTERNAL.
  EXPECT_EQ(rec("getUDState", {Value(OzmoState::SYSTEM | OzmoState::REF_LOCK)}), raw);
  EXPECT_EQ(sent(), Cmds{w::kSysStatus});
  EXPECT_EQ(dev()._ref->source, UD_REF::EXTERNAL);
  sim->state.erase("refuse:GET_SYS_STATUS");

  // Replies the base cannot read reach the forwarding.
  struct Bad {
    State state;
    List args;
  };
  // Each row is a reply the base cannot decode: two values, one value, text, a PLO or reference
  // number with no member, or mask 8, which names no item. Every row ends in the forwarding error.
  for (const Bad& b : std::vector<Bad>{{{{"malformed:GET_ALL_STATUS", "short"}}, {}},  // two values
                                       {{{"malformed:GET_ALL_STATUS", "one"}}, {}},
                                       {{{"malformed:GET_ALL_STATUS", "text"}}, {}},
                                       {{{"plo", "17"}}, {Value(OzmoState::PLO_LOCK)}},  // -1: no UD_PLO member
                                       {{{"ref", "2"}}, {Value(OzmoState::REF_LOCK)}},
                                       {{}, {Value(8)}}}) {
    // Removing the malformed switch first means each row sees only its own fault.
    sim->state.erase("malformed:GET_ALL_STATUS");
    set(b.state);
    EXPECT_EQ(rec("getUDState", b.args), forwardingError("getUDState")) << Value(b.args).repr();
  }
  // The device answers properly again: so does the query.
  sim->state.erase("malformed:GET_ALL_STATUS");
  set({{"sys", "0"}, {"plo", "0"}, {"ref", "0"}});
  EXPECT_TRUE(rec("getUDState").ok());
}

// ---------------------------------------------------------------- USB status path

TEST_F(Converter, UsbStatusIsTheRecordsCode) {
  // The converter sits behind a simulated USB bridge, and the connection maker loads that bridge
  // instead of opening a socket.
  auto lib = std::make_shared<plvcore::testing::FakeFt4222>();
  auto module = lib->attach<plvcore::testing::FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 0x211);
  vaqdev::setDevClassInfo(23, kModule, "TestUsbConverter");
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->device.clock = clock;
  runtime->device.makeConnection = connectionMaker(plvcore::testing::bridgeLoader(lib));
  root = std::filesystem::path(::testing::TempDir()) / "plv_udc_usb";
  service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  const std::string sn = "FT4C1A2B-7340";
  ASSERT_EQ(service->initDev(sn, sn, 23).RetCode, RetCode::OK);
  auto usbCall = [&](List args) {
    args.insert(args.begin(), Value(sn));
    return service->call("setUDFreq", Args{std::move(args)}).asRecord();
  };
  EXPECT_EQ(usbCall({Value(25000000), Value(28000000), Value(3000000)}), RetType());
  // The set command's payload in register 0x0100 is compared byte for byte.
  EXPECT_EQ(module->lastSetPayload.at(0x0100), (Bytes{0x40, 0x78, 0x7D, 0x01}));
  // On this path the status is the record's code, so an in-band IF still gives WARNING_HARMONIC
  // with data true.
  RetType warned = usbCall({Value(24000000), Value(27000000), Value(3000000)});
  EXPECT_EQ(warned.RetCode, RetCode::WARNING_HARMONIC);
  EXPECT_EQ(warned.RetData, Value(true));

  // A non-zero module return code turns into ERROR with the firmware message shown.
  module->retCode = 2;
  EXPECT_EQ(usbCall({Value(25000000), Value(28000000), Value(3000000)}),
            RetType(RetCode::ERROR, "FW return error: 2:_SPIRet.SPI_RET_ERROR_OPERATION"));
}

// ---------------------------------------------------------------- whole session

TEST_F(Converter, ScanInitAndDriveOverLoopback) {
  sim = std::make_unique<TcpSim>(plvcore::testing::converterTable(), "127.0.90.50", 5025);
  // The discovery simulator answers the scan with a line holding serial, address and type. That
  // lets initDev later find the device from its serial alone.
  plvcore::testing::UdpSim discovery({"UDC-SCAN,127.0.90.50,22"}, "127.0.90.200");
  vaqdev::setDevClassInfo(22, kModule, "TestConverter");
  auto runtime = std::make_shared<ServiceRuntime>();
  runtime->device.clock = clock;
  // The service builds its LAN communication from this factory, so the scan goes to the loopback
  // discovery peer.
  runtime->makeComm = [&discovery] {
    return plvcore::testing::loopbackLanComm("127.0.90.2", discovery.ip(), discovery.port());
  };
  root = std::filesystem::path(::testing::TempDir()) / "plv_udc_session";
  service = std::make_unique<PLVCoreService>(Callable{}, std::nullopt, root.string(), runtime);
  ASSERT_EQ(service->scanDevices().RetCode, RetCode::OK);
  ASSERT_EQ(service->initDev("UDC-SCAN").RetCode, RetCode::OK);
  auto op = [&](const std::string& name, List args = {}) {
    args.insert(args.begin(), Value("UDC-SCAN"));
    return service->call(name, Args{std::move(args)}).asRecord();
  };
  EXPECT_EQ(op("setUDFreq", {Value(25000000), Value(28000000), Value(3000000)}), RetType());
  EXPECT_EQ(op("getUDFreq").RetData.asDict().at(Value("UDFreq")), Value(25000000.0));
  EXPECT_EQ(op("getUDState", {Value(OzmoState::REF_LOCK), Value(true)}).RetData.repr(), "{'REF_LOCK': 0}");
  sim->state["ref"] = "1";  // the external reference locks at once
  // With the source already locked, two matching polls end the wait after one pause.
  EXPECT_EQ(op("setRefSource", {Value(UD_REF::EXTERNAL), Value(10000), Value(1.5)}), RetType());
  // Exactly one pause of 0.3 s was recorded, so the success came at the second poll.
  EXPECT_EQ(clock->pauses(), std::vector<double>{0.3});
  EXPECT_EQ(op("getUDState", {Value(OzmoState::REF_LOCK)}).RetData.repr(), "{'REF_LOCK': <UD_REF.EXTERNAL: 1>}");
  EXPECT_EQ(sim->commands().back(), w::kRefStatus);
  // DeInitDev returns an OK record and removes the device from the service.
  EXPECT_EQ(service->DeInitDev("UDC-SCAN"), RetType());
  EXPECT_EQ(service->device("UDC-SCAN"), nullptr);
}
