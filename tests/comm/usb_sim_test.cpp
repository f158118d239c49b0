// USB scanner and USB-to-SPI connection against the fake bridge library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "comm/ft4222.hpp"
#include "comm/usb_conn.hpp"
#include "comm/usb_scanner.hpp"
#include "core/logging.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/service.hpp"
#include "sim/peers/fake_ft4222.hpp"
#include "sim/udconverter/fake_converter_module.hpp"

using namespace plvcore;
using plvcore::testing::FakeConverterModule;
using plvcore::testing::FakeFt4222;
using plvcore::testing::bridgeLoader;

namespace {

// Builds a command frame: the id as two little-endian bytes, then the payload, then `zeros` zero
// bytes. For example frame(0x1001, 16) is 01 10 followed by 16 zeros, 18 bytes in all, and
// frame(0x0100, 0, {0x40, 0x42, 0x0F, 0x00}) is 00 01 40 42 0F 00.
Bytes frame(std::uint16_t id, std::size_t zeros, Bytes payload = {}) {
  Bytes b(2 + payload.size() + zeros, 0);
  b[0] = static_cast<std::uint8_t>(id & 0xFF);
  b[1] = static_cast<std::uint8_t>(id >> 8);
  for (std::size_t i = 0; i < payload.size(); ++i) b[2 + i] = payload[i];
  return b;
}

// Turns bytes into a List of int Values, the form RetData takes for RSP_LIST replies in these
// tests and a form sendCmd also accepts as a frame.
Value byteList(const Bytes& b) {
  List l;
  for (auto x : b) l.emplace_back(static_cast<int>(x));
  return Value(std::move(l));
}

// Checked only as a prefix with rfind(..., 0) == 0, because a hint follows it in the message.
const std::string kNotFound = "[Import_Exception] USB scan failed due to FT4222 module not found!\r\n";

// Restores an environment variable at the end of the scope.
class ScopedEnv {
 public:
  // The previous value is kept only when the variable was set, so the destructor can tell
  // restoring from removing.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Restores the old value or unsets the variable, so the library path one case sets does not
  // reach later cases or tests.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not owned; callers pass string literals, which outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// Each test gets a fresh fake bridge library with one converter module at location 0x211, which
// shows as 529 in scan records. The members must stay in this order: module and loader are
// initialised from lib, and members are initialised in declaration order.
class UsbTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFt4222> lib = std::make_shared<FakeFt4222>();
  std::shared_ptr<FakeConverterModule> module = lib->attach<FakeConverterModule>("FT4C1A2B", "Ozmo-7340", 0x211);
  ft4222::LibraryLoader loader = bridgeLoader(lib);
  std::shared_ptr<CaptureSink> logs = makeCaptureSink();
  // Detaches the capture sink so lines from later tests are not collected into it.
  void TearDown() override { removeSharedSink(logs->sink()); }

