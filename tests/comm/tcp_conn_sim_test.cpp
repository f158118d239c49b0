// The TCP connection against a simulated device on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "comm/tcp_conn.hpp"
#include "core/logging.hpp"
#include "sim/peers/tcp_sim.hpp"

using namespace plvcore;
using plvcore::testing::Bytes;
using plvcore::testing::CommandTable;
using plvcore::testing::TcpFault;
using plvcore::testing::TcpSim;

namespace {

constexpr const char* kIP = "127.0.30.1";

// Builds the reply table that the fixture's peer and the per-case peers answer from. Each entry
// ties a command name to trimmed text, raw bytes, a refusal, no reply at all, or a handler that
// writes to the link itself.
CommandTable deviceTable() {
  CommandTable t;
  // The raw entries show how the client reads bytes. Integers are big-endian: {0x01,0x00} gives
  // 256, and {0x00,0x00,0x12,0x34,0x56} gives 0x123456. The text "0" is the nonzero byte 0x30, so
  // it reads as true. BAD_PADDED ends in 0xFF and is refused like BAD. NOT_REFUSED starts with
  // 0xFF and reads as 0xFF00.
  t.text("QUERY_SN", "  VAQ-0001\r\n")
      .text("QUERY_FW_VER", "1.2.3\r\n")
      .raw("INT_ZERO", {0x00})
      .raw("INT_256", {0x01, 0x00})
      .raw("INT_BIG", {0x00, 0x00, 0x12, 0x34, 0x56})
      .raw("BOOL_ZERO", {0x00})
      .raw("BOOL_TEXT0", plvcore::testing::textBytes("0"))
      .refuse("BAD")
      .raw("BAD_PADDED", {0x00, 0xFF})
      .raw("NOT_REFUSED", {0xFF, 0x00})
      .text("OK_TEXT", "OK\r\n")
      .none("REBOOT")
      .handler("CRLF3", [](plvcore::testing::CmdContext& c) -> std::optional<Bytes> {
        // Sends three bare line ends 40 ms apart and no reply of its own. With a 0.05 s wait, the
        // client meets three empty lines and then nothing more.
        for (int i = 0; i < 3; ++i) {
          c.send(plvcore::testing::textBytes("\r\n"));
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return std::nullopt;
      })
      .handler("CRLF_THEN_TEXT", [](plvcore::testing::CmdContext& c) -> std::optional<Bytes> {
        // The first read sees only an empty line. The client must read again to reach "LATE",
        // which comes 40 ms later.
        c.send(plvcore::testing::textBytes("\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return plvcore::testing::textBytes("LATE\r\n");
      });
  return t;
}

// Each test gets its own simulated device on kIP and a capture sink. The sink records log lines as
// "level|logger|message", which the assertions search for.
class TcpConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The traffic, time-out and closing lines checked below are logged at debug level, so they
    // would be missing at a higher level.
    setLogLevel(spdlog::level::debug);
    capture = makeCaptureSink();
  }
  // The sink is shared, so it is detached here; otherwise it would go on recording lines from
  // later tests.
  void TearDown() override { removeSharedSink(capture->sink()); }

  // Opens a connection to the fixture's device and expects the open to succeed. A time-out of zero
  // or less keeps the default (3.0 sec, see the logging test). A positive one is applied only
  // after opening, because setConnTimeout throws on a connection that was never opened.
  std::unique_ptr<TCPConn> openConn(double timeout = 0) {
    auto c = std::make_unique<TCPConn>(kIP, sim.port());
    EXPECT_TRUE(c->initConnection());
    if (timeout > 0) c->setConnTimeout(timeout);
    return c;
  }

  TcpSim sim{deviceTable(), kIP};
  std::shared_ptr<CaptureSink> capture;
};

// A connection that was never opened reports ERROR_COMM_NOT_INIT from sendCmd, the raw send and
// the raw receive. The two send paths use different messages. Closing it is a logged no-op that
// still returns true, and the device never sees a link.
TEST_F(TcpConnTest, NeverOpenedConnectionRefusesEverythingAndSendsNothing) {
  TCPConn c(kIP, sim.port());
  EXPECT_FALSE(c.getConnAvailable().has_value());

  RetType r = c.sendCmd(Value("QUERY_SN"), RspType::RSP_STRING);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_COMM_NOT_INIT);
  EXPECT_EQ(r.msg(), "TCP connection not init, please init network first");
  // The raw send returns an empty optional on success (see the raw receive test) and a record only
  // on failure, so has_value means it failed.
  auto p = c.pureSendTcpCmd("QUERY_SN");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->RetCode, RetCode::ERROR_COMM_NOT_INIT);
  EXPECT_EQ(p->msg(), "TCP connection not ready, please check network status");
  EXPECT_EQ(c.pureRecvTcp().RetCode, RetCode::ERROR_COMM_NOT_INIT);

