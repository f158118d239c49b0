// Device log export against the simulated box: file name and bytes, the
// end of the dump, its bounds and the connection's time-out afterwards.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <filesystem>

#include "vexa/vexa_fixture.hpp"

using namespace plvcore;
using namespace plvcore::testing;
namespace fs = std::filesystem;

namespace {

// The export writes these around the dump bytes. The header ends in "\r\n", the footer starts with
// "\n".
const std::string kHeader = "export started.\n---------------------------\r\n";
const std::string kFooter = "\n---------------------------\nexport completed.\n";

// Injected as the device clock so the file name stamp is fixed; tm_year counts from 1900 and
// tm_mon from 0. The fields match the stamp in logFile.
std::tm fixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  return t;
}

// Reads SO_RCVTIMEO from the socket itself, so the test sees the timeout the OS applies, not only
// the stored one. It returns -1 if getsockopt fails. Seconds and microseconds combine as 2 s +
// 500000 µs = 2.5.
double socketTimeout(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

class VexaDevLog : public VexaTest {
 protected:
  std::shared_ptr<TestLite> dev(const std::string& sn = "D1") {
    auto d = make<TestLite>(sn);
    d->localTime = fixedTime;
    return d;
  }
  // A reference dynamic_cast throws std::bad_cast if the device's connection is not a TCPConn.
  TCPConn& tcp(TestLite& d) { return dynamic_cast<TCPConn&>(*d.connection); }
  fs::path logFile(const fs::path& folder, const std::string& sn = "D1") const {
    return folder / ("DevLog_" + sn + "_20260105-070809.log");
  }
  // Queues the simulator's reply to the next DUMP_LOG: the bytes are sent in pieces of `piece`
  // bytes, with `pause` seconds between pieces, and then the stream ends as `end` says.
  void dump(std::string bytes, VexaSim::Dump::End end = VexaSim::Dump::End::Silence, std::size_t piece = 1024,
            double pause = 0) {
    VexaSim::Dump d;
    d.bytes = std::move(bytes);
    d.end = end;
    d.pieceSize = piece;
    d.pauseSeconds = pause;
    sim.setDump(d);
  }
};

TEST_F(VexaDevLog, FileHoldsHeaderAsciiDumpAndFooter) {
  // Line ends stay, escapes are decoded, bytes of 128 and above go.
  dump("boot ok\r\nline 2\n\xE9tat a\\tb\n", VexaSim::Dump::End::Silence, 7);
  auto d = dev();
  const fs::path out = root / "out";  // missing; its parent exists
  EXPECT_EQ(d->exportDevLog(out.string()), RetType());
  // \xE9 is dropped and the two characters "\\t" become a tab, while "\r\n" and "\n" stay as sent.
  const std::string block = kHeader + "boot ok\r\nline 2\ntat a\tb\n" + kFooter;
  EXPECT_EQ(slurp(logFile(out)), block);
  EXPECT_EQ(sim.commands().back(), "DUMP_LOG 127\r\n");
  EXPECT_TRUE(cap->contains("info|D1|Export log: " + logFile(out).string() + " completed, takes "));

  // The same second again: a second block in the same file.
  EXPECT_EQ(d->exportDevLog(out.string()), RetType());
  EXPECT_EQ(slurp(logFile(out)), block + block);
  // The next ordinary command has the earlier default time-out again.
  EXPECT_EQ(tcp(*d).storedTimeout(), 3.0);
  EXPECT_DOUBLE_EQ(socketTimeout(tcp(*d).socketFd()), 3.0);
  EXPECT_EQ(d->queryMAC().RetData, Value("00:11:22:33:44:55"));
}

TEST_F(VexaDevLog, DefaultFolderIsTheWorkingDirectory) {
  dump("x");
  auto d = dev();
  const fs::path cwd = fs::current_path();
  // The working directory is restored before any expectation runs, so a failed check cannot leave
  // later tests in root.
  fs::current_path(root);
  RetType r = d->exportDevLog();
  fs::current_path(cwd);
  EXPECT_EQ(r, RetType());
  EXPECT_EQ(slurp(logFile(root)), kHeader + "x" + kFooter);
}

TEST_F(VexaDevLog, EarlierDefaultTimeOutIsBackAfterAFailedRead) {
  // A piece ending in a backslash cannot be decoded: the read fails, the
  // link stays open.
  dump("abc\\");
  auto d = dev();
  // A non-default timeout set beforehand is what comes back after the failed read, not 3.0.
  tcp(*d).setConnTimeout(2.5);
  RetType r = d->exportDevLog(root.string());
  EXPECT_EQ(r.RetCode, RetCode::ERROR_EXPORT_LOG);
  EXPECT_NE(r.msg().find("TCP recv exception"), std::string::npos) << r.msg();
  // Header and footer are still written around an empty body.
  EXPECT_EQ(slurp(logFile(root)), kHeader + kFooter);
  EXPECT_EQ(tcp(*d).storedTimeout(), 2.5);
  EXPECT_DOUBLE_EQ(socketTimeout(tcp(*d).socketFd()), 2.5);
}

TEST_F(VexaDevLog, ClosedLinkKeepsWhatArrivedButFails) {
  struct Case {
    VexaSim::Dump::End end;
    std::string kept;
  } cases[] = {{VexaSim::Dump::End::Close, "0123456789"}, {VexaSim::Dump::End::CloseMid, "01234"}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    dump("0123456789", c.end, 5, 0.02);
    // Each case gets its own serial number and so its own file, since both exports share one
    // second.
    const std::string sn = "C" + std::to_string(i++);
    auto d = dev(sn);
    RetType r = d->exportDevLog(root.string());
    EXPECT_EQ(r.RetCode, RetCode::ERROR_EXPORT_LOG);
    EXPECT_NE(r.msg().find("TCP connection closed by peer"), std::string::npos) << r.msg();
    EXPECT_EQ(slurp(logFile(root, sn)), kHeader + c.kept + kFooter);
    EXPECT_EQ(tcp(*d).storedTimeout(), 3.0);
  }
}

TEST_F(VexaDevLog, EndlessSenderStopsAtTheBounds) {
  const std::string chunk(512, 'L');
  dump(chunk, VexaSim::Dump::End::Endless, 512, 0.01);
  auto bySize = dev("S1");
  bySize->devLogByteLimit = 4096;
  RetType r = bySize->exportDevLog(root.string());
  EXPECT_EQ(r.RetCode, RetCode::ERROR_EXPORT_LOG);
  EXPECT_NE(r.msg().find("larger than 4096 bytes"), std::string::npos) << r.msg();
  // The output is cut at exactly the limit: eight 512-byte pieces give 4096 bytes.
  EXPECT_EQ(slurp(logFile(root, "S1")), kHeader + std::string(4096, 'L') + kFooter);
}

TEST_F(VexaDevLog, EndlessSenderStopsAtTheTimeLimit) {
  dump(std::string(64, 'T'), VexaSim::Dump::End::Endless, 64, 0.02);
  auto byTime = dev("S2");
  byTime->devLogSecondsLimit = 0.3;
  const auto t0 = std::chrono::steady_clock::now();
  RetType r = byTime->exportDevLog(root.string());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.RetCode, RetCode::ERROR_EXPORT_LOG);
  EXPECT_NE(r.msg().find("longer than 0.3 s"), std::string::npos) << r.msg();
  // The upper bound on elapsed time shows the export stopped on its own limit rather than on some
  // longer wait. The body length depends on timing, so only the header and footer are checked.
  EXPECT_LT(took, 2.0);
  const std::string text = slurp(logFile(root, "S2"));
  EXPECT_EQ(text.substr(0, kHeader.size()), kHeader);
  EXPECT_EQ(text.substr(text.size() - kFooter.size()), kFooter);
}