  // The transfers after the opening one.
  std::vector<Bytes> written(std::size_t skip = 1) const {
    std::vector<Bytes> out;
    // The default skip of 1 drops the 00 2F transfer that initConnection makes, leaving only those
    // of the command under test.
    for (std::size_t i = skip; i < lib->transfers.size(); ++i) out.push_back(lib->transfers[i].written);
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- scanner

TEST_F(UsbTest, ScanListsConverterModulesInListOrder) {
  struct Entry {
    std::string serial, description;
    std::uint32_t location;
  };
  // Removes the fixture's module so only the five entries below are attached.
  lib->devices.clear();
  // Only descriptions equal to Ozmo-7340 once surrounding whitespace is ignored become records:
  // CCC3's padded one counts, while BBB2 and DDD4 are logged as Unknown.
  for (const Entry& e : std::vector<Entry>{{"AAA1", "Ozmo-7340", 17},
                                          {"BBB2", "FT4222 A", 18},
                                          {"CCC3", "  Ozmo-7340\t", 33},
                                          {"DDD4", "xOzmo-7340y", 34},
                                          {"EEE5", "Ozmo-7340", 4113}})
    lib->attach<FakeConverterModule>(e.serial, e.description, e.location);

  USBScanner scanner(loader);
  RetType r = scanner.scan();
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_FALSE(r.RetMsg.has_value());
  // Each record is "<serial>-7340,<location in decimal>,23", in list order; 23 is the value of
  // VAQDevType::DEV_OZMO_USB, and EEE5's 4113 is printed in decimal.
  EXPECT_EQ(r.RetData, Value::list({"AAA1-7340,17,23", "CCC3-7340,33,23", "EEE5-7340,4113,23"}));
  EXPECT_TRUE(logs->contains("info|Comm|Scan USB"));
  EXPECT_TRUE(logs->contains("debug|Comm|Importing: <fake FT4222 library>"));
  EXPECT_TRUE(logs->contains("info|Comm|Scanned 5 USB devices"));
  // Two of the five entries are not converter modules: BBB2 and DDD4.
  EXPECT_EQ(logs->count(" -> Unknown"), 2u);
  EXPECT_TRUE(logs->contains("'description': 'FT4222 A'} -> Unknown"));
  EXPECT_TRUE(logs->contains("'serial': 'AAA1', 'description': 'Ozmo-7340'} -> AAA1-7340"));

  // A second scan starts from an empty list.
  lib->devices.clear();
  // Nothing from the first scan is carried over: with no devices the result is an empty list and
  // the logged count is 0.
  r = scanner.scan();
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetData, Value(List{}));
  EXPECT_TRUE(logs->contains("info|Comm|Scanned 0 USB devices"));
}

TEST_F(UsbTest, ScanFailuresKeepTheRecordsFoundBefore) {
  struct Case {
    std::string name;
    std::function<void(FakeFt4222&)> arrange;
    std::size_t records;
  };
  // A failing list call gives no records; a failure at the second entry, by error or by a
  // description that is not valid UTF-8, keeps the first entry's record in RetData.
  const std::vector<Case> cases = {
      {"ListFails", [](FakeFt4222& l) { l.failList = true; }, 0},
      {"SecondEntryFails", [](FakeFt4222& l) { l.failEntryAt = 1; }, 1},
      {"DescriptionNotUtf8", [](FakeFt4222& l) { l.devices[1].description = "Ozmo\xff"; }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = std::make_shared<FakeFt4222>();
    l->attach<FakeConverterModule>("AAA1", "Ozmo-7340", 1);
    l->attach<FakeConverterModule>("BBB2", "Ozmo-7340", 2);
    c.arrange(*l);
    logs->clear();
    // Each case builds its own library with two modules, so its faults never touch the fixture's.
    RetType r = USBScanner(bridgeLoader(l)).scan();
    EXPECT_EQ(r.RetCode, RetCode::ERROR_USB);
    EXPECT_EQ(r.msg(), "USB scan exception");
    EXPECT_EQ(r.RetData.size(), c.records);
    EXPECT_TRUE(logs->contains("error|Comm|USB scan exception"));
  }
}

TEST_F(UsbTest, EachScannerLoadsThroughItsOwnLoader) {
  // Scanners with different libraries side by side: neither sees the
  // other's, whatever order they scan in.
  USBScanner withBridge(loader);
  USBScanner without(bridgeLoader(nullptr));
  // The first scanner scans again after the other failed, showing that the failure did not change
  // its loader.
  EXPECT_EQ(withBridge.scan().RetData, Value::list({"FT4C1A2B-7340,529,23"}));
  EXPECT_EQ(without.scan().RetCode, RetCode::ERROR_METHOD_NOT_FOUND);
  EXPECT_EQ(withBridge.scan().RetCode, RetCode::OK);
}

TEST(UsbScanner, LibraryNotPresent) {
  // The loader has no library at all, so the scan fails before listing anything.
  RetType r = USBScanner(bridgeLoader(nullptr)).scan();
  EXPECT_EQ(r.RetCode, RetCode::ERROR_METHOD_NOT_FOUND);
  EXPECT_EQ(r.msg().rfind(kNotFound, 0), 0u) << r.msg();
  EXPECT_GT(r.msg().size(), kNotFound.size());  // followed by the hint
  EXPECT_EQ(r.RetData, Value(List{}));
}

// The real loader on this machine, where the vendor library is not installed.
TEST(UsbVendorLoader, MissingAndUnusableLibrariesAreToldApart) {
  {
    // The default-constructed scanner and connection go through the real loader, pointed here at a
    // missing file through PLVCORE_FT4222_LIB. A missing library throws LibraryNotFound, the scan
    // reports ERROR_METHOD_NOT_FOUND, and the connection is created but cannot be opened.
    ScopedEnv env("PLVCORE_FT4222_LIB", "/nonexistent/libft4222.so");
    EXPECT_THROW(ft4222::loadVendorLibrary(), LibraryNotFound);
    RetType r = USBScanner().scan();
    EXPECT_EQ(r.RetCode, RetCode::ERROR_METHOD_NOT_FOUND);
    USBConn conn("X-7340");
    EXPECT_FALSE(conn.initConnection());
  }
  {
    // A library that loads but is not the bridge's.
    ScopedEnv env("PLVCORE_FT4222_LIB", "libm.so.6");
    // Here loading throws RuntimeError rather than LibraryNotFound, the scan reports ERROR_USB,
    // and constructing the connection throws.
    EXPECT_THROW(ft4222::loadVendorLibrary(), RuntimeError);
    RetType r = USBScanner().scan();
    EXPECT_EQ(r.RetCode, RetCode::ERROR_USB);
    EXPECT_THROW(USBConn("X-7340"), RuntimeError);
  }
}

// What an application asks before scanning: USB drops out only when the
// vendor library is absent, never when it is there but broken (the scan
// must get to report that), and the other interfaces are never touched.
TEST(UsbVendorLoader, ScannableInterfacesLeaveOutUsbOnlyWhenTheLibraryIsAbsent) {
  using DI = DevInterface;
  // Holds all three interface flags.
  const DI all = DI::LAN | DI::COMPORT | DI::USB;
  struct Case {
    const char* lib;
    DI asked;
    DI expected;
  };
  // With the missing path USB is removed from whatever is asked, down to the empty set when USB
  // alone is asked; with a library that loads but is unusable the set comes back unchanged.
  const Case cases[] = {
      {"/nonexistent/libft4222.so", all, DI::LAN | DI::COMPORT},
      {"/nonexistent/libft4222.so", DI::COMPORT | DI::USB, DI::COMPORT},
      {"/nonexistent/libft4222.so", DI::USB, static_cast<DI>(0)},
      {"/nonexistent/libft4222.so", DI::LAN | DI::COMPORT, DI::LAN | DI::COMPORT},
      {"libm.so.6", all, all},
      {"libm.so.6", DI::USB, DI::USB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lib) + " " + name(c.asked));
    ScopedEnv env("PLVCORE_FT4222_LIB", c.lib);
    // Compared through value() as integers, so the empty set is 0.
    EXPECT_EQ(value(PLVCoreService::scannableInterfaces(c.asked)), value(c.expected));
  }
}

// ------------------------------------------------------------- connection

TEST_F(UsbTest, OpenInitialisesSpiOnTheBridgeSerial) {
  // The "-7340" suffix is optional: both forms open the bridge under the serial FT4C1A2B.
  for (const std::string sn : {"FT4C1A2B-7340", "FT4C1A2B"}) {
    SCOPED_TRACE(sn);
    // The fixture's lib serves both iterations, so its records are cleared first.
    lib->inits.clear();
    lib->transfers.clear();
    USBConn conn(sn, loader);
    // The readiness flag is empty before the first open and true after a successful one.
    EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
    ASSERT_TRUE(conn.initConnection());
    EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(true));
    ASSERT_EQ(lib->inits.size(), 1u);
    const auto& init = lib->inits[0];
    EXPECT_EQ(init.serial, "FT4C1A2B");
    EXPECT_EQ(init.mode, ft4222::SpiMode::SINGLE);
    EXPECT_EQ(init.clock, ft4222::SpiClock::DIV_4);
    EXPECT_EQ(init.phase, ft4222::ClockPhase::CLK_LEADING);
    EXPECT_EQ(init.polarity, ft4222::ClockPolarity::IDLE_LOW);
    EXPECT_EQ(init.ss, ft4222::SlaveSelect::SS0);
    ASSERT_EQ(lib->transfers.size(), 1u);
    // The open makes exactly one transfer, 00 2F, before any command.
    EXPECT_EQ(lib->transfers[0].written, (Bytes{0x00, 0x2F}));
  }
  EXPECT_TRUE(logs->contains("info|Comm|[SEQ_ORIGINAL  ](2): 0xF0 0xF0 "));
  EXPECT_TRUE(logs->contains("debug|Comm|initUSBConnection for USB/SPI OK"));
}

// One command case: cmd is the frame given to sendCmd, reply is registered under cmd's id unless
// empty, wire lists the expected transfers after the open, and data the expected RetData.
struct FrameCase {
  std::string name;
  Bytes cmd;
  Bytes reply;  // what the module holds for the command
  std::vector<Bytes> wire;  // transfers of the transaction
  Value data;
};

// Lets gtest name a failing case by its name field.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class UsbFrames : public UsbTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(UsbFrames, TransactionOnTheWire) {
  const FrameCase& c = GetParam();
  // Reads the id from the first two bytes, little-endian; a one-byte command yields only the low
  // byte.
  std::uint16_t id = static_cast<std::uint16_t>(c.cmd[0] | (c.cmd.size() > 1 ? c.cmd[1] << 8 : 0));
  if (!c.reply.empty()) module->replies[id] = c.reply;
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  // A zero delay keeps the transfers back to back.
  RetType r = conn.sendCmd(Value(c.cmd), RspType::RSP_LIST, 0.0);
  EXPECT_EQ(r.RetCode, RetCode::OK) << r.str();
  EXPECT_FALSE(r.RetMsg.has_value());
  EXPECT_EQ(r.RetData, c.data);
  EXPECT_EQ(written(), c.wire);
}

