/*
 * Tests the PLVCoreService facade against fake devices. The cases cover construction with its
 * directories and banner, forwarding of operations by name, parsing and filtering of scan records,
 * device creation and release, root directory changes, the web callback switch and saved state.
 * Each test gets its own root directory, a FakeComm whose queued results answer scans, and a
 * capture sink for log lines. installFakes maps device type 9 to FakeDev. A scan result must be
 * queued before initDev is called without an address, because that path reads the scan table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/logging.hpp"
#include "core/utils.hpp"
#include "plvcore/service.hpp"
#include "service/fake_devices.hpp"
#include "support/recording_clock.hpp"

using namespace plvcore;
using namespace plvcore::testing;
namespace fs = std::filesystem;

namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // installFakes runs for every test. The journal is cleared because it is a process-wide
    // static.
    installFakes();
    journal().events.clear();
    // The root name carries the process id and the test name, so tests never share it. A leftover
    // from an earlier run is removed first.
    root = fs::temp_directory_path() / ("plv_svc_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    comm = std::make_shared<FakeComm>();
    // The sink is registered before any service exists, so banner lines are captured.
    logs = makeCaptureSink();
  }
  void TearDown() override {
    removeSharedSink(logs->sink());
    fs::remove_all(root);
  }
  std::unique_ptr<PLVCoreService> make(Callable cb = {}, std::optional<std::string> id = std::nullopt) {
    // Every service made here shares this fixture's comm through fakeServiceRuntime.
    return std::make_unique<PLVCoreService>(cb, id, root.string(), fakeServiceRuntime(comm));
  }
  // A service with devices S1 (A1) and S2 (A2) made through the scan table.
  std::unique_ptr<PLVCoreService> withDevices(Callable cb = {}) {
    auto s = make(cb);
    // Queued for the plain scan. With a callback, the callback supplies the same two records
    // instead.
    comm->results.push_back(RetType::withData(Value::list({"S1,A1,9", "S2,A2,9"})));
    if (cb) {
      Callable scan = [this](const Args&) { return Value(RetType::withData(Value::list({"S1,A1,9", "S2,A2,9"}))); };
      s->scanDevices(DevInterface::LAN, scan);
    } else {
      s->scanDevices();
    }
    // No address is given, so initDev looks each serial up in the scan table. Both records use
    // type 9, FakeDev.
    EXPECT_TRUE(s->initDev("S1").ok());
    EXPECT_TRUE(s->initDev("S2").ok());
    return s;
  }
  fs::path root;
  std::shared_ptr<FakeComm> comm;
  std::shared_ptr<CaptureSink> logs;
};

}  // namespace

// ---- construction ---------------------------------------------------------------------

TEST_F(ServiceTest, LocalConstructionCreatesDirectoriesAndLogsBanner) {
  auto s = make();
  EXPECT_TRUE(s->running());
  EXPECT_TRUE(fs::is_directory(root / "files"));
  EXPECT_TRUE(fs::is_directory(root / "plv_core_log"));
  EXPECT_TRUE(s->hasCommService());
  // No client id is given, so the plain logger name is used.
  EXPECT_EQ(s->loggerName(), "PLVCoreService");
  EXPECT_TRUE(logs->contains("info|PLVCoreService|========= PLVService v" + std::string(packageVersion()) +
                             " - local ========="));
  EXPECT_TRUE(logs->contains("Working Root directory: " + root.string()));
  EXPECT_TRUE(logs->contains("Files        directory: " + (root / "files").string()));
  EXPECT_TRUE(logs->contains("Log file     directory: " + (root / "plv_core_log").string()));
  EXPECT_TRUE(logs->contains("Init successfully"));
  // Construction also sets the global files directory that Utils reports.
  EXPECT_EQ(Utils::_get_files_dir(), (root / "files").string());
  auto dirs = s->getRootDirectory();
  // getRootDirectory returns a dict with the root, files and log paths in that order.
  EXPECT_EQ(dirs.RetData.repr(), "{'root_directory': '" + root.string() + "', 'files_dir': '" +
                                     (root / "files").string() + "', 'log_dir': '" +
                                     (root / "plv_core_log").string() + "'}");
}

TEST_F(ServiceTest, ModeWordFollowsCallbackAndLoggerFollowsClientId) {
  Callable cb = [](const Args&) { return Value(RetType()); };
  struct C {
    bool web;
    std::optional<std::string> id;
    const char* logger;
    const char* word;
    bool comm;
  } cases[] = {
      {false, std::nullopt, "PLVCoreService", "local", true},
      {false, std::string(""), "PLVCoreService", "local", true},
      {false, std::string("client7"), "PLVCoreServiceJson", "local", true},
      {true, std::string("client7"), "PLVCoreServiceJson", "web", false},
      {true, std::nullopt, "PLVCoreService", "web", false},
  };
  for (auto& c : cases) {
    logs->clear();
    // A callback puts the service in web mode, with no comm service and the word "web". A
    // non-empty client id switches the logger to PLVCoreServiceJson and tags lines with
    // [user:...]. An empty id acts like no id.
    auto s = make(c.web ? cb : Callable(), c.id);
    EXPECT_EQ(s->loggerName(), c.logger);
    EXPECT_EQ(s->hasCommService(), c.comm);
    EXPECT_TRUE(logs->contains(std::string(" - ") + c.word + " =========")) << c.word;
    if (c.id && !c.id->empty()) {
      EXPECT_TRUE(logs->contains("[user:client7] Init successfully"));
    }
  }
}

TEST_F(ServiceTest, RelativeRootIsMadeAbsoluteOnce) {
  auto cwd = fs::current_path();
  // The service is built while the working directory is root, so "./sub/." resolves against it.
  // The directory is switched back right after construction.
  fs::current_path(root);
  auto s = std::make_unique<PLVCoreService>(Callable(), std::nullopt, std::string("./sub/."), fakeServiceRuntime(comm));
  fs::current_path(cwd);
  // The stored root stays root/sub with the dot parts removed, even after the working directory
  // changed back.
  EXPECT_EQ(s->getRootDirectory().RetData["root_directory"].asText(), (root / "sub").string());
  EXPECT_TRUE(fs::is_directory(root / "sub" / "files"));
}

TEST_F(ServiceTest, UncreatableDirectoryLeavesIncompleteService) {
  // A plain file where the root should be makes creating the files subdirectory fail.
  std::ofstream(root / "plain_file") << "x";
  ::testing::internal::CaptureStdout();
  PLVCoreService s(Callable(), std::nullopt, (root / "plain_file").string());
  std::string out = ::testing::internal::GetCapturedStdout();
  // The failure is printed to stdout, and no "Init successfully" line reaches the log.
  EXPECT_EQ(out, "Wrong permission to create " + (root / "plain_file" / "files").string() +
                     "! please check your permission -> init failed\n");
  EXPECT_FALSE(s.running());
  EXPECT_FALSE(s.hasCommService());
  EXPECT_FALSE(logs->contains("Init successfully"));
  // What still works, and what raises for want of a logger.
  EXPECT_EQ(s.version(), packageVersion());
  // The version queries still work without a logger.
  EXPECT_EQ(s.queryPLVCoreVer().RetData, Value(packageVersion()));
  EXPECT_TRUE(s.getRootDirectory().ok());
  EXPECT_THROW(s.call("setRFMode", Args{Value("S1")}), Error);
  EXPECT_THROW(s.getScanInfo(), Error);
  // dealloc is still callable on the incomplete service.
  s.dealloc();
}

// ---- forwarding -------------------------------------------------------------------------

TEST_F(ServiceTest, ForwardingRoutesArgumentsAndReportsEachFailure) {
  // S1 and S2 exist, both FakeDev with address A1 and A2.
  auto s = withDevices();
  auto rec = [](const Value& v) { return v.asRecord(); };
  struct C {
    const char* what;
    std::string op;
    Args args;
    RetCode code;
    std::string expect;  // data repr for OK, message otherwise
  } cases[] = {
      {"sn and one value", "setRFMode", Args{Value("S1"), Value(1)}, RetCode::OK, "['S1', <RFMode.RX: 1>, 0.0]"},
      {"named values go on with an ordered sn", "setRFMode",
       Args{List{Value("S2")}, Dict{{Value("mode"), Value(1)}, {Value("gain"), Value(2.5)}}}, RetCode::OK,
       "['S2', <RFMode.RX: 1>, 2.5]"},
      {"only named values", "setRFMode", Args{List{}, Dict{{Value("sn"), Value("S1")}, {Value("mode"), Value(0)}}},
       RetCode::OK, "['S1', <RFMode.TX: 0>, 0.0]"},
      {"ordered sn wins over named sn", "setRFMode",
       Args{List{Value("S2"), Value(0)}, Dict{{Value("sn"), Value("S1")}}}, RetCode::OK,
       "['S2', <RFMode.TX: 0>, 0.0]"},
      {"no sn at all", "setRFMode", Args{List{}, Dict{{Value("mode"), Value(0)}}}, RetCode::ERROR_GET_SN,
       "Can not find sn: None"},
      {"no values", "setRFMode", Args{}, RetCode::ERROR_GET_SN,
       "Invalid parameter: parameters is empty, please input device sn or check this function exists or not"},
      {"unknown sn", "setRFMode", Args{Value("S9"), Value(0)}, RetCode::ERROR_GET_SN, "Can not find sn: S9"},
      {"missing operation", "fly", Args{Value("S1")}, RetCode::ERROR_METHOD_NOT_FOUND,
       "Device not support func: 'fly'"},
      {"one value too many", "setRFMode", Args{Value("S1"), Value(0), Value(1.0), Value(3)}, RetCode::ERROR,
       "Exception from calling: setRFMode"},
      {"missing required value", "setRFMode", Args{Value("S1")}, RetCode::ERROR, "Exception from calling: setRFMode"},
      {"operation raises", "boom", Args{Value("S1")}, RetCode::ERROR, "Exception from calling: boom"},
      {"underscore name", "_hidden", Args{Value("S2")}, RetCode::OK, "None"},
  };
  // The sn comes from the first positional value or a named sn, and positional wins. Integer modes
  // become RFMode, so 1 gives RX. An extra or missing argument, or a raising operation, gives
  // ERROR "Exception from calling: <op>". OK cases compare the data repr, and the rest compare the
  // message.
  for (auto& c : cases) {
    Value v = s->call(c.op, c.args);
    ASSERT_TRUE(v.isRecord()) << c.what;
    RetType r = rec(v);
    EXPECT_EQ(r.RetCode, c.code) << c.what;
    if (c.code == RetCode::OK)
      EXPECT_EQ(r.RetData.repr(), c.expect) << c.what;
    else
      EXPECT_EQ(r.RetMsg, c.expect) << c.what;
  }
  // The underscore operation is reachable by name. Its text is in RetMsg while its data is None.
  EXPECT_EQ(rec(s->call("_hidden", Args{Value("S2")})).RetMsg, "hidden S2");
  // Plain values and nothing pass through unchanged.
  EXPECT_EQ(s->call("plain", Args{Value("S1")}), Value(42));
  // A void operation comes back as None rather than a record.
  EXPECT_TRUE(s->call("nothing", Args{Value("S1")}).isNone());
  // Command-table entries are operations too.
  EXPECT_TRUE(rec(s->call("_qFWVer", Args{Value("S1")})).ok());
  // Every call writes the debug line; a raised failure is logged with its trace.
  EXPECT_TRUE(logs->contains("debug|PLVCoreService|Calling func: 'setRFMode()' with [] and {'mode': 0}"));
  // The debug line checked above comes from the "no sn at all" case, so it is written even when
  // the sn lookup then fails.
  EXPECT_TRUE(logs->contains("Exception from calling: boom\nRuntimeError: device operation failed"));
}

// ---- scan ---------------------------------------------------------------------------------

TEST_F(ServiceTest, ScanRecordsAreNormalisedIntoTheTable) {
  auto s = make();
  // Covers padded fields, a missing type, lowercase dfu, a fifth field, a repeated serial, no
  // comma and a non-numeric type.
  List l{Value("S1,A1,9"),       Value(" S2 , A2 , 9 ,DFU"), Value("S3,P3"),  Value("S4,A4,9,dfu"),
         Value("S5,A5,9,DFU,x"), Value("S1,A1b,9"),          Value("nocomma"), Value("S6,A6,nine")};
  // parseScanedResult rewrites the list in place and returns the table.
  Dict t = s->parseScanedResult(l);
  // " S2 , A2 , 9 ,DFU" is trimmed, and "S3,P3" gains type 0. "S4,A4,9,dfu" loses the lowercase
  // suffix, and the five-field S5 record gets type 0. The last two records are removed.
  EXPECT_EQ(Value(l).repr(),
            "['S1,A1,9', 'S2,A2,9,DFU', 'S3,P3,0', 'S4,A4,9', 'S5,A5,0', 'S1,A1b,9']");
  // The later "S1,A1b,9" replaces the first S1 in the table, while both stay in the list. Only
  // upper-case DFU sets the flag.
  EXPECT_EQ(Value(t).repr(),
            "{'S1': ('A1b', 9, False), 'S2': ('A2', 9, True), 'S3': ('P3', 0, False), 'S4': ('A4', 9, False), "
            "'S5': ('A5', 0, False)}");
  EXPECT_TRUE(logs->contains("warning|PLVCoreService|Skipping malformed scan record: 'nocomma'"));
  EXPECT_TRUE(logs->contains("Skipping scan record with a bad device type: 'S6,A6,nine'"));
  EXPECT_TRUE(logs->contains("[__parseScanedResult] DFU_STATUS  : True"));
}

TEST_F(ServiceTest, ScanOutcomesAndFilters) {
  auto s = make();
  EXPECT_EQ(s->getScanInfo().RetData.repr(), "{}");
  // Records are strings, so the power detector type is written as its number.
  std::string pd = std::to_string(value(VAQDevType::DEV_PD_COMPORT));
  comm->results.push_back(RetType(RetCode::ERROR_SCAN, "usb failed",
                                  Value::list({"N1,A1,9", "D1,A2,9,DFU", "PD-1,/dev/ttyUSB0," + pd + ",DFU",
                                               "X1,A3,1" + pd})));
  // LAN | USB is passed as one interface, and FakeComm sees "0/5": scan mode 0, combined interface
  // value 5.
  RetType r = s->scanDevices(DevInterface::LAN | DevInterface::USB);
  EXPECT_EQ(comm->calls.back(), "0/5");
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SCAN);
  // An ERROR_SCAN result that still carries records updates the table and logs this warning.
  EXPECT_TRUE(logs->contains("There is some errors while scanning but still found devices in another interface"));
  // The power detector never counts as in firmware-update mode; its record keeps the suffix.
  EXPECT_EQ(r.RetData[2].asText(), "PD-1,/dev/ttyUSB0," + pd + ",DFU");
  // The power detector record keeps its DFU suffix in the returned list, but its table flag is
  // False.
  EXPECT_EQ(s->getScanInfo("PD-1").RetData.repr(), "{'PD-1': ('/dev/ttyUSB0', " + pd + ", False)}");
  // Only an exact third field marks a power detector.
  EXPECT_EQ(s->getScanInfo("X1").RetData.repr(), "{'X1': ('A3', 1" + pd + ", False)}");
  struct F {
    ScanFilter f;
    const char* keys;
  } filters[] = {{ScanFilter::ALL, "['N1', 'D1', 'PD-1', 'X1']"},
                 {ScanFilter::NORMAL, "['N1', 'PD-1', 'X1']"},
                 {ScanFilter::DFU, "['D1']"},
                 {ScanFilter::NONE, "[]"}};
  // ALL lists every key and NORMAL every key not in DFU mode. DFU lists only D1, and NONE without
  // a serial gives none.
  for (auto& f : filters) EXPECT_EQ(Value(s->getScanInfo(std::nullopt, f.f).RetData.asDict().keys()).repr(), f.keys);
  // A serial that is present but filtered out gives an empty dict, not an error.
  EXPECT_EQ(s->getScanInfo("D1", ScanFilter::NORMAL).RetData.repr(), "{}");
  // A serial absent from the table gives ERROR_SCAN with this message.
  RetType miss = s->getScanInfo("ZZ", ScanFilter::NONE);
  EXPECT_EQ(miss.RetCode, RetCode::ERROR_SCAN);
  EXPECT_EQ(miss.RetMsg, "CAN NOT find key:'ZZ' from scan result");
  // A failure without records leaves the table as it was.
  comm->results.push_back(RetType(RetCode::ERROR_SCAN, "nothing", Value(List{})));
  EXPECT_EQ(s->scanDevices().RetCode, RetCode::ERROR_SCAN);
  // The failed scan above had an empty list, so the four earlier entries are kept.
  EXPECT_EQ(s->getScanInfo().RetData.asDict().size(), 4u);
  // OK with an empty list empties it.
  comm->results.push_back(RetType::withData(Value(List{})));
  // An OK result with an empty list clears the table.
  EXPECT_TRUE(s->scanDevices().ok());
  EXPECT_EQ(s->getScanInfo().RetData.repr(), "{}");
}

TEST_F(ServiceTest, ScanReleasesDevicesKeepingOnlyThoseACallbackScanNames) {
  auto s = withDevices();
  comm->results.push_back(RetType::withData(Value::list({"S1,A1,9"})));
  // Without a callback the keep list is ignored, and every device is released.
  s->scanDevices(DevInterface::LAN, {}, {"S1"});
  EXPECT_TRUE(s->deviceSerials().empty());  // keepDevs only counts with a callback

  // Assigning s destroys the previous service before the new devices are checked.
  s = withDevices();
  std::vector<std::string> seen;
  Callable scan = [&seen](const Args& a) {
    seen.push_back(a.pos[0].repr() + " " + a.pos[1].repr());
    return Value(RetType::withData(Value::list({"S1,A1,9"})));
  };
  // The interface is made from the integer 2, which prints as COMPORT. The callback receives scan
  // mode and interface as its two positional values.
  s->scanDevices(enumFromInt<DevInterface>(2), scan, {"S1"});
  // With a callback, only the serials in the keep list survive the scan.
  EXPECT_EQ(s->deviceSerials(), (std::vector<std::string>{"S1"}));
  EXPECT_EQ(seen, (std::vector<std::string>{"<ScanMode.SCAN_NORMAL: 0> <DevInterface.COMPORT: 2>"}));
  Callable bad = [](const Args&) { return Value(5); };
  // A callback that returns no record raises TypeError.
  EXPECT_THROW(s->scanDevices(DevInterface::LAN, bad), TypeError);
  // Through the call by name an integer interface is converted.
  comm->results.push_back(RetType::withData(Value(List{})));
  // s came from withDevices without a callback, so this scan goes to FakeComm. The integer 4
  // reaches it as interface 4.
  s->call("scanDevices", Args{Value(4)});
  EXPECT_EQ(comm->calls.back(), "0/4");
}

// ---- device creation and release ---------------------------------------------------------------

TEST_F(ServiceTest, InitDevPathsAndRecords) {
  auto s = make();
  // S1 is in DFU mode, M1 uses type 10 (unloadable module) and K1 uses type 11 (missing class). C1
  // and I1 are unused.
  comm->results.push_back(RetType::withData(Value::list({"S1,A1,9,DFU", "C1,A9,9", "I1,A8,9", "M1,A7,10", "K1,A6,11"})));
  s->scanDevices();
  RetType r = s->initDev("S1");
  EXPECT_EQ(r.RetMsg, "init S1");
  // The journal shows the serial, address and type that construct received.
  EXPECT_EQ(journal().events.back(), "construct S1 A1 9");
  auto first = s->device("S1");
  // Initing a known serial from the scan table returns OK and keeps the existing object.
  r = s->initDev("S1");
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetMsg, "There is device with the same SN(S1), skip this init");
  EXPECT_EQ(s->device("S1"), first);
  // Direct calls construct again and replace.
  EXPECT_TRUE(s->initDev("S1", "B1", 9).ok());
  EXPECT_NE(s->device("S1"), first);
  EXPECT_EQ(s->device("S1")->address, "B1");
  EXPECT_TRUE(logs->contains("Directly init device: S1 with address: B1, dev_type: 9"));
  // Scan-table path failures.
  r = s->initDev("NOPE");
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SCAN);
  EXPECT_EQ(r.RetMsg, "CAN NOT find key:'NOPE' from scan result");
  // An empty address falls back to the scan table, where NOPE is absent.
  EXPECT_EQ(s->initDev("NOPE", "", 9).RetCode, RetCode::ERROR_SCAN);  // empty address: scan table
  // Construction and start-up failures.
  EXPECT_EQ(s->initDev("BADCTOR", "A", 9).RetCode, RetCode::ERROR_INIT_OBJECT);
  // Nothing is stored when construct throws.
  EXPECT_EQ(s->device("BADCTOR"), nullptr);
  r = s->initDev("BADINIT", "A", 9);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_INIT_OBJECT);
  EXPECT_EQ(r.RetMsg, "Dev init exception");
  // The device stays stored when only its start-up failed.
  EXPECT_NE(s->device("BADINIT"), nullptr);
  EXPECT_EQ(s->initDev("M1").RetCode, RetCode::ERROR_INIT_OBJECT);  // module cannot be loaded
  EXPECT_EQ(s->initDev("K1").RetCode, RetCode::ERROR_INIT_OBJECT);  // module lacks the class
  // The module failures are logged as LibraryNotFound after the fixed message.
  EXPECT_TRUE(logs->contains("error|PLVCoreService|Dev init exception\nLibraryNotFound"));
  // A direct call with a type that is no device type raises.
  EXPECT_THROW(s->initDev("S7", "A", -1), ValueError);
  EXPECT_EQ(s->device("S7"), nullptr);
}

TEST_F(ServiceTest, DeInitAndDestructionRelease) {
  auto s = withDevices();
  // Releasing S1 destroys its FakeConn, which is journaled below.
  EXPECT_TRUE(s->DeInitDev("S1").ok());
  RetType r = s->DeInitDev("S1");
  // A second release of the same serial reports ERROR_GET_SN.
  EXPECT_EQ(r.RetCode, RetCode::ERROR_GET_SN);
  EXPECT_EQ(r.RetMsg, "[DeInit] Can not find sn: S1");
  EXPECT_EQ(journal().events.back(), "conn closed A1");
  journal().events.clear();
  s.reset();
  // Destroying the service releases only S2, since S1 was already gone.
  EXPECT_EQ(journal().events, (std::vector<std::string>{"conn closed A2"}));
}

TEST_F(ServiceTest, WebModeSendsDisconnectAndDestructorStopsAtFirstFailure) {
  std::vector<std::string> sent;
  Callable cb = [&sent](const Args& a) {
    // The callback receives the serial and the command as its first two positional values.
    std::string cmd = a.pos[1].asText();
    sent.push_back(a.pos[0].asText() + ":" + cmd);
    // Only S2's disconnect fails, which lets the test see where destruction stops.
    if (cmd == "disconnect" && a.pos[0].asText() == "S2") throw RuntimeError("link gone");
    return Value(RetType::withData(Value("ok")));
  };
  auto s = make(cb);
  Callable scan = [](const Args&) { return Value(RetType::withData(Value::list({"S1,A1,9", "S2,A2,9", "S3,A3,9"}))); };
  s->scanDevices(DevInterface::LAN, scan);
  for (auto sn : {"S1", "S2", "S3"}) ASSERT_TRUE(s->initDev(sn).ok());
  // The service passed its web callback to construct.
  EXPECT_TRUE(std::static_pointer_cast<FakeDev>(s->device("S1"))->webMode);
  // Device commands go through the callback too.
  EXPECT_EQ(s->call("_qFWVer", Args{Value("S3")}).asRecord().RetData, Value("ok"));
  sent.clear();
  s.reset();
  // Destruction sends disconnect in device order and stops after S2's failure, so S3 never gets
  // one.
  EXPECT_EQ(sent, (std::vector<std::string>{"S1:disconnect", "S2:disconnect"}));
}

// ---- directories, queries, state --------------------------------------------------------------------

TEST_F(ServiceTest, SetRootDirectoryCreatesReportsAndRecords) {
  auto s = make();
  fs::path base = root / "base";
  // Relative names are joined to the given base.
  RetType r = s->setRootDirectory(base.string(), "my_files", "my_logs");
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_TRUE(fs::is_directory(base / "my_files"));
  EXPECT_EQ(r.RetData, s->getRootDirectory().RetData);
  EXPECT_EQ(Utils::_get_files_dir(), (base / "my_files").string());
  // The log shows each directory change as old -> new.
  EXPECT_TRUE(logs->contains("  Files dir: " + (root / "files").string() + " -> " + (base / "my_files").string()));
  // An absolute name replaces the root.
  r = s->setRootDirectory(base.string(), (root / "abs_files").string());
  EXPECT_EQ(r.RetData["files_dir"].asText(), (root / "abs_files").string());
  // An uncreatable log directory: files directory made, nothing changed.
  auto before = s->getRootDirectory().RetData;
  std::ofstream(root / "blocker") << "x";
  ::testing::internal::CaptureStdout();
  // blocker is a file, so the log directory cannot be made.
  r = s->setRootDirectory(root.string(), "new_files", "blocker/logs");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.RetCode, RetCode::ERROR);
  EXPECT_EQ(r.RetMsg, "Failed to create log directory: " + (root / "blocker" / "logs").string());
  // The files directory was already created before the log directory failed.
  EXPECT_TRUE(fs::is_directory(root / "new_files"));
  // The recorded directories are left unchanged.
  EXPECT_EQ(s->getRootDirectory().RetData, before);
  // Through the call by name, with defaults.
  auto cwd = fs::current_path();
  fs::current_path(root);
  // With no arguments, the root is the working directory and the files directory is "files" under
  // it.
  Value v = s->call("setRootDirectory", Args{});
  fs::current_path(cwd);
  EXPECT_EQ(v.asRecord().RetData["files_dir"].asText(), (root / "files").string());
}

TEST_F(ServiceTest, WebCallbackSwitchAndSavedState) {
  auto s = withDevices();
  // queryPLVCoreVer carries the same value that version returns.
  EXPECT_EQ(s->call("queryPLVCoreVer", Args{}).asRecord().RetData, s->call("version", Args{}));
  EXPECT_EQ(s->call("running", Args{}), Value(true));
  Callable cb = [](const Args&) { return Value(RetType::withData(Value("web"))); };
  // Setting a callback drops the comm service and hands the callback to every existing device.
  s->_setWebCallback(cb);
  EXPECT_FALSE(s->hasCommService());
  EXPECT_TRUE(logs->contains("info|PLVCoreService|Set web callback"));
  for (auto sn : {"S1", "S2"}) EXPECT_TRUE(static_cast<bool>(s->device(sn)->_web_callback)) << sn;
  EXPECT_EQ(s->call("_qFWVer", Args{Value("S2")}).asRecord().RetData, Value("web"));

  // Saving the state takes the callback away from the live devices only.
  Value state = s->call("__getstate__", Args{});
  // Saving the state clears the callback on the live devices.
  for (auto sn : {"S1", "S2"}) EXPECT_FALSE(static_cast<bool>(s->device(sn)->_web_callback));
  auto restored = make();
  // The restored service holds the same device objects, so device("S1") compares equal across
  // both.
  restored->call("__setstate__", Args{state});
  EXPECT_EQ(restored->deviceSerials(), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(restored->device("S1"), s->device("S1"));
  restored->_setWebCallback(cb);
  EXPECT_TRUE(static_cast<bool>(restored->device("S1")->_web_callback));
  // An empty callable clears the callback on every device and logs "Clear web callback".
  restored->_setWebCallback({});
  EXPECT_TRUE(logs->contains("Clear web callback"));
  EXPECT_FALSE(static_cast<bool>(restored->device("S2")->_web_callback));

  s->call("__dealloc__", Args{});
  // __dealloc__ stops the service, yet forwarding still reaches the devices.
  EXPECT_FALSE(s->running());
  EXPECT_EQ(s->call("plain", Args{Value("S1")}), Value(42));  // still forwarding
}

TEST_F(ServiceTest, DevicesGetTheRuntimeOfTheirOwnService) {
  // Two services with different clocks and connection makers in one process:
  // each device waits on and connects through its own service's pieces.
  auto clockA = std::make_shared<plvcore::testing::RecordingClock>();
  auto clockB = std::make_shared<plvcore::testing::RecordingClock>();
  auto rtA = fakeServiceRuntime(comm);
  // Each runtime gets its own recording clock.
  rtA->device.clock = clockA;
  auto rtB = fakeServiceRuntime(comm);
  rtB->device.clock = clockB;
  std::vector<std::string> madeByB;
  // B's connection maker records serial@address for every connection it makes.
  rtB->device.makeConnection = [&madeByB](DevInterface, const std::string& address, const std::string& sn) {
    madeByB.push_back(sn + "@" + address);
    return std::make_unique<FakeConn>(address);
  };
  // Both services share the root directory and the comm, differing only in their device runtimes.
  PLVCoreService a({}, std::nullopt, root.string(), rtA);
  PLVCoreService b({}, std::nullopt, root.string(), rtB);
  ASSERT_TRUE(a.initDev("SA", "A1", 9).ok());
  ASSERT_TRUE(b.initDev("SB", "B1", 9).ok());
  // Only SB was connected through B's maker. SA used the default fake maker.
  EXPECT_EQ(madeByB, (std::vector<std::string>{"SB@B1"}));
  a.device("SA")->clock().sleep(0.5);
  b.device("SB")->clock().sleep(2.0);
  // Each sleep is recorded only on the clock of the service that made the device.
  EXPECT_EQ(clockA->pauses(), (std::vector<double>{0.5}));
  EXPECT_EQ(clockB->pauses(), (std::vector<double>{2.0}));
}
