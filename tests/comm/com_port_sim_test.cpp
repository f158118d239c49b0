// Serial scanner and connection against the simulated power detector on a
// pseudo-terminal pair.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "comm/com_port_conn.hpp"
#include "comm/com_port_scanner.hpp"
#include "comm/serial_port.hpp"
#include "core/logging.hpp"
#include "plvcore/errors.hpp"
#include "sim/pd/pd_sim.hpp"

using namespace plvcore;
using plvcore::testing::PdSim;

namespace {

// A port lister that hands back a fixed list. The list is public, so a test can change it between
// scans, as SecondScanStartsFromAnEmptyList does when it clears it.
class ListLister : public IPortLister {
 public:
  explicit ListLister(std::vector<PortInfo> p) : ports(std::move(p)) {}
  std::vector<PortInfo> listPorts() override { return ports; }
  std::vector<PortInfo> ports;
};

// Builds a port entry whose third field carries the hardware-id text. The default id pair is one
// the scanner probes. ProbesOnlyPortsWithDetectorIds shows that "2341:0043" is probed too, while
// "0403:6001" and an entry without an id are never opened.
PortInfo usbPort(const std::string& dev, const std::string& ids = "1A86:7523") {
  return {dev, "USB Serial", "USB VID:PID=" + ids + " SER= LOCATION=1-1.2:1.0"};
}

// What the tests inject into the port objects: failures at open or write,
// and a record of every port made.
struct PortScript {
  std::vector<std::string> opened;          // port names, one per open call
  std::vector<double> timeouts;             // read time-out of each port when it opened
  std::map<std::string, int> openErrno;     // port -> errno of a refused open (PermissionError)
  int writeTimeouts = 0;                    // the next N writes time out
  // Number of ports the factory has created. It counts creations rather than opens, so a port
  // whose open is refused still counts.
  int made = 0;
};

// A real serial port with scripted failures. Each open is recorded first. A port listed in
// openErrno is then reported through raiseOpenFailure instead of reaching the base open. While
// writeTimeouts is positive, a write throws TimeoutError before calling the base write, so nothing
// reaches the device.
class ScriptedPort : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<PortScript> s) : s_(std::move(s)) {}
  void open() override {
    // Recording comes before the failure check, so refused opens also appear in opened and
    // timeouts.
    s_->opened.push_back(port());
    // The read time-out is sampled at open, so it shows what the connection had set before
    // opening; a reconnect is checked against index 1.
    s_->timeouts.push_back(timeout());
    if (auto it = s_->openErrno.find(port()); it != s_->openErrno.end())
      raiseOpenFailure(it->second, port());
    SerialPort::open();
  }
  void write(std::string_view data) override {
    if (s_->writeTimeouts > 0) {
      // The counter drops before the throw, so writeTimeouts = 1 fails only the first write and
      // the write after the reconnect goes through.
      --s_->writeTimeouts;
      throw TimeoutError(ETIMEDOUT, "Write timeout");
    }
    SerialPort::write(data);
  }

 private:
  std::shared_ptr<PortScript> s_;
};

// Each port made by the returned factory shares one script. The lambda captures the shared pointer
// by value, so the script lives as long as the factory. made lets tests see that a reconnect
// created a second port.
SerialPortFactory scriptedFactory(const std::shared_ptr<PortScript>& s) {
  return [s] {
    ++s->made;
    return std::make_unique<ScriptedPort>(s);
  };
}