// Sixteen bytes, the same number of zeros that frame(0x1001, 16) reserves for the reply.
const Bytes kSn = {'O', 'Z', 'M', 'O', '-', '7', '3', '4', '0', '0', '0', '1', 0, 0, 0, 0};

// Where there is a read phase, the read frame is 0x2F00 followed by the command's bytes after the
// id plus 4 more zeros: 16+4=20, 4+4=8, 1+4=5 and 0+4=4. The 0x1001 command sends only its id, the
// 0x0100 one its whole frame, and 0x0050 has no read at all.
INSTANTIATE_TEST_SUITE_P(
    Frames, UsbFrames,
    ::testing::Values(
        FrameCase{"ReadCommandSendsOnlyItsId", frame(0x1001, 16), kSn,
                  {Bytes{0x01, 0x10}, frame(0x2F00, 20)}, byteList(kSn)},
        FrameCase{"SetCommandSendsTheWholeFrame", frame(0x0100, 0, {0x40, 0x42, 0x0F, 0x00}), {},
                  {frame(0x0100, 0, {0x40, 0x42, 0x0F, 0x00}), frame(0x2F00, 8)},
                  Value::list({0x40, 0x42, 0x0F, 0x00})},
        FrameCase{"OneByteReply", frame(0x1000, 1), Bytes{23}, {Bytes{0x00, 0x10}, frame(0x2F00, 5)},
                  Value::list({23})},
        FrameCase{"RebootHasNoReadPhase", frame(0x0050, 0), {}, {Bytes{0x50, 0x00}}, Value()},
        FrameCase{"CommandWithoutPayload", frame(0x0200, 0), {}, {Bytes{0x00, 0x02}, frame(0x2F00, 4)},
                  Value(List{})}),
    [](const auto& tpi) { return tpi.param.name; });