TEST_F(VexaDevLog, PauseOverATenthOfASecondEndsTheDump) {
  // The 0.4 s pause after "first" is longer than the silence that ends a dump, so "second" is
  // never read and the export succeeds.
  dump("firstsecond", VexaSim::Dump::End::Silence, 5, 0.4);
  auto d = dev();
  EXPECT_EQ(d->exportDevLog(root.string()), RetType());
  EXPECT_EQ(slurp(logFile(root)), kHeader + "first" + kFooter);
}

TEST_F(VexaDevLog, RefusedBeforeOrWhileMakingTheFile) {
  dump("x");
  // A serial number that would name another place: nothing is made.
  auto unsafe = dev("../D1");
  const fs::path never = root / "never";
  RetType r = unsafe->exportDevLog(never.string());
  EXPECT_EQ(r.RetCode, RetCode::ERROR_EXPORT_LOG);
  EXPECT_FALSE(fs::exists(never));
  EXPECT_EQ(sim.count("DUMP_LOG 127\r\n"), 0u);

  auto d = dev();
  const RetType failed(RetCode::ERROR_EXPORT_LOG, "exception");
  // A missing parent, or a regular file given as the folder, both give the generic "exception"
  // record; nothing is created and the existing file is untouched.
  EXPECT_EQ(d->exportDevLog((root / "a" / "b").string()), failed);  // parent missing
  EXPECT_FALSE(fs::exists(root / "a"));
  spit(root / "plain", "not a folder");
  EXPECT_EQ(d->exportDevLog((root / "plain").string()), failed);
  EXPECT_EQ(slurp(root / "plain"), "not a folder");
}

TEST_F(VexaDevLog, WebModeDeviceLeavesAHeaderOnlyFile) {
  // In web mode the firmware query answers 1.2.10 and everything else answers 0. The connection is
  // not TCP, so the export fails after writing only the header.
  webCallback = [](const Args& a) -> Value { return a.pos.at(1).str() == "QUERY_FW_VER" ? Value("1.2.10") : Value(0); };
  auto d = dev();
  EXPECT_EQ(d->exportDevLog(root.string()), RetType(RetCode::ERROR_EXPORT_LOG, "exception"));
  EXPECT_EQ(slurp(logFile(root)), kHeader);
}

}  // namespace