  EXPECT_TRUE(c.closeConnection());
  EXPECT_TRUE(capture->contains("debug|Comm|Socket not init, skip closing"));
  EXPECT_FALSE(c.readiness().has_value());
  // The time-out cannot be set before a socket exists; it throws instead of being stored.
  EXPECT_THROW(c.setConnTimeout(1.0), RuntimeError);
  EXPECT_EQ(sim.accepted(), 0);
  EXPECT_EQ(sim.commandCount(), 0u);
}

TEST_F(TcpConnTest, RepliesAreDecodedByReplyType) {
  struct Case {
    const char* cmd;
    RspType rsp;
    Value expected;
  };
  // Text replies lose their surrounding spaces and CRLF, so "  VAQ-0001\r\n" becomes "VAQ-0001".
  // CRLF_THEN_TEXT needs a second read to get past its empty first line.
  const std::vector<Case> cases = {
      {"QUERY_SN", RspType::RSP_STRING, Value("VAQ-0001")},
      {"INT_ZERO", RspType::RSP_INT, Value(0)},
      {"INT_256", RspType::RSP_INT, Value(256)},
      {"INT_BIG", RspType::RSP_INT, Value(0x123456)},
      {"NOT_REFUSED", RspType::RSP_INT, Value(0xFF00)},
      {"BOOL_ZERO", RspType::RSP_BOOL, Value(false)},
      {"BOOL_TEXT0", RspType::RSP_BOOL, Value(true)},
      {"CRLF_THEN_TEXT", RspType::RSP_STRING, Value("LATE")},
  };
  // All cases share one link, so each reply must be read whole; otherwise the next case would see
  // bytes left over from it.
  auto c = openConn();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    RetType r = c->sendCmd(Value(k.cmd), k.rsp);
    EXPECT_EQ(r.RetCode, RetCode::OK) << r.str();
    EXPECT_FALSE(r.RetMsg.has_value());
    EXPECT_EQ(r.RetData, k.expected) << r.RetData.repr();
  }
  // RSP_LIST sends bytes unchanged and decodes the reply as text.
  RetType r = c->sendCmd(Value(Bytes{'O', 'K', '_', 'T', 'E', 'X', 'T'}), RspType::RSP_LIST);
  EXPECT_EQ(r.RetData, Value("OK"));
  EXPECT_EQ(sim.commands().back(), "OK_TEXT");
  // A command without reply reads nothing (sent last: the device would see
  // a command sent right after it in the same chunk).
  EXPECT_EQ(c->sendCmd(Value("REBOOT"), RspType::RSP_NONE), RetType());
  // The eight cases plus OK_TEXT and REBOOT make ten. Because REBOOT's call returns without
  // reading, the test waits for the device to have seen it.
  EXPECT_TRUE(sim.waitCommands(cases.size() + 2));
  EXPECT_EQ(sim.accepted(), 1);
}

TEST_F(TcpConnTest, RefusalIsReportedForEveryReadingReplyType) {
  auto c = openConn();
  // Two commands times three reply types gives six sends. The trailing "\r\n" on the command is
  // not part of the name shown in the message.
  for (const char* cmd : {"BAD", "BAD_PADDED"}) {
    for (RspType rsp : {RspType::RSP_STRING, RspType::RSP_INT, RspType::RSP_BOOL}) {
      SCOPED_TRACE(std::string(cmd) + " " + name(rsp));
      RetType r = c->sendCmd(Value(std::string(cmd) + "\r\n"), rsp);
      EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
      EXPECT_EQ(r.msg(), "Wrong response(0xFF), please check cmd:" + std::string(cmd) + " is valid or not");
      EXPECT_TRUE(r.RetData.isNone());
    }
  }
  // The refusal is the device's answer, not a link failure: one try each.
  EXPECT_EQ(sim.commandCount(), 6u);
  // All six refusals arrived on the first link; none of them caused a reopen.
  EXPECT_EQ(sim.accepted(), 1);
}