TEST_F(UsbTest, FramesAreLoggedByStep) {
  // A two-byte reply, so frame(0x1020, 2) leaves exactly room for it.
  module->replies[0x1020] = {0x01, 0x02};
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  logs->clear();
  RetType r = conn.sendCmd(Value(frame(0x1020, 2)), RspType::RSP_LIST, 0.0);
  ASSERT_TRUE(r.ok());
  // The read frame's eight bytes match the eight-byte read ack: F0F0, the echoed id 0x1020, two
  // single bytes, then the two reply bytes.
  EXPECT_EQ(logs->lines(), (std::vector<std::string>{
                               "info|Comm|[SEQ_ORIGINAL  ](4): 0x20 0x10 0x00 0x00 ",
                               "info|Comm|[SEQ_WRITE_SEND](2): 0x1020 []",
                               "info|Comm|[SEQ_WRITE_ACK ](2): 0xF0F0 []",
                               "info|Comm|[SEQ_READ_SEND ](8): 0x2F00 [00 00 00 00 00 00]",
                               "info|Comm|[SEQ_READ_ACK  ](8): 0xF0F0 0x1020 0x00 0x00 [01 02]",
                           }));
}

// writes and reads count the transfers after the open, sorted by the test below.
struct AckCase {
  std::string name;
  std::function<void(FakeConverterModule&)> fault;
  RetCode code;
  std::string msg;  // prefix
  std::size_t writes, reads;
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class UsbAcks : public UsbTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(UsbAcks, FaultsOfTheModule) {
  const AckCase& c = GetParam();
  // Registered in every case so that the cases ending in OK can be checked against it.
  module->replies[0x1001] = kSn;
  c.fault(*module);
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  RetType r = conn.sendCmd(Value(frame(0x1001, 16)), RspType::RSP_LIST, 0.0);
  EXPECT_EQ(r.RetCode, c.code) << r.str();
  EXPECT_EQ(r.msg().rfind(c.msg, 0), 0u) << r.msg();
  std::size_t writes = 0, reads = 0;
  // A transfer starting 00 2F, the read frame 0x2F00 in little-endian order, counts as a read; any
  // other counts as a write.
  for (const auto& w : written()) (w.size() >= 2 && w[0] == 0x00 && w[1] == 0x2F ? reads : writes)++;
  EXPECT_EQ(writes, c.writes);
  EXPECT_EQ(reads, c.reads);
  if (c.code == RetCode::OK) {
    EXPECT_EQ(r.RetData, byteList(kSn));
  }
}

// The counts show the retries: a wrong echoed id or read header is retried until three reads were
// made, a wrong write ack until three writes. A firmware error code, an unknown return code and a
// short read ack end at the first read, and two faults followed by a good answer still give OK.
INSTANTIATE_TEST_SUITE_P(
    Acks, UsbAcks,
    ::testing::Values(
        AckCase{"WrongEchoThreeTimes", [](FakeConverterModule& m) { m.wrongEchoes = 3; }, RetCode::ERROR_SEND_CMD,
                "cmd_id(0x1002) of READ ACK is NOT equal to previous WRITE SEND(0x1001)", 1, 3},
        AckCase{"WrongEchoTwiceThenRight", [](FakeConverterModule& m) { m.wrongEchoes = 2; }, RetCode::OK, "", 1, 3},
        AckCase{"WrongReadHeaderThreeTimes", [](FakeConverterModule& m) { m.badReadHeaders = 3; },
                RetCode::ERROR_SEND_CMD, "Wrong ACK, please check USB connection and your device is powered on.", 1, 3},
        AckCase{"DeviceErrorCode", [](FakeConverterModule& m) { m.retCode = 2; }, RetCode::ERROR,
                "FW return error: 2:_SPIRet.SPI_RET_ERROR_OPERATION", 1, 1},
        AckCase{"UnknownReturnCode", [](FakeConverterModule& m) { m.retCode = 9; }, RetCode::ERROR_SEND_CMD,
                "USB/SPI cmd exception: 00 2F 00", 1, 1},
        AckCase{"ShortReadAck", [](FakeConverterModule& m) { m.shortReadAcks = 1; }, RetCode::ERROR_SEND_CMD,
                "USB/SPI cmd exception: ", 1, 1},
        AckCase{"WrongWriteAckEveryTime", [](FakeConverterModule& m) { m.badWriteAcks = 3; },
                RetCode::ERROR_SEND_CMD, "Wrong ACK, please check USB connection and your device is powered on.", 3, 0},
        AckCase{"WrongWriteAckOnce", [](FakeConverterModule& m) { m.badWriteAcks = 1; }, RetCode::OK, "", 2, 1}),
    [](const auto& tpi) { return tpi.param.name; });

TEST_F(UsbTest, EchoMismatchIsLoggedEachTime) {
  module->wrongEchoes = 3;
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  conn.sendCmd(Value(frame(0x1001, 16)), RspType::RSP_LIST, 0.0);
  // The mismatch is logged at each of the three reads, not once at the end.
  EXPECT_EQ(logs->count("error|Comm|cmd_id(0x1002) of READ ACK is NOT equal to previous WRITE SEND(0x1001)"), 3u);
}

TEST_F(UsbTest, EveryTransferWaitsTheDelay) {
  // Two wrong echoes force three reads, so there are several gaps to measure.
  module->wrongEchoes = 2;
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  const double delay = 0.03;
  ASSERT_TRUE(conn.sendCmd(Value(frame(0x1001, 16)), RspType::RSP_LIST, delay).ok());
  ASSERT_EQ(lib->transfers.size(), 5u);  // open, write, three reads
  // Starts at 2 so the gap between the open and the write, which sendCmd does not control, is left
  // out; the factor 0.9 allows timer slack, so each gap must be at least 0.027 s.
  for (std::size_t i = 2; i < lib->transfers.size(); ++i)
    EXPECT_GE(lib->transfers[i].at - lib->transfers[i - 1].at, delay * 0.9) << i;
}

TEST_F(UsbTest, TransferFailureEndsTheTransaction) {
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  // Set after the open, so only the command's own transfer fails.
  lib->failTransfer = true;
  RetType r = conn.sendCmd(Value(frame(0x1001, 16)), RspType::RSP_LIST, 0.0);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  // The message carries the bytes of the failed transfer, here the id 01 10 that the write sends.
  EXPECT_EQ(r.msg(), "USB/SPI cmd exception: 01 10");
  EXPECT_TRUE(logs->contains("error|Comm|USB/SPI cmd exception: 01 10"));
}

TEST_F(UsbTest, LifecycleOfTheReadinessFlag) {
  USBConn conn("FT4C1A2B-7340", loader);
  // Never opened.
  RetType r = conn.sendCmd(Value(frame(0x1001, 16)));
  // Before any open, sendCmd refuses with ERROR_COMM_NOT_INIT and makes no transfer.
  EXPECT_EQ(r.RetCode, RetCode::ERROR_COMM_NOT_INIT);
  EXPECT_EQ(r.msg(), "USB connection not ready, please check USB status");
  // Closing a connection that was never opened succeeds, logs the skip and leaves the flag empty.
  EXPECT_TRUE(conn.closeConnection());
  EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
  EXPECT_TRUE(logs->contains("debug|Comm|USB connection not init, skip closing"));
  EXPECT_TRUE(lib->transfers.empty());

  ASSERT_TRUE(conn.initConnection());
  // A second close still succeeds, and closeUSBConn is logged both times.
  EXPECT_TRUE(conn.closeConnection());
  EXPECT_TRUE(conn.closeConnection());
  EXPECT_EQ(logs->count("info|Comm|closeUSBConn"), 2u);
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(false));
  EXPECT_EQ(lib->openHandles(), 0u);  // the bridge itself was closed