// Installs a capture sink for its lifetime and removes it in the destructor. A loop that makes one
// per iteration therefore does not pile up sinks. Captured lines take the form
// "level|Category|message", and count and has match substrings.
class LogCapture {
 public:
  LogCapture() : sink_(makeCaptureSink()) {}
  ~LogCapture() { removeSharedSink(sink_->sink()); }
  std::size_t count(const std::string& needle) const { return sink_->count(needle); }
  bool has(const std::string& needle) const { return sink_->contains(needle); }
  // Joins every captured line with a newline, for printing when an expectation fails.
  std::string all() const {
    std::string s;
    for (const auto& l : sink_->lines()) s += l + "\n";
    return s;
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// The explicit length of 9 keeps the seven ASCII characters plus the two high bytes, which are not
// valid UTF-8. The line ends with CRLF like every other scripted reply.
const std::string kInvalidUtf8 = std::string("PD-2401\xff\xfe", 9) + "\r\n";

}  // namespace

// ------------------------------------------------------------------ scanner

struct ScanCase {
  std::string name;
  // Simulator behaviours queued before the scan and used one per query, in order. For example, two
  // silent actions mean the third IDN? is the first one answered.
  std::vector<PdSim::Action> actions;
  std::optional<std::string> idn;  // none: the simulator's default line
  bool found;
  // The number of IDN? lines the simulator must receive. Every case that finds nothing stops at 3.
  int queries;
  std::vector<std::string> logs;  // expected lines (substrings), with counts below
  // Parallel to logs: counts[i] is the expected number of captured lines containing logs[i].
  std::vector<std::size_t> counts;
};

// Makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ComPortScanReplies : public ::testing::TestWithParam<ScanCase> {};

// The scanner gets one port. The scan must report OK with no message even when nothing is found,
// because a bad identity only leaves the list empty. The port must also be closed exactly once,
// whatever the number of tries.
TEST_P(ComPortScanReplies, RecordsOnlyValidIdentifications) {
  const ScanCase& c = GetParam();
  PdSim pd;
  if (c.idn) pd.setIdnReply(c.idn);
  for (const auto& a : c.actions) pd.pushAction(a);
  LogCapture logs;
  ComPortScanner scanner(std::make_shared<ListLister>(std::vector<PortInfo>{usbPort(pd.port())}));

  RetType r = scanner.scan();

  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_FALSE(r.RetMsg.has_value());
  ASSERT_TRUE(r.RetData.isList());
  if (c.found) {
    ASSERT_EQ(r.RetData.size(), 1u);
    // The record joins the serial, the port name and "40" with commas.
    EXPECT_EQ(r.RetData[0].asText(), "PD-24010001," + pd.port() + ",40");
  } else {
    EXPECT_EQ(r.RetData.size(), 0u);
  }
  EXPECT_EQ(pd.count("IDN?"), static_cast<std::size_t>(c.queries));
  for (std::size_t i = 0; i < c.logs.size(); ++i) EXPECT_EQ(logs.count(c.logs[i]), c.counts[i]) << c.logs[i] << "\n" << logs.all();
  EXPECT_EQ(logs.count("debug|Comm|Close ComPort"), 1u);
}

// Rejected identities are retried up to three times with one warning each. The "N)" prefix in the
// found line is the try number. SerialTooShort has seven digits after "PD-" and SerialTooLong has
// nine, against eight in the valid serial. An undecodable line is logged as an error and still
// uses up a try, so the valid reply comes on try 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, ComPortScanReplies,
    ::testing::Values(
        ScanCase{"FirstTry", {}, std::nullopt, true, 1,
                 {"info|Comm|1)Found PD: PD-24010001 with HW ver: v1.2", "retry:"}, {1, 0}},
        ScanCase{"ThirdTry", {PdSim::Action::silent(), PdSim::Action::silent()}, std::nullopt, true, 3,
                 {"warning|Comm|retry:1", "warning|Comm|retry:2", "info|Comm|3)Found PD: PD-24010001"}, {1, 1, 1}},
        ScanCase{"SerialTooShort", {}, std::string("PD-2401000,1.2,40"), false, 3,
                 {"warning|Comm|Invalid SN: PD-2401000, retry again"}, {3}},
        ScanCase{"SerialTooLong", {}, std::string("PD-240100011,1.2,40"), false, 3, {"Invalid SN: "}, {3}},
        ScanCase{"SerialWithoutPrefix", {}, std::string("XX-24010001,1.2,40"), false, 3, {"Invalid SN: "}, {3}},
        ScanCase{"FourFields", {}, std::string("PD-24010001,1.2,40,x"), false, 3,
                 {"warning|Comm|Abnormal device: PD-24010001,1.2,40,x, retry again"}, {3}},
        ScanCase{"JsonReplyIsNoIdentity", {}, std::string("{\"RetCode\": 0,a,b"), false, 3, {"Abnormal device: "}, {3}},
        ScanCase{"InvalidUtf8ThenValid", {PdSim::Action::raw(kInvalidUtf8)}, std::nullopt, true, 2,
                 {"error|Comm|Exception while decode()", "2)Found PD: "}, {1, 1}}),
    [](const auto& tpi) { return tpi.param.name; });

