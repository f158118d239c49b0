// The TFTP client against the in-test server and against in.tftpd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "dfu/tftp_client.hpp"
#include "dfu_test_support.hpp"
#include "sim/dfu/dfu_device_sim.hpp"
#include "sim/peers/tftp_sim.hpp"
#include "sim/peers/tftpd_hpa.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using dfu::TftpClient;
using dfu::TftpOptions;

namespace {

// Views the string's bytes without copying, so the string must outlive the upload.
std::span<const std::uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The options must reach the server in exactly this order.
const TftpOptions kOptions{{"blksize", "512"}, {"tsize", "1500"}, {"md5", "0123456789abcdef0123456789abcdef"}};

}  // namespace

TEST(TftpClientSim, WriteRequestCarriesNameModeAndOptionsInOrder) {
  TftpSim sim("127.0.42.60");
  const std::string image = randomBytes(1500);
  // 1500 bytes at 512 per block makes blocks of 512, 512 and 476; the short last block ends the
  // transfer, so there are three data packets.
  TftpClient client(sim.ip(), kOptions, sim.port());
  client.upload(span(image), "hello.txt", 5);
  const auto req = sim.request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->name, "hello.txt");
  EXPECT_EQ(req->mode, "octet");
  EXPECT_EQ(req->options, kOptions);
  EXPECT_TRUE(sim.complete());
  EXPECT_EQ(text(sim.data()), image);
  EXPECT_EQ(sim.dataPackets(), 3);
  EXPECT_EQ(client.blockSize(), 512);
}

TEST(TftpClientSim, OptionAcknowledgements) {
  struct Case {
    std::string name;
    TftpMode mode;
    std::optional<TftpSim::Options> oack;
    // The client asks for 1024. It accepts an echo or a smaller size, falls back to 512 when
    // blksize is left out or the server answers with ACK 0, and refuses a larger size, one below 8
    // or an option it never asked for.
    int blksize;  // 0: refused with ERROR 8
  };
  const Case cases[] = {
      {"echo", TftpMode::Oack, std::nullopt, 1024},
      {"smaller block", TftpMode::Oack, TftpSim::Options{{"blksize", "100"}}, 100},
      {"options left out", TftpMode::Oack, TftpSim::Options{{"tsize", "3000"}}, 512},
      {"options ignored (ACK 0)", TftpMode::AckZero, std::nullopt, 512},
      {"larger block", TftpMode::Oack, TftpSim::Options{{"blksize", "2048"}}, 0},
      {"block below 8", TftpMode::Oack, TftpSim::Options{{"blksize", "7"}}, 0},
      {"option not asked for", TftpMode::Oack, TftpSim::Options{{"blksize", "1024"}, {"windowsize", "4"}}, 0},
  };
  const std::string image = randomBytes(3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TftpSim sim("127.0.42.61");
    sim.behave({.mode = c.mode, .oack = c.oack});
    TftpClient client(sim.ip(), {{"blksize", "1024"}, {"tsize", "3000"}, {"md5", "x"}}, sim.port());
    if (c.blksize == 0) {
      // On refusal the client sends ERROR 8 and throws without sending any data.
      EXPECT_THROW(client.upload(span(image), "hello.txt", 3), TftpError);
      // The server reads the client's ERROR in its own time.
      for (int i = 0; i < 200 && sim.clientErrors().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto errs = sim.clientErrors();
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].first, 8);
      EXPECT_EQ(sim.dataPackets(), 0);
    } else {
      client.upload(span(image), "hello.txt", 3);
      EXPECT_EQ(client.blockSize(), c.blksize);
      EXPECT_EQ(text(sim.data()), image);
      // There are size / blksize + 1 packets: 3000 at 1024 gives 2 full blocks plus 952 bytes,
      // while 3000 at 100 gives 30 full blocks plus an empty closing block, 31 in all.
      EXPECT_EQ(sim.dataPackets(), static_cast<int>(image.size() / c.blksize + 1));
    }
  }
}