  // Closed: no reopen by itself; an empty frame still touches nothing.
  std::size_t before = lib->transfers.size();
  logs->clear();
  // An empty frame returns a default RetType before any logging or transfer.
  EXPECT_EQ(conn.sendCmd(Value(Bytes{})), RetType());
  EXPECT_TRUE(logs->lines().empty());
  // After a close the flag is false rather than empty, so the failure is ERROR_SEND_CMD instead of
  // ERROR_COMM_NOT_INIT, and still no transfer is made.
  r = conn.sendCmd(Value(frame(0x1001, 16)));
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg().rfind("USB/SPI cmd exception: ", 0), 0u);
  EXPECT_EQ(lib->transfers.size(), before);

  // Opened again explicitly, also twice in a row: the bridge is released
  // before it is opened again.
  ASSERT_TRUE(conn.initConnection());
  ASSERT_TRUE(conn.initConnection());
  // Two opens in a row leave one handle.
  EXPECT_EQ(lib->openHandles(), 1u);
  EXPECT_TRUE(conn.sendCmd(Value(frame(0x1001, 16)), RspType::RSP_LIST, 0.0).ok());
}

TEST_F(UsbTest, DestroyedConnectionReleasesTheBridge) {
  {
    USBConn first("FT4C1A2B-7340", loader);
    ASSERT_TRUE(first.initConnection());
    USBConn second("FT4C1A2B-7340", loader);
    // The second connection cannot open the bridge while the first holds it, and its flag stays
    // empty.
    EXPECT_FALSE(second.initConnection());  // the bridge is held
    EXPECT_EQ(second.getConnAvailable(), std::nullopt);
  }
  // Leaving the scope destroyed both connections and closed the handle, so a new connection can
  // open the bridge.
  EXPECT_EQ(lib->openHandles(), 0u);
  USBConn third("FT4C1A2B-7340", loader);
  EXPECT_TRUE(third.initConnection());
}