// Of four listed ports, only the two with accepted ids are created (made == 2). The simulator
// behind the third bridge never sees IDN?.
TEST(ComPortScanner, ProbesOnlyPortsWithDetectorIds) {
  PdSim a, b, c;
  auto script = std::make_shared<PortScript>();
  ComPortScanner scanner(std::make_shared<ListLister>(std::vector<PortInfo>{
                             usbPort(c.port(), "0403:6001"),  // another bridge: never opened
                             usbPort(b.port(), "2341:0043"),
                             usbPort(a.port(), "1A86:7523"),
                             {"/dev/ttyS0", "n/a", "n/a"},
                         }),
                         scriptedFactory(script));
  RetType r = scanner.scan();
  EXPECT_EQ(r.RetCode, RetCode::OK);
  // Sorted by port name, one record each.
  std::vector<std::string> want = {"PD-24010001," + a.port() + ",40", "PD-24010001," + b.port() + ",40"};
  // Pseudo-terminal names are not known in advance, so the expected order is worked out by
  // comparing the names.
  if (b.port() < a.port()) std::swap(want[0], want[1]);
  ASSERT_EQ(r.RetData.size(), 2u);
  EXPECT_EQ(r.RetData[0].asText(), want[0]);
  EXPECT_EQ(r.RetData[1].asText(), want[1]);
  EXPECT_EQ(script->made, 2);
  EXPECT_EQ(c.count("IDN?"), 0u);
}

// An empty port list still counts as success, with an empty list rather than no data, and no port
// is ever created.
TEST(ComPortScanner, NoCandidatePortIsOkAndEmpty) {
  auto script = std::make_shared<PortScript>();
  ComPortScanner scanner(std::make_shared<ListLister>(std::vector<PortInfo>{}), scriptedFactory(script));
  RetType r = scanner.scan();
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_FALSE(r.RetMsg.has_value());
  EXPECT_EQ(r.RetData, Value(List{}));
  EXPECT_EQ(script->made, 0);
}

// One port refuses to open. EACCES gives ERROR_COMPORT with the permission text, which is also
// logged. EPERM gives ERROR_COMPORT with no message. In both cases the good port's record is still
// returned.
TEST(ComPortScanner, PortFailuresMarkTheScanAndTheOtherPortsStillCount) {
  struct Case {
    int err;
    bool permissionMessage;
  };
  for (Case c : {Case{EACCES, true}, Case{EPERM, false}}) {
    SCOPED_TRACE(c.err);
    PdSim good;
    const std::string held = "/dev/held-by-another-app";
    auto script = std::make_shared<PortScript>();
    // Only the held port is refused; the simulator's port opens normally.
    script->openErrno[held] = c.err;
    LogCapture logs;
    ComPortScanner scanner(
        std::make_shared<ListLister>(std::vector<PortInfo>{usbPort(good.port()), usbPort(held)}),
        scriptedFactory(script));
    RetType r = scanner.scan();
    EXPECT_EQ(r.RetCode, RetCode::ERROR_COMPORT);
    if (c.permissionMessage) {
      // The error number appears once, ahead of the port's own text.
      EXPECT_EQ(r.RetMsg, "PermissionError: [Errno 13] could not open port " + held +
                              ": Permission denied, please check whether occupied by other application, or trying to "
                              "re-plug the device.");
      EXPECT_TRUE(logs.has("error|Comm|" + r.RetMsg.value_or("")));
    } else {
      EXPECT_FALSE(r.RetMsg.has_value());
    }
    ASSERT_EQ(r.RetData.size(), 1u);
    EXPECT_EQ(r.RetData[0].asText(), "PD-24010001," + good.port() + ",40");
  }
}

