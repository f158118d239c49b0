/*
 * Implements TftpClient::upload as one blocking loop over a single UDP socket. The write request
 * carries the name, "octet" and each option; the first OACK or ACK 0 from the server's host fixes
 * its port as the transfer ID and sets the block size, then DATA blocks go out one at a time, each
 * only after the previous one is acknowledged. The last packet sent is kept in one buffer and
 * resent after each retransmit interval of silence, while the time-out counts from the last
 * accepted step. The socket's short receive time-out lets the loop look at both deadlines between
 * packets.
 */
#include "dfu/tftp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <optional>

#include "core/numbers.hpp"
#include "core/settle_wait.hpp"
#include "plvcore/dfu.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::dfu {

namespace {

enum Op : std::uint16_t { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };

using Clock = std::chrono::steady_clock;

// Closes the socket when upload leaves, whether by return or by any of its throws.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes big-endian 16-bit fields, as every TFTP opcode, error code and block number is sent.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void putText(std::vector<std::uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::vector<std::uint8_t> errorPacket(std::uint16_t code, const std::string& text) {
  std::vector<std::uint8_t> b;
  put16(b, ERROR);
  put16(b, code);
  putText(b, text);
  return b;
}

// NUL-terminated texts after the opcode (OACK options, ERROR text).
std::vector<std::string> texts(const std::uint8_t* p, std::size_t n) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == 0) {
      out.emplace_back(reinterpret_cast<const char*>(p) + start, i - start);
      start = i + 1;
    }
  // Text after the last NUL is kept too, so an ERROR message without its terminator is still read.
  if (start < n) out.emplace_back(reinterpret_cast<const char*>(p) + start, n - start);
  return out;
}

// Both address and port must match, since the port is the server's transfer ID.
bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

TftpClient::TftpClient(std::string host, TftpOptions options, int port)
    : host_(std::move(host)), options_(std::move(options)), port_(port) {}