// A write request asking for a block size the server cannot use (not a
// number, beyond every field, outside 8 to 65464) gets ERROR 8, the options
// cannot be agreed; the server takes the next request as usual.
TEST(TftpClientSim, UnusableBlockSizeIsRefusedWithErrorEight) {
  const char* ip = "127.0.42.67";
  TftpSim sim(ip);
  // A raw socket sends malformed write requests the client would never build, and the 2 s receive
  // timeout keeps recv from hanging.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(sim.port()));
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The sizes are an integer too large for any field, exponent notation, text and a value below 8.
  for (const std::string size : {"99999999999999999999", "1e+30", "x", "7"}) {
    SCOPED_TRACE(size);
    // The explicit length 26 keeps the embedded NULs: two opcode bytes (write request, 2),
    // "hello.txt", NUL, "octet", NUL, "blksize", NUL, and then the value and its NUL.
    const std::string wrq = std::string("\0\2hello.txt\0octet\0blksize\0", 26) + size + '\0';
    ASSERT_EQ(::sendto(fd, wrq.data(), wrq.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(wrq.size()));
    std::uint8_t got[600];
    const ssize_t n = ::recv(fd, got, sizeof got, 0);
    ASSERT_GE(n, 4);
    // Both are big-endian 16-bit fields: opcode 5 (ERROR), then code 8.
    EXPECT_EQ(std::vector<int>(got, got + 4), (std::vector<int>{0, 5, 0, 8}));  // ERROR, code 8
  }
  ::close(fd);
  EXPECT_EQ(sim.dataPackets(), 0);

  const std::string image = randomBytes(1500);
  // After the four refusals the same server still completes a normal upload.
  TftpClient client(sim.ip(), kOptions, sim.port());
  client.upload(span(image), "hello.txt", 5);
  EXPECT_EQ(text(sim.data()), image);
}

TEST(TftpClientSim, ServerErrorCarriesItsText) {
  TftpSim sim("127.0.42.62");
  sim.behave({.mode = TftpMode::Reject, .errorCode = 3, .errorText = "Disk full or allocation exceeded"});
  TftpClient client(sim.ip(), kOptions, sim.port());
  try {
    client.upload(span("abc"), "hello.txt", 3);
    FAIL() << "no TftpError";
  } catch (const TftpError& e) {
    EXPECT_NE(std::string(e.what()).find("Disk full or allocation exceeded"), std::string::npos) << e.what();
    // The server's error code and its text both appear in the exception message.
    EXPECT_NE(std::string(e.what()).find("3"), std::string::npos);
  }
}

TEST(TftpClientSim, LossDuplicatesAndStrangers) {
  const std::string image = randomBytes(512 * 4 + 10);
  {
    SCOPED_TRACE("dropped ACK");
    TftpSim sim("127.0.42.63");
    // A lost ACK for block 2 makes the client resend block 2 after a wait of at least 900 ms; 2058
    // bytes are five blocks, so six packets.
    sim.behave({.dropAckOf = 2});
    TftpClient client(sim.ip(), kOptions, sim.port());
    const auto t0 = std::chrono::steady_clock::now();
    client.upload(span(image), "hello.txt", 5);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(text(sim.data()), image);
    EXPECT_EQ(sim.dataPackets(), 6);  // five blocks, block 2 twice
  }
  {
    SCOPED_TRACE("duplicate ACK");
    TftpSim sim("127.0.42.63");
    // A duplicate ACK is ignored rather than answered with a resend, so there are still five
    // packets.
    sim.behave({.duplicateAckOf = 2});
    TftpClient client(sim.ip(), kOptions, sim.port());
    client.upload(span(image), "hello.txt", 5);
    EXPECT_EQ(text(sim.data()), image);
    EXPECT_EQ(sim.dataPackets(), 5);
  }
  {
    SCOPED_TRACE("wrong port");
    TftpSim sim("127.0.42.63");
    // A packet from a wrong port gets ERROR 5 sent to that port, and the transfer with the real
    // server continues.
    sim.behave({.wrongPortOnce = true});
    TftpClient client(sim.ip(), kOptions, sim.port());
    client.upload(span(image), "hello.txt", 5);
    EXPECT_EQ(text(sim.data()), image);
    const auto errs = sim.wrongPortErrors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].first, 5);
    EXPECT_EQ(sim.dataPackets(), 5);
  }
}