// The SEND line shows the command with its trailing space and CRLF removed, inside double quotes.
// The RECV line shows the raw reply bytes with escapes. A false fourth argument turns both [CMD]
// lines off.
TEST_F(TcpConnTest, TrafficIsLoggedInTheFixedFormat) {
  auto c = openConn();
  ASSERT_TRUE(c->sendCmd(Value("QUERY_FW_VER \r\n"), RspType::RSP_STRING).ok());
  EXPECT_TRUE(capture->contains("debug|Comm|[CMD][SEND] \"QUERY_FW_VER\""));
  EXPECT_TRUE(capture->contains("debug|Comm|[CMD][RECV] b'1.2.3\\r\\n'"));
  capture->clear();
  ASSERT_TRUE(c->sendCmd(Value("QUERY_FW_VER"), RspType::RSP_STRING, 0.01, false).ok());
  EXPECT_FALSE(capture->contains("[CMD]"));
}

// The first connect attempt is numbered 0 in the log. A successful open makes readiness true; a
// never-opened connection has no value (see the first test).
TEST_F(TcpConnTest, OpeningLogsAttemptNumberAndKeepAlive) {
  auto c = openConn();
  EXPECT_TRUE(capture->contains("info|Comm|0) TCP connected to " + std::string(kIP) + ":" + std::to_string(sim.port())));
  EXPECT_TRUE(capture->contains("info|Comm|Enable keepalive"));
  EXPECT_TRUE(capture->contains("debug|Comm|[Linux] Setting TCP keepalive: idle=10s, interval=5s"));
  EXPECT_TRUE(capture->contains("debug|Comm|Setting timeout to 3.0 sec"));
  EXPECT_EQ(c->readiness(), std::optional<bool>(true));
}

// Reads the options back from the socket itself rather than trusting the log. The expected values
// are no-delay on, keepalive on with idle 10 s, interval 5 s and count 4, and a 3 s receive
// time-out.
TEST_F(TcpConnTest, OpenedSocketCarriesNoDelayTimeOutAndKeepAlive) {
  auto c = openConn();
  const int fd = c->socketFd();
  ASSERT_GE(fd, 0);
  auto opt = [fd](int level, int optname) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, optname, &v, &len), 0);
    return v;
  };
  EXPECT_NE(opt(IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(opt(SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPCNT), 4);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 3);
  // setConnTimeout also sets the send direction, so SO_SNDTIMEO is read here. len still equals
  // sizeof tv from the previous call.
  c->setConnTimeout(0.25);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
  // The kernel keeps the time-out in scheduler ticks.
  EXPECT_NEAR(static_cast<double>(tv.tv_sec * 1000000 + tv.tv_usec), 250000.0, 10000.0);
}

// Each empty line is logged as a retry, three in all. After that the call succeeds with empty text
// instead of failing with a time-out.
TEST_F(TcpConnTest, EmptyTextRepliesAreReadThreeTimesThenGiveEmptyText) {
  auto c = openConn();
  RetType r = c->sendCmd(Value("CRLF3"), RspType::RSP_STRING, 0.05);
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetData, Value(""));
  EXPECT_EQ(capture->count("retry due to zero size of recv_data: b'\\r\\n'"), 3u);
}

// A list is sent one command at a time and stops at the first failed reply, so QUERY_SN after BAD
// never reaches the device. A batch that succeeds returns the last command's data, and an empty
// list succeeds.
TEST_F(TcpConnTest, BatchStopsAtTheFirstFailure) {
  auto c = openConn();
  RetType r = c->sendCmd(Value::list({Value("OK_TEXT"), Value("BAD"), Value("QUERY_SN")}), RspType::RSP_STRING);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(sim.commands(), (std::vector<std::string>{"OK_TEXT", "BAD"}));
  EXPECT_TRUE(capture->contains("error|Comm|[BatchCmd]: Wrong response(0xFF)"));

  RetType ok = c->sendCmd(Value::list({Value("OK_TEXT"), Value("QUERY_SN")}), RspType::RSP_STRING);
  EXPECT_EQ(ok.RetData, Value("VAQ-0001"));
  EXPECT_TRUE(c->sendCmd(Value(List{}), RspType::RSP_STRING).ok());
}

// Each time-out takes 0.2 s. The Silent device takes commands but never answers. The test expects
// three sends on three links: the first link plus two reopens, with the third time-out ending the
// call without another reopen.
TEST_F(TcpConnTest, SilentDeviceTimesOutThreeTimesReopeningBetween) {
  auto c = openConn(0.2);
  sim.setFault(TcpFault::Silent);
  RetType r = c->sendCmd(Value("QUERY_SN"), RspType::RSP_STRING);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD_TIMEOUT);
  EXPECT_EQ(r.msg(), "TCP cmd exception: timed out");
  EXPECT_EQ(sim.commandCount(), 3u);
  EXPECT_EQ(sim.accepted(), 3);
  EXPECT_EQ(capture->count("timed out, trying to disconnect then reconnnect"), 3u);
  EXPECT_EQ(capture->count("Socket disconnected, reconnecting"), 2u);
  // The stored time-out survived the reopens, and the link works again.
  EXPECT_EQ(c->storedTimeout(), 0.2);
  // Once the fault is cleared, the same connection answers normally.
  sim.clearFault();
  EXPECT_EQ(c->sendCmd(Value("QUERY_SN"), RspType::RSP_STRING).RetData, Value("VAQ-0001"));
}