// A path with no device behind it makes a real open fail. The scan reports the generic "ComPort
// exception" message but keeps the working port's record.
TEST(ComPortScanner, OtherPortFailureGivesComPortException) {
  PdSim good;
  LogCapture logs;
  ComPortScanner scanner(std::make_shared<ListLister>(
      std::vector<PortInfo>{usbPort("/dev/no-such-port-here"), usbPort(good.port())}));
  RetType r = scanner.scan();
  EXPECT_EQ(r.RetCode, RetCode::ERROR_COMPORT);
  EXPECT_EQ(r.RetMsg, std::optional<std::string>("ComPort exception"));
  EXPECT_EQ(r.RetData.size(), 1u);
  EXPECT_TRUE(logs.has("error|Comm|ComPort exception"));
}

// Results are not carried over between scans: after the list is emptied, the second scan returns
// OK and nothing.
TEST(ComPortScanner, SecondScanStartsFromAnEmptyList) {
  PdSim pd;
  auto lister = std::make_shared<ListLister>(std::vector<PortInfo>{usbPort(pd.port())});
  ComPortScanner scanner(lister);
  EXPECT_EQ(scanner.scan().RetData.size(), 1u);
  lister->ports.clear();  // the detector was unplugged
  RetType r = scanner.scan();
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetData.size(), 0u);
}

// --------------------------------------------------------------- connection

namespace {

// The command as written by the caller, including the trailing newline.
const std::string kCmd = "{\"CmdId\": 4, \"Data\": [28]}\n";
// The same command as the simulator records it, without the newline. pd.count matches against this
// form.
const std::string kCmdLine = "{\"CmdId\": 4, \"Data\": [28]}";

// Members are built in declaration order: pd and script must exist before conn, which takes
// pd.port() and a factory over script. Because the connection uses scriptedFactory, opens and
// writes can be made to fail.
class ComPortConnTest : public ::testing::Test {
 protected:
  PdSim pd;
  std::shared_ptr<PortScript> script = std::make_shared<PortScript>();
  ComPortConn conn{pd.port(), scriptedFactory(script)};
  LogCapture logs;

  // The time-out is set before initConnection because the port picks up its read time-out when it
  // opens.
  void open(double timeout = 0.3) {
    conn.setConnTimeout(timeout);
    ASSERT_TRUE(conn.initConnection());
  }
};

}  // namespace

// A connection that never opened reports nullopt, not false. Sending is refused with
// ERROR_COMM_NOT_INIT and logged. Closing returns true and only logs a skip. No port is ever
// created, and nothing reaches the simulator within 0.1 s.
TEST_F(ComPortConnTest, NeverOpenedSendsNothingAndClosesNothing) {
  EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_COMM_NOT_INIT);
  EXPECT_EQ(r.msg(), "ComPort connection not ready, please check ComPort status");
  EXPECT_TRUE(logs.has("error|Comm|ComPort connection not ready, please check ComPort status"));
  EXPECT_TRUE(conn.closeConnection());
  EXPECT_TRUE(logs.has("debug|Comm|ComPort connection not init, skip closing"));
  EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
  EXPECT_EQ(script->made, 0);
  EXPECT_FALSE(pd.waitForLines(1, 0.1));
}