TEST_F(UsbTest, FailedOpensKeepTheFlag) {
  struct Case {
    std::string name;
    std::function<void(FakeFt4222&)> fault;
  };
  // Each case fails a different step of the open: the open call, the SPI init and the opening 00
  // 2F transfer.
  for (const auto& c : std::vector<Case>{{"Open", [](FakeFt4222& l) { l.failOpen = true; }},
                                         {"SpiInit", [](FakeFt4222& l) { l.failInit = true; }},
                                         {"OpeningTransfer", [](FakeFt4222& l) { l.failTransfer = true; }}}) {
    SCOPED_TRACE(c.name);
    // The fixture's lib is shared by all cases, so the previous case's fault is cleared first.
    lib->failOpen = lib->failInit = lib->failTransfer = false;
    USBConn conn("FT4C1A2B-7340", loader);
    // Set after construction, so only initConnection meets the fault.
    c.fault(*lib);
    logs->clear();
    EXPECT_FALSE(conn.initConnection());
    EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
    EXPECT_TRUE(logs->contains("error|Comm|USB exception while connecting to FT4C1A2B"));
    EXPECT_EQ(lib->openHandles(), 0u);  // a handle opened on the way is not kept
  }
  lib->failOpen = lib->failInit = lib->failTransfer = false;
  // A serial with no attached module cannot be opened.
  USBConn conn("UNKNOWN-7340", loader);
  EXPECT_FALSE(conn.initConnection());
}