TEST_F(TcpConnTest, LinkFaultsEndInTheRightRecord) {
  struct Case {
    const char* label;
    TcpFault fault;
    const char* cmd;
    RspType rsp;
    RetCode code;
    Value data;
    std::size_t commands;  // that reached the device, retries included
    int links;             // connections accepted
  };
  const Case cases[] = {
      // A link closed mid-command is reopened and the command sent again;
      // the end of the stream is never read as an empty or zero reply.
      {"closed, text", TcpFault::CloseMidCommand, "QUERY_SN", RspType::RSP_STRING, RetCode::OK, Value("VAQ-0001"), 2, 2},
      {"closed, int", TcpFault::CloseMidCommand, "INT_256", RspType::RSP_INT, RetCode::OK, Value(256), 2, 2},
      {"closed, bool", TcpFault::CloseMidCommand, "BOOL_TEXT0", RspType::RSP_BOOL, RetCode::OK, Value(true), 2, 2},
      // Bytes that are not text fail the command at once, without a retry.
      {"garbled", TcpFault::Garbled, "QUERY_SN", RspType::RSP_STRING, RetCode::ERROR_SEND_CMD, Value(), 1, 1},
  };
  // Each case builds its own device, so its command and link counts start from zero. With a fault
  // count of 1, the counts show that only the first command meets the fault.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    TcpSim dev(deviceTable(), kIP);
    TCPConn c(kIP, dev.port());
    ASSERT_TRUE(c.initConnection());
    dev.setFault(k.fault, 1);
    RetType r = c.sendCmd(Value(k.cmd), k.rsp);
    EXPECT_EQ(r.RetCode, k.code) << r.str();
    EXPECT_EQ(r.RetData, k.data) << r.RetData.repr();
    EXPECT_EQ(dev.commandCount(), k.commands);
    EXPECT_EQ(dev.accepted(), k.links);
  }
  // The garbled case logs the failing command's name in its error line.
  EXPECT_TRUE(capture->contains("error|Comm|TCP cmd exception: QUERY_SN"));
}

TEST_F(TcpConnTest, LeftoverBytesAreNeverTakenForTheNextReply) {
  auto c = openConn();
  // A reply in two pieces: one read takes the first piece only.
  sim.splitDelay = std::chrono::milliseconds(30);
  // With the reply split and a 30 ms gap, one read returns only the first piece, so the first
  // result is not the full serial. The 300 ms sleep lets the rest arrive before the next command
  // is sent.
  sim.setFault(TcpFault::Split, 1);
  RetType first = c->sendCmd(Value("QUERY_SN"), RspType::RSP_STRING);
  EXPECT_TRUE(first.ok());
  EXPECT_NE(first.RetData, Value("VAQ-0001"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c->sendCmd(Value("QUERY_FW_VER"), RspType::RSP_STRING).RetData, Value("1.2.3"));

  // Extra bytes after a reply.
  sim.setFault(TcpFault::ExtraBytes, 1);
  // The extra bytes after this reply ("STALE", per the log check below) are still in the buffer
  // when INT_ZERO is sent.
  EXPECT_EQ(c->sendCmd(Value("INT_256"), RspType::RSP_INT).RetData, Value(256));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c->sendCmd(Value("INT_ZERO"), RspType::RSP_INT).RetData, Value(0));

  // An answer to a command sent without reading.
  EXPECT_TRUE(c->sendCmd(Value("OK_TEXT"), RspType::RSP_NONE).ok());
  // RSP_NONE does not read, so the "OK\r\n" answer waits in the buffer until the next command.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c->sendCmd(Value("QUERY_FW_VER"), RspType::RSP_STRING).RetData, Value("1.2.3"));

  // There are three discards: the split remainder, the STALE bytes and the unread OK reply. All of
  // them happen on the first link.
  EXPECT_EQ(capture->count("debug|Comm|Discarding stale bytes"), 3u);
  EXPECT_TRUE(capture->contains("Discarding stale bytes before \"INT_ZERO\": b'STALE'"));
  EXPECT_EQ(sim.accepted(), 1);
}