// Each raw reply replaces the simulator's default for one command. RetCode is accepted as a number
// or a name. A one-element RetData list is unwrapped ([0.125] to 0.125, [[1, 2]] to [1, 2]), while
// a longer list is kept. An empty RetMsg stays "", and a missing one becomes nullopt.
TEST_F(ComPortConnTest, JsonRepliesBecomeRecords) {
  struct Case {
    std::string reply;
    RetCode code;
    Value data;
    std::optional<std::string> msg;
  };
  const std::vector<Case> cases = {
      {R"({"RetCode": 0, "RetMsg": "", "RetData": [0.125]})", RetCode::OK, Value(0.125), ""},
      {R"({"RetCode": 0, "RetData": [1, 2]})", RetCode::OK, Value::list({1, 2}), std::nullopt},
      {R"({"RetCode": "ERROR_PD_CALI", "RetMsg": "no cali", "RetData": ["x"]})", RetCode::ERROR_PD_CALI,
       Value("x"), "no cali"},
      {R"({"RetCode": 0, "RetData": "ab"})", RetCode::OK, Value("ab"), std::nullopt},
      // Data that is not a list stands for itself; none or no data at all
      // leaves an empty list.
      {R"({"RetCode": 0, "RetMsg": "", "RetData": 5})", RetCode::OK, Value(5), ""},
      {R"({"RetCode": 0, "RetData": {"k": 1}})", RetCode::OK, Value(Dict{{"k", 1}}), std::nullopt},
      {R"({"RetCode": 0, "RetData": [[1, 2]]})", RetCode::OK, Value::list({1, 2}), std::nullopt},
      {R"({"RetCode": 0, "RetData": null})", RetCode::OK, Value(List{}), std::nullopt},
      {R"({"RetCode": 61, "RetMsg": "no source"})", RetCode::ERROR_PD_SOURCE, Value(List{}), "no source"},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    pd.pushAction(PdSim::Action::raw(c.reply + "\r\n"));
    RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
    EXPECT_EQ(r.RetCode, c.code);
    EXPECT_EQ(r.RetData, c.data);
    EXPECT_EQ(r.RetMsg, c.msg);
  }
  // Every case costs exactly one write and logs exactly one read.
  EXPECT_EQ(pd.count(kCmdLine), cases.size());
  EXPECT_EQ(logs.count("info|Comm|Read ComPort: {"), cases.size());
}

// The simulator's own default reply, with RetData as a list, as a bare value or left out. The kind
// names are compared as well, so the test checks the kind of the result and not only equality.
TEST_F(ComPortConnTest, DetectorAnswersWithBareOrAbsentDataAreDelivered) {
  struct Case {
    PdSim::DataForm form;
    Value data;
  };
  const Case cases[] = {
      {PdSim::DataForm::List, Value(0.125)},
      {PdSim::DataForm::Bare, Value(0.125)},
      {PdSim::DataForm::Absent, Value(List{})},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    pd.setDataForm(c.form);
    RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
    EXPECT_EQ(r.RetCode, RetCode::OK);
    EXPECT_EQ(r.RetData, c.data);
    EXPECT_EQ(r.RetData.kindName(), c.data.kindName());
  }
  EXPECT_EQ(pd.count(kCmdLine), std::size(cases));
}

// Without a reply type, sendCmd returns the default record after one write and does not read. The
// pushed reply is left unread, so no "Read ComPort" line is ever logged.
TEST_F(ComPortConnTest, NoReplyTypeWritesOnceAndReadsNothing) {
  open();
  pd.pushAction(PdSim::Action::raw("{\"RetCode\": 11}\r\n"));  // a reply nobody asked for
  RetType r = conn.sendCmd(kCmd);
  EXPECT_EQ(r, RetType());
  ASSERT_TRUE(pd.waitForLines(1, 2.0));
  EXPECT_EQ(pd.count(kCmdLine), 1u);
  EXPECT_FALSE(logs.has("Read ComPort"));
}

// With a 0.2 s time-out, three silent attempts take about 0.6 s. Each empty read is logged before
// the command is written again.
TEST_F(ComPortConnTest, SilentDeviceGetsTheCommandThreeTimes) {
  open(0.2);
  pd.pushActions(3, PdSim::Action::silent());
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg(), "Empty data from ComPort!");
  EXPECT_EQ(pd.count(kCmdLine), 3u);
  EXPECT_EQ(logs.count("error|Comm|Empty data from ComPort!"), 3u);
}

// The non-JSON first line is logged at debug and the command is sent again. The second write gets
// the default reply.
TEST_F(ComPortConnTest, NonJsonLineIsRetried) {
  open();
  pd.pushAction(PdSim::Action::raw("booting...\r\n"));
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetData, Value(0.125));
  EXPECT_EQ(pd.count(kCmdLine), 2u);
  EXPECT_EQ(logs.count("debug|Comm|Not json format -> retry"), 1u);
}