TEST(TftpClientSim, SilentServerFailsAfterTheTimeout) {
  TftpSim sim("127.0.42.64");
  sim.behave({.mode = TftpMode::Silent});
  TftpClient client(sim.ip(), kOptions, sim.port());
  const auto t0 = std::chrono::steady_clock::now();
  // A 0.4 s timeout throws after at least 390 ms and well under 2 s.
  EXPECT_THROW(client.upload(span("abc"), "hello.txt", 0.4), TftpError);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(390));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
}

TEST(TftpClientSim, FailuresBeforeTheRequest) {
  // A host name rather than a dotted address is refused with ValueError before anything is sent.
  TftpClient bad("device.local", kOptions, 69);
  EXPECT_THROW(bad.upload(span("abc"), "hello.txt", 1), ValueError);
  // A time-out that is no finite number is refused before anything is sent;
  // one that has already run out ends at the first look.
  TftpSim sim("127.0.42.68");
  TftpClient client(sim.ip(), kOptions, sim.port());
  for (double t : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_THROW(client.upload(span("abc"), "hello.txt", t), ValueError) << t;
  EXPECT_EQ(sim.dataPackets(), 0);
  // A finite timeout that has already run out gets past validation but ends with TftpError.
  EXPECT_THROW(client.upload(span("abc"), "hello.txt", -1e30), TftpError);
}

// ---------------------------------------------------------------------------
// in.tftpd

TEST(TftpClientTftpd, DataIntegrityAcrossSizes) {
  TftpdHpa server("127.0.42.65");
  if (!server.ok()) GTEST_SKIP() << server.reason();
  // 0 bytes needs a single empty block, and 512 needs a trailing empty block after one full block.
  for (std::size_t n : {0u, 1u, 511u, 512u, 513u, 1024u * 1024u}) {
    SCOPED_TRACE(n);
    const std::string image = randomBytes(n, static_cast<unsigned>(n));
    TftpClient client(server.ip(), {{"blksize", "512"}, {"tsize", std::to_string(n)}, {"md5", md5HexOf(image)}},
                      server.port());
    client.upload(span(image), "hello.txt", 5);
    EXPECT_EQ(client.blockSize(), 512);
    EXPECT_EQ(server.file("hello.txt"), image);
  }
}

TEST(TftpClientTftpd, OptionsRefusedAndBlockNumbersWrap) {
  {
    // The server refuses both options, so the client falls back to 512-byte blocks.
    TftpdHpa server("127.0.42.66", 0, {"--refuse", "blksize", "--refuse", "tsize"});
    if (!server.ok()) GTEST_SKIP() << server.reason();
    const std::string image = randomBytes(5000);
    TftpClient client(server.ip(), kOptions, server.port());
    client.upload(span(image), "hello.txt", 5);
    EXPECT_EQ(client.blockSize(), 512);
    EXPECT_EQ(server.file("hello.txt"), image);
  }
  TftpdHpa server("127.0.42.66");
  if (!server.ok()) GTEST_SKIP() << server.reason();
  // More than 65535 blocks of 8 bytes: the block numbers wrap to 0.
  const std::string image = randomBytes(8 * 70000 + 3);
  TftpClient client(server.ip(), {{"blksize", "8"}, {"tsize", std::to_string(image.size())}}, server.port());
  client.upload(span(image), "hello.txt", 5);
  EXPECT_EQ(client.blockSize(), 8);
  EXPECT_EQ(server.file("hello.txt"), image);
}