// After closing, readiness is false rather than empty, and a second close still returns true. Only
// sendCmd reopens the link, and it reapplies the stored 0.5 s time-out.
TEST_F(TcpConnTest, ClosedLinkIsReopenedByTheNextCommandOnly) {
  auto c = openConn(0.5);
  EXPECT_TRUE(c->closeConnection());
  EXPECT_EQ(c->readiness(), std::optional<bool>(false));
  EXPECT_TRUE(capture->contains("debug|Comm|Closed socket"));
  EXPECT_TRUE(c->closeConnection());  // closing twice changes nothing

  // The raw operations do not reopen.
  EXPECT_EQ(c->pureSendTcpCmd("QUERY_SN")->RetCode, RetCode::ERROR_COMM_NOT_INIT);
  EXPECT_EQ(c->pureRecvTcp().RetCode, RetCode::ERROR_COMM_NOT_INIT);
  // The simulator counts a link when its accepting thread gets to it, which
  // may be after the client's connect returned.
  for (int i = 0; i < 200 && sim.accepted() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sim.accepted(), 1);

  capture->clear();
  EXPECT_EQ(c->sendCmd(Value("QUERY_SN"), RspType::RSP_STRING).RetData, Value("VAQ-0001"));
  EXPECT_TRUE(capture->contains("info|Comm|Socket disconnected, reconnecting"));
  EXPECT_TRUE(capture->contains("debug|Comm|Setting timeout to 0.5 sec"));
  EXPECT_EQ(sim.accepted(), 2);
  EXPECT_EQ(c->readiness(), std::optional<bool>(true));
}

// The 100 ms pause lets the device's close reach the client before the next command. The command
// then reopens and is answered on a second link.
TEST_F(TcpConnTest, LinkDroppedByTheDeviceWhileIdleIsReopened) {
  auto c = openConn();
  sim.dropClients();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c->sendCmd(Value("INT_256"), RspType::RSP_INT).RetData, Value(256));
  EXPECT_EQ(sim.accepted(), 2);
}

TEST_F(TcpConnTest, DeviceGoneEndsTheCommandAfterThreePasses) {
  // The connection is declared outside the block so it outlives the device, which stops listening
  // when the block ends. The command then finds nothing to reconnect to.
  auto c = std::make_unique<TCPConn>(kIP, 0);
  {
    TcpSim gone(deviceTable(), kIP);
    c = std::make_unique<TCPConn>(kIP, gone.port());
    ASSERT_TRUE(c->initConnection());
    gone.dropClients();
  }
  RetType r = c->sendCmd(Value("QUERY_SN"), RspType::RSP_STRING);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD_TIMEOUT);
  EXPECT_EQ(r.msg().rfind("TCP cmd exception: ", 0), 0u) << r.msg();
  // One link failure, then reopen attempts (three connects each) that fail.
  EXPECT_EQ(capture->count("TCP exception while connecting to"), 6u);
}

// The port belongs to a device already destroyed, so every connect fails. The default open tries
// three times and leaves readiness empty. retry = 1 makes a single attempt.
TEST_F(TcpConnTest, FailedOpenKeepsTheFlagAndCountsAttempts) {
  int port;
  {
    TcpSim closed(deviceTable(), kIP);
    port = closed.port();
  }
  TCPConn c(kIP, port);
  EXPECT_FALSE(c.initConnection());
  EXPECT_FALSE(c.readiness().has_value());
  EXPECT_EQ(capture->count("error|Comm|TCP exception while connecting to " + std::string(kIP) + ":" + std::to_string(port)),
            3u);
  capture->clear();
  ConnInitOptions once;
  once.retry = 1;
  EXPECT_FALSE(c.initConnectionWith(once));
  EXPECT_EQ(capture->count("TCP exception while connecting to"), 1u);
}

TEST_F(TcpConnTest, RefusedOpenLogsItsTraceWithReadableFrames) {
  int port;
  {
    TcpSim closed(deviceTable(), kIP);
    port = closed.port();
  }
  TCPConn c(kIP, port);
  ConnInitOptions once;
  once.retry = 1;
  // A single attempt gives exactly one error line. That line holds the error text, a trace header
  // and the frames, separated by line feeds.
  ASSERT_FALSE(c.initConnectionWith(once));
  std::vector<std::string> logged;
  for (const auto& l : capture->lines())
    if (l.rfind("error|Comm|TCP exception while connecting to", 0) == 0) logged.push_back(l);
  ASSERT_EQ(logged.size(), 1u);
  const std::string& line = logged[0];
  EXPECT_NE(line.find("\nOSError: [Errno 111] Connection refused\nTraceback (most recent call first):\n"),
            std::string::npos)
      << line;
  // Frames name the C++ functions as written, never by their mangled symbols.
  EXPECT_NE(line.find("(plvcore::TCPConn::initConnection(int)+0x"), std::string::npos) << line;
  EXPECT_EQ(line.find("(_Z"), std::string::npos) << line;
}