// Three non-JSON lines use up every attempt. The result is ERROR_SEND_CMD_TIMEOUT with no data,
// and the message ends with the command, newline included.
TEST_F(ComPortConnTest, NoJsonReplyAtAllIsAFailureNotOk) {
  open();
  pd.pushActions(3, PdSim::Action::raw("garbage\r\n"));
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD_TIMEOUT);
  EXPECT_EQ(r.msg(), "No JSON reply from ComPort for: " + kCmd);
  EXPECT_TRUE(r.RetData.isNone());
  EXPECT_EQ(pd.count(kCmdLine), 3u);
}

// Unlike a plain non-JSON line, each of these ends the command after a single write. before holds
// the earlier count so that each case can check for exactly one more line.
TEST_F(ComPortConnTest, UndecodableRepliesEndTheCommandAtOnce) {
  const std::vector<std::string> replies = {
      kInvalidUtf8,                                  // not UTF-8
      "{not json at all\r\n",                        // begins like JSON, is not
      "{\"RetCode\": 999, \"RetData\": [1]}\r\n",    // no such result code
      "{\"RetCode\": 0, \"RetData\": 1e999}\r\n",     // a number no double holds
      // 40 KB of nested lists: refused, where it once overflowed the stack.
      "{\"RetCode\": 0, \"RetData\": " + std::string(20000, '[') + std::string(20000, ']') + "}\r\n",
  };
  open();
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply.substr(0, 60));
    std::size_t before = pd.count(kCmdLine);
    pd.pushAction(PdSim::Action::raw(reply));
    RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
    EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
    EXPECT_EQ(r.msg(), "ComPort unknown exception for: " + kCmd);
    EXPECT_EQ(pd.count(kCmdLine), before + 1);
  }
  // The connection still works afterwards.
  EXPECT_EQ(conn.sendCmd(kCmd, RspType::RSP_INT).RetData, Value(0.125));
}

// A byte value is refused before any write. The rfind at position 0 checks that the message starts
// with the prefix.
TEST_F(ComPortConnTest, NonTextCommandIsRefused) {
  open();
  RetType r = conn.sendCmd(Value(Bytes{0x01, 0x02}), RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg().rfind("ComPort unknown exception for: ", 0), 0u);
  EXPECT_FALSE(pd.waitForLines(1, 0.1));
}

// The first write times out. The connection logs the error, closes, reconnects with a second port
// and waits for a ready line, which the simulator sends after 0.6 s. It then writes again.
// "connected to" appears twice, once for the first open and once for the reconnect.
TEST_F(ComPortConnTest, WriteTimeoutClosesReconnectsAndWritesAgain) {
  open();
  script->writeTimeouts = 1;
  pd.sendLater(0.6, "hello again\r\n");  // the ready line after the replug
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::OK) << r.str();
  EXPECT_EQ(r.RetData, Value(0.125));
  EXPECT_TRUE(logs.has("error|Comm|ComPort timeout for: " + kCmdLine));
  EXPECT_EQ(logs.count("info|Comm|closeComPortConn"), 1u);
  EXPECT_EQ(logs.count("info|Comm|ComPort disconnected, reconnecting"), 1u);
  EXPECT_EQ(logs.count("info|Comm|ComPort connected to " + pd.port()), 2u);
  EXPECT_EQ(pd.count(kCmdLine), 1u);  // the timed-out write never reached the device
  EXPECT_EQ(script->made, 2);
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(true));
}

// Closing twice succeeds both times and leaves the state at false, not nullopt. The next send
// reopens through the reboot wait, with five logged time-outs because no ready line comes. The
// reopened port gets the 0.25 s set earlier.
TEST_F(ComPortConnTest, ClosedThenSentReconnectsWithTheTimeoutThatWasSet) {
  open(0.25);
  EXPECT_TRUE(conn.closeConnection());
  EXPECT_TRUE(conn.closeConnection());
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(false));
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(logs.count("debug|Comm|Timedout, retry for reboot ready msg"), 5u);
  ASSERT_EQ(script->timeouts.size(), 2u);
  EXPECT_DOUBLE_EQ(script->timeouts[1], 0.25);  // the reconnect kept the caller's time-out
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(true));
}