TEST_F(UsbTest, CommandOfAnotherKindIsAFailureRecord) {
  USBConn conn("FT4C1A2B-7340", loader);
  ASSERT_TRUE(conn.initConnection());
  RetType r = conn.sendCmd(Value("not a frame"), RspType::RSP_LIST, 0.0);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  // A text value is not a frame; the message quotes it.
  EXPECT_EQ(r.msg(), "USB/SPI cmd exception: 'not a frame'");
  // A list of byte values is a frame.
  EXPECT_TRUE(conn.sendCmd(byteList(frame(0x1000, 1)), RspType::RSP_LIST, 0.0).ok());
}

TEST(UsbConn, LibraryNotPresent) {
  auto logs = makeCaptureSink();
  USBConn conn("FT4C1A2B-7340", bridgeLoader(nullptr));
  EXPECT_FALSE(conn.initConnection());
  // Both the constructor and initConnection log the not-found message, so it appears twice.
  EXPECT_EQ(logs->count("error|Comm|" + kNotFound), 2u);  // at construction and at open
  EXPECT_EQ(conn.sendCmd(Value(frame(0x1001, 16))).RetCode, RetCode::ERROR_COMM_NOT_INIT);
  // Without a fixture TearDown, the sink is detached here.
  removeSharedSink(logs->sink());
}