// Calling setConnTimeout with no argument or with 0 reapplies the stored 0.1, so three lines show
// 0.1. The log prints at least one decimal, as in "10.0". A negative value throws ValueError and
// leaves the stored 10 unchanged.
TEST_F(TcpConnTest, TimeOutSettingIsStoredAndReapplied) {
  auto c = openConn();
  capture->clear();
  c->setConnTimeout(0.1);
  c->setConnTimeout();
  c->setConnTimeout(0);
  EXPECT_EQ(capture->count("debug|Comm|Setting timeout to 0.1 sec"), 3u);
  EXPECT_EQ(c->storedTimeout(), 0.1);
  c->setConnTimeout(10);
  EXPECT_TRUE(capture->contains("debug|Comm|Setting timeout to 10.0 sec"));
  EXPECT_THROW(c->setConnTimeout(-1), ValueError);
  EXPECT_EQ(c->storedTimeout(), 10.0);
  // A time-out of any finite length is taken (capped inside the socket
  // option), and the link goes on working with it.
  for (double huge : {1e30, 1.7976931348623157e308}) {
    // The second value is the largest finite double. The stored value is kept exactly, and
    // commands still get answers.
    c->setConnTimeout(huge);
    EXPECT_EQ(c->storedTimeout(), huge);
    EXPECT_TRUE(c->sendCmd(Value("QUERY_FW_VER"), RspType::RSP_STRING).ok());
  }
}

// Availability is checked against the system's connection table. A second connection written with
// zero-padded octets resolves to the same address. Once the device drops the link, the check fails
// and logs the remote. A command reopens the link and restores availability; a connection that was
// never opened gives no value.
TEST_F(TcpConnTest, AvailabilityFollowsTheConnectionTable) {
  auto c = openConn();
  EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));

  // The same device written with leading zeros is the same address.
  TCPConn padded("127.000.030.001", sim.port());
  ASSERT_TRUE(padded.initConnection());
  EXPECT_EQ(padded.getConnAvailable(), std::optional<bool>(true));

  sim.dropClients();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(false));
  EXPECT_TRUE(capture->contains("error|Comm|Remote connection(" + std::string(kIP) + ":" + std::to_string(sim.port()) +
                                ") not found"));
  EXPECT_EQ(c->sendCmd(Value("QUERY_SN"), RspType::RSP_STRING).RetData, Value("VAQ-0001"));
  EXPECT_EQ(c->getConnAvailable(), std::optional<bool>(true));

  TCPConn never(kIP, sim.port());
  EXPECT_FALSE(never.getConnAvailable().has_value());
}