void TftpClient::upload(std::span<const std::uint8_t> data, const std::string& remote_name, double timeout) {
  requireFiniteTimeout(timeout);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port_));
  // An out-of-range port or a host that is no dotted IPv4 address throws ValueError before any
  // socket exists.
  if (port_ <= 0 || port_ > 65535 || ::inet_pton(AF_INET, host_.c_str(), &server.sin_addr) != 1)
    throw ValueError("TFTP server '" + host_ + ":" + std::to_string(port_) + "' is no IPv4 address and port");

  Fd sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) throw OSError(errno, std::string("cannot make a UDP socket: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    throw OSError(errno, std::string("cannot bind a UDP socket: ") + std::strerror(errno));
  {
    // A time-out of zero or less gets the shortest slice; it has run out at
    // the first look anyway.
    const double slice = std::max(0.0, std::min({retransmit, timeout, 0.05}));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(slice);
    tv.tv_usec = static_cast<suseconds_t>((slice - static_cast<double>(tv.tv_sec)) * 1e6);
    // Example: a slice of 0.05 s gives 0 s and 50000 µs; anything under 1 ms is raised to 1 ms
    // because a zero receive time-out would block for ever.
    if (tv.tv_sec == 0 && tv.tv_usec < 1000) tv.tv_usec = 1000;
    if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      throw OSError(errno, std::string("cannot set the receive time-out: ") + std::strerror(errno));
  }

  // Requested block size: the option when given, 512 otherwise.
  int requested = DEFAULT_BLKSIZE;
  // last starts as the write request and later holds the latest DATA block; it is the packet that
  // gets resent.
  std::vector<std::uint8_t> last;
  put16(last, WRQ);
  putText(last, remote_name);
  putText(last, "octet");
  for (const auto& [name, value] : options_) {
    putText(last, name);
    putText(last, value);
    // The blksize option is checked locally as 8 to 65464 and kept as the ceiling for what the
    // server may acknowledge.
    if (num::toLower(name) == "blksize") {
      auto v = num::parseInt(value);
      if (!v || *v < 8 || *v > 65464) throw ValueError("blksize option '" + value + "' out of range");
      requested = static_cast<int>(*v);
    }
  }

  sockaddr_in peer = server;  // where the last packet goes; the server's TID once known
  bool tidKnown = false;
  // The result of sendto is not looked at; a lost or failed send is covered by retransmission.
  auto send = [&](const std::vector<std::uint8_t>& pkt, const sockaddr_in& to) {
    ::sendto(sock.fd, pkt.data(), pkt.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  // Tells the peer why with an ERROR packet before the TftpError ends the upload.
  auto fail = [&](std::uint16_t code, const std::string& text) {
    send(errorPacket(code, text), peer);
    throw TftpError(text);
  };

  const std::size_t total = data.size();
  std::size_t blocks = 0;  // number of DATA blocks, set once the block size is known
  std::size_t sent = 0;    // DATA blocks sent so far (the last one awaits its ACK)
  auto sendBlock = [&](std::size_t index) {  // index from 1
    // For 1000 bytes at block size 512, block 1 is bytes 0 to 511 and block 2 bytes 512 to 999,
    // 488 bytes.
    const std::size_t off = (index - 1) * static_cast<std::size_t>(blksize_);
    // An offset at or past the end gives an empty block, which ends a transfer whose size is a
    // multiple of the block size.
    const std::size_t len = off >= total ? 0 : std::min<std::size_t>(blksize_, total - off);
    last.clear();
    put16(last, DATA);
    // Block numbers wrap at 16 bits, so block 65536 goes out as 0.
    put16(last, static_cast<std::uint16_t>(index & 0xFFFF));
    last.insert(last.end(), data.begin() + static_cast<std::ptrdiff_t>(off),
                data.begin() + static_cast<std::ptrdiff_t>(off + len));
    send(last, peer);
    sent = index;
  };

  // Reset so that blockSize() reports 512 until the server's answer sets the size for this upload.
  blksize_ = DEFAULT_BLKSIZE;
  send(last, peer);
  auto lastProgress = Clock::now();
  auto lastSend = lastProgress;
  std::vector<std::uint8_t> buf(65536 + 4);
  const auto timeoutDur = std::chrono::duration<double>(timeout);
  const auto retransDur = std::chrono::duration<double>(retransmit);

  while (true) {
    const auto now = Clock::now();
    // No progress for timeout seconds since the request or the last accepted ACK ends the upload;
    // retransmissions do not count as progress.
    if (now - lastProgress >= timeoutDur)
      throw TftpError("TFTP transfer timed out: no progress for " + num::floatText(timeout) + "s");
    if (now - lastSend >= retransDur) {
      send(last, peer);
      lastSend = now;
    }
    // One blocking receive per packet: the socket's receive time-out is a
    // short slice, so the deadlines above are looked at often enough.
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      // A receive time-out (EAGAIN or EWOULDBLOCK), an interrupt or a refused port from an earlier
      // send are treated as silence and the loop goes on.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
      throw OSError(errno, std::string("receive failed: ") + std::strerror(errno));
    }
    // Packets from any other host are dropped without a reply.
    if (from.sin_addr.s_addr != server.sin_addr.s_addr) continue;  // not our server: never answered
    // Once the transfer ID is fixed, a packet from the server's host on another port gets ERROR 5
    // and is otherwise ignored.
    if (tidKnown && !sameAddr(from, peer)) {
      send(errorPacket(5, "Unknown transfer ID"), from);
      continue;
    }
    // Shorter than an opcode plus one 16-bit field: dropped.
    if (n < 4) continue;
    const std::uint16_t op = get16(buf.data());
    if (op == ERROR) {
      const std::uint16_t code = get16(buf.data() + 2);
      auto t = texts(buf.data() + 4, static_cast<std::size_t>(n) - 4);
      throw TftpError("TFTP server error " + std::to_string(code) + ": " + (t.empty() ? std::string() : t[0]));
    }

    // Before the first DATA, only an OACK or an ACK of block 0 is taken; anything else is dropped.
    if (sent == 0) {  // waiting for the answer to the write request
      if (op != OACK && !(op == ACK && get16(buf.data() + 2) == 0)) continue;
      if (!tidKnown) {
        peer = from;
        tidKnown = true;
      }
      if (op == OACK) {
        auto t = texts(buf.data() + 2, static_cast<std::size_t>(n) - 2);
        int acked = DEFAULT_BLKSIZE;
        // Options come as name-value pairs; a name without a value gets an empty one, which fails
        // the blksize check.
        for (std::size_t i = 0; i < t.size(); i += 2) {
          const std::string name = num::toLower(t[i]);
          const std::string value = i + 1 < t.size() ? t[i + 1] : std::string();
          bool asked = false;
          for (const auto& o : options_)
            if (num::toLower(o.first) == name) asked = true;
          // An acknowledged option the request did not carry, compared without case, aborts with
          // ERROR 8; options other than blksize are accepted with any value.
          if (!asked) fail(8, "Option '" + t[i] + "' was not requested");
          if (name == "blksize") {
            auto v = num::parseInt(value);
            // The server may lower the block size but not raise it: with 512 requested, an
            // acknowledged 1024 fails and 256 is used.
            if (!v || *v < 8 || *v > requested) fail(8, "Block size '" + value + "' not acceptable");
            acked = static_cast<int>(*v);
          }
        }
        blksize_ = acked;
      } else {
        blksize_ = DEFAULT_BLKSIZE;  // ACK 0: the server ignored every option
      }
      // Always one block more than the full blocks: 1024 bytes at 512 gives 3 blocks, the third
      // empty, and an empty image is one empty block.
      blocks = total / static_cast<std::size_t>(blksize_) + 1;
      sendBlock(1);
      lastProgress = lastSend = Clock::now();
      continue;
    }

    if (op != ACK) continue;
    const std::uint16_t block = get16(buf.data() + 2);
    // Only the ACK of the block just sent counts, compared modulo 65536.
    if (block != static_cast<std::uint16_t>(sent & 0xFFFF)) continue;  // duplicate or old ACK
    // The ACK of the last block completes the upload.
    if (sent == blocks) return;
    sendBlock(sent + 1);
    lastProgress = lastSend = Clock::now();
  }
}

}  // namespace plvcore::dfu