// Once the simulator's side of the pair is closed, the send fails with "ComPort exception(...)
// for: " plus the command. At least one failed reconnect is logged, and the state ends at false.
TEST_F(ComPortConnTest, ClosedPeerIsReportedAsPortFailure) {
  open(0.2);
  pd.closePeer();
  RetType r = conn.sendCmd(kCmd, RspType::RSP_INT);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg().rfind("ComPort exception(", 0), 0u) << r.msg();
  EXPECT_NE(r.msg().find(") for: " + kCmd), std::string::npos);
  EXPECT_GE(logs.count("ComPort exception while connecting to " + pd.port()), 1u);
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(false));
}

// initConnection(true) waits for a ready line. Sent at 0.2 s, it arrives within the 0.5 s
// time-out, so at most one time-out is logged before it.
TEST_F(ComPortConnTest, RebootWaitsForTheReadyLine) {
  conn.setConnTimeout(0.5);
  pd.sendLater(0.2, "PD ready\r\n");
  EXPECT_TRUE(conn.initConnection(true));
  EXPECT_TRUE(logs.has("debug|Comm|Got reboot ready msg: PD ready"));
  EXPECT_TRUE(logs.has("info|Comm|ComPort connected to " + pd.port() + " with rebooting"));
  EXPECT_LE(logs.count("Timedout, retry for reboot ready msg"), 1u);
}

// With no ready line, five waits of 0.1 s pass and the port opens anyway. A later plain
// initConnection on the open connection creates a second port.
TEST_F(ComPortConnTest, RebootWithSilentDeviceStillOpens) {
  conn.setConnTimeout(0.1);
  EXPECT_TRUE(conn.initConnection(true));
  EXPECT_EQ(logs.count("debug|Comm|Timedout, retry for reboot ready msg"), 5u);
  EXPECT_TRUE(logs.has("ComPort connected to " + pd.port() + " with rebooting"));
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(true));
  // Opening an open connection again opens a fresh port.
  EXPECT_TRUE(conn.initConnection());
  EXPECT_EQ(script->made, 2);
  EXPECT_EQ(conn.sendCmd(kCmd, RspType::RSP_INT).RetData, Value(0.125));
}

// A refused first open returns false and leaves the state at nullopt, so sends report
// ERROR_COMM_NOT_INIT. After a successful open, a refused reopen returns false but the state stays
// true.
TEST_F(ComPortConnTest, FailedOpensKeepTheFlag) {
  script->openErrno[pd.port()] = EACCES;
  EXPECT_FALSE(conn.initConnection());
  EXPECT_TRUE(logs.has("error|Comm|ComPort exception while connecting to " + pd.port() + ": [Errno 13]"));
  EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
  EXPECT_EQ(conn.sendCmd(kCmd, RspType::RSP_INT).RetCode, RetCode::ERROR_COMM_NOT_INIT);

  script->openErrno.clear();
  open();
  script->openErrno[pd.port()] = EACCES;
  EXPECT_FALSE(conn.initConnection());
  EXPECT_EQ(conn.getConnAvailable(), std::optional<bool>(true));
}

// A positive value is kept, while both 0.0 and nullopt give a read time-out of 1.0. The last case
// shows that 0.2 replaces the 1.0.
TEST(ComPortConn, TimeoutSettings) {
  struct Case {
    std::optional<double> set;
    double want;
  };
  ComPortConn conn("/dev/unused");
  for (Case c : {Case{2.5, 2.5}, Case{0.0, 1.0}, Case{std::nullopt, 1.0}, Case{0.2, 0.2}}) {
    conn.setConnTimeout(c.set);
    EXPECT_DOUBLE_EQ(conn.readTimeout(), c.want);
  }
}

// A real serial port on a path with no device fails to open, logs the error and leaves the state
// at nullopt.
TEST(ComPortConn, PortThatDoesNotExistFailsToOpen) {
  LogCapture logs;
  ComPortConn conn("/dev/no-such-port-here");
  EXPECT_FALSE(conn.initConnection());
  EXPECT_TRUE(logs.has("error|Comm|ComPort exception while connecting to /dev/no-such-port-here: "));
  EXPECT_EQ(conn.getConnAvailable(), std::nullopt);
}