TEST_F(TcpConnTest, RawReceiveDecodesEscapesAndReportsTheEnd) {
  TcpSim logDev(
      CommandTable().text("LOG?", "line\\n1 \\x41\\u00e9 \\N{GREEK SMALL LETTER ALPHA} caf\xe9 \\udc80"), kIP);
  TCPConn c(kIP, logDev.port());
  ASSERT_TRUE(c.initConnection());
  // A short time-out keeps the second, empty read brief.
  c.setConnTimeout(0.1);
  EXPECT_FALSE(c.pureSendTcpCmd("LOG?").has_value());
  // The raw receive decodes the reply's escapes and Latin-1 bytes to UTF-8, giving the text
  // expected on the next line.
  RetType r = c.pureRecvTcp();
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_EQ(r.RetData, Value("line\n1 A\xC3\xA9 \xCE\xB1 caf\xC3\xA9 \xEF\xBF\xBD"));
  RetType t = c.pureRecvTcp();
  EXPECT_EQ(t.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(t.msg(), "TCP recv timeout");
  EXPECT_TRUE(capture->contains("info|Comm|TCP recv timeout"));

  // The device closing the link ends a read loop instead of feeding it
  // empty successes.
  logDev.dropClients();
  // After the device closes the link, the read fails and readiness turns false, so a loop of reads
  // ends here.
  RetType end = c.pureRecvTcp();
  EXPECT_EQ(end.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(c.readiness(), std::optional<bool>(false));
}

TEST_F(TcpConnTest, CommandOfTheWrongKindFailsWithoutSending) {
  auto c = openConn();
  // RSP_LIST takes bytes, so a string command is rejected. An integer command is rejected as well,
  // and nothing reaches the device.
  RetType r = c->sendCmd(Value("QUERY_SN"), RspType::RSP_LIST);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(r.msg(), "TCP cmd exception: QUERY_SN");
  EXPECT_EQ(c->sendCmd(Value(5), RspType::RSP_INT).RetCode, RetCode::ERROR_SEND_CMD);
  EXPECT_EQ(sim.commandCount(), 0u);
}

// A handler that throws (a field it did not check) must not end the peer's
// thread, and with it the test process: the command gets the table's answer
// to a command it cannot read, and the peer goes on answering.
TEST_F(TcpConnTest, HandlerThatThrowsGetsTheTablesRefusalAndThePeerAnswersOn) {
  // For "99999999999999999999", std::stoi throws std::out_of_range because the number exceeds int.
  // For "7" it returns 7, which is sent as integer bytes.
  auto throwing = [](plvcore::testing::CmdContext& ctx) -> std::optional<Bytes> {
    return plvcore::testing::intBytes(static_cast<std::uint64_t>(std::stoi(ctx.argument)));
  };
  struct Case {
    const char* label;
    CommandTable table;
    RetType refused;
  };
  // Without an unknown-command handler, the throwing command gets the 0xFF refusal; with one, it
  // gets "ERR". In both cases the next two commands are answered on the same single link.
  Case cases[] = {
      {"no answer of its own: 0xFF", deviceTable().prefix("SET_N", throwing),
       RetType(RetCode::ERROR_SEND_CMD, "Wrong response(0xFF), please check cmd:SET_N 99999999999999999999 is valid or not")},
      {"the table's answer to an unknown command",
       deviceTable().prefix("SET_N", throwing).unknown([](plvcore::testing::CmdContext&) -> std::optional<Bytes> {
         return plvcore::testing::textBytes("ERR\r\n");
       }),
       RetType::withData(Value("ERR"))},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.label);
    // The table is moved into the device, which is why the cases array is not const.
    TcpSim dev(std::move(k.table), kIP);
    TCPConn c(kIP, dev.port());
    ASSERT_TRUE(c.initConnection());
    EXPECT_EQ(c.sendCmd(Value("SET_N 99999999999999999999"), RspType::RSP_STRING), k.refused);
    EXPECT_EQ(c.sendCmd(Value("SET_N 7"), RspType::RSP_INT), RetType::withData(Value(7)));
    EXPECT_EQ(c.sendCmd(Value("QUERY_SN"), RspType::RSP_STRING), RetType::withData(Value("VAQ-0001")));
    EXPECT_EQ(dev.accepted(), 1);
  }
}

TEST_F(TcpConnTest, ReplyTableTextFormat) {
  // Each line maps a command pattern to a reply kind and value, and "#" starts a comment. The
  // cases show that a more specific pattern refuses SET_FREQ 99000 while SET_FREQ 28000 gets 0.
  TcpSim dev(CommandTable::fromText(R"(
# a device's replies
QUERY_SN        => text  AB-12\r\n
QUERY_MODE      => int   2
QUERY_FREQ      => int4  28000
QUERY_ON        => bool  1
QUERY_RAW       => hex   00ff
SET_FREQ *      => int   0
SET_FREQ 99 *   => refuse
REBOOT          => none
)"),
             kIP);
  TCPConn c(kIP, dev.port());
  ASSERT_TRUE(c.initConnection());
  struct Case {
    const char* cmd;
    RspType rsp;
    RetType expected;
  };
  // QUERY_RAW's hex 00ff ends in 0xFF and is refused like BAD_PADDED. UNKNOWN has no entry and is
  // refused as well.
  const Case cases[] = {
      {"QUERY_SN\r\n", RspType::RSP_STRING, RetType::withData(Value("AB-12"))},
      {"QUERY_MODE", RspType::RSP_INT, RetType::withData(Value(2))},
      {"QUERY_FREQ", RspType::RSP_INT, RetType::withData(Value(28000))},
      {"QUERY_ON", RspType::RSP_BOOL, RetType::withData(Value(true))},
      {"SET_FREQ 28000", RspType::RSP_INT, RetType::withData(Value(0))},
      {"UNKNOWN", RspType::RSP_INT, RetType(RetCode::ERROR_SEND_CMD, "Wrong response(0xFF), please check cmd:UNKNOWN is valid or not")},
      {"QUERY_RAW", RspType::RSP_INT, RetType(RetCode::ERROR_SEND_CMD, "Wrong response(0xFF), please check cmd:QUERY_RAW is valid or not")},
      {"SET_FREQ 99000", RspType::RSP_INT, RetType(RetCode::ERROR_SEND_CMD, "Wrong response(0xFF), please check cmd:SET_FREQ 99000 is valid or not")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cmd);
    EXPECT_EQ(c.sendCmd(Value(k.cmd), k.rsp), k.expected);
  }
  // A line with no arrow, a bad number, an unknown kind, odd-length hex, an unknown width or an
  // empty name makes fromText throw invalid_argument.
  for (const char* bad : {"NO_ARROW", "X => int4 abc", "X => colour red", "X => hex 0", "X => int9 1", " => int 1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CommandTable::fromText(bad), std::invalid_argument);
  }
}

}  // namespace

namespace {

// A peer that, on the first link it accepts, sends unasked bytes as fast as
// it can (up to `perLink`) and never answers: a broken device flooding the
// line. A later link behaves: it answers the first command with "SN-42".
// (Flooding every link would make the test depend on how much of the flood
// has arrived when the client drains a freshly opened link.)
class Flooder {
 public:
  // Binds the given address with port 0, since the address struct is zeroed, so the kernel picks
  // the port. getsockname then reads that port back.
  Flooder(const char* ip, std::size_t perLink) : perLink_(perLink) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The accept loop ends only when accept fails, which happens after the destructor shuts down
    // the listening socket.
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Only the first accepted link floods; accepted_ also counts the links for the test.
        const bool flood = ++accepted_ == 1;
        workers_.emplace_back([this, c, flood] {
          if (!flood) {
            char b[256];
            // A well-behaved link reads one chunk and answers with the 7 bytes "SN-42\r\n".
            // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE.
            if (::recv(c, b, sizeof b, 0) > 0) ::send(c, "SN-42\r\n", 7, MSG_NOSIGNAL);
          }
          // Sends 64 KiB blocks of 'J' until perLink_ bytes have gone out, a send fails, or stop
          // is set.
          std::vector<char> junk(64 * 1024, 'J');
          std::size_t sent = 0;
          while (flood && !stop_ && sent < perLink_) {
            ssize_t k = ::send(c, junk.data(), junk.size(), MSG_NOSIGNAL);
            if (k <= 0) break;
            sent += static_cast<std::size_t>(k);
          }
          // Keeps the link open, reading and discarding, until the client closes it or stop is
          // set.
          while (!stop_) {
            char b[256];
            if (::recv(c, b, sizeof b, 0) <= 0) break;
          }
          ::close(c);
        });
      }
    });
  }
  // Sets the stop flag and shuts down the listening socket, which makes accept fail and ends the
  // accept loop.
  ~Flooder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // Workers are joined only after the accept thread, so no thread is added to workers_ while the
    // loop runs.
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::size_t perLink_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

TEST(TcpConnHostilePeer, FloodOfUnaskedBytesIsALinkFaultNotABacklog) {
  setLogLevel(spdlog::level::debug);
  auto capture = makeCaptureSink();
  // The first link offers 32 MiB (32 << 20), far more than the socket buffers hold. The 200 ms
  // pause lets them fill before the command.
  Flooder peer("127.0.30.7", std::size_t{32} << 20);
  TCPConn c("127.0.30.7", peer.port());
  ASSERT_TRUE(c.initConnection());
  c.setConnTimeout(0.3);
  // Let the flood fill the socket buffers before the command.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RetType r = c.sendCmd(Value("QUERY_SN"), RspType::RSP_STRING);
  // The flooded link was dropped after a bounded drain, and the command went
  // out again on a fresh link, which answered it.
  EXPECT_EQ(r.RetCode, RetCode::OK) << r.str();
  EXPECT_EQ(r.RetData, Value("SN-42"));
  // Two links are expected: the flooded one, dropped after a bounded drain, and the fresh one that
  // answered.
  EXPECT_EQ(peer.accepted(), 2);
  EXPECT_TRUE(capture->contains("stale bytes"));
  // The log line shows a short prefix, not the flood.
  for (const auto& line : capture->lines()) {
    if (line.find("Discarding stale bytes") != std::string::npos) {
      EXPECT_LT(line.size(), 2048u);
    }
  }
  // The discard line reports the drained count, 65536 bytes, rather than the data itself.
  EXPECT_TRUE(capture->contains("(65536 bytes)"));
  // This test has no fixture, so it detaches its own sink before returning.
  removeSharedSink(capture->sink());
}

}  // namespace
