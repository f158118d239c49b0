/*
 * Serves TFTP write requests on a loopback UDP port. The server thread waits for a write request
 * and runs each transfer to its end before taking the next, so transfers never overlap. transfer
 * answers from a fresh ephemeral socket and shapes its answers by a copy of the Behaviour taken
 * when the request arrives. The request, received data, completion flag, packet count and error
 * lists sit under mu_, with cv_ waking waitComplete. Data and completion reset on each new
 * request, while the packet count and the error lists keep growing.
 */
#include "sim/peers/tftp_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/numbers.hpp"

namespace plvcore::testing {

namespace {

// Network byte order: bytes 0x00 0x03 read as 3.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void putText(std::vector<std::uint8_t>& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Splits NUL-terminated strings; bytes after the last NUL are dropped, so "a\0b\0c" gives "a" and
// "b".
std::vector<std::string> texts(const std::uint8_t* p, std::size_t n) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == 0) {
      out.emplace_back(reinterpret_cast<const char*>(p) + start, i - start);
      start = i + 1;
    }
  return out;
}

int udpSocket(const std::string& ip, int port, int* boundPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("TftpSim: socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("TftpSim: cannot bind " + ip + ":" + std::to_string(port));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fd;
}

// The block size a blksize option names, when it is one a transfer can use
// (8 to 65464 bytes).
std::optional<int> usableBlockSize(const std::string& text) {
  const auto n = num::parseInt(text);
  if (!n || *n < 8 || *n > 65464) return std::nullopt;
  return static_cast<int>(*n);
}

// One datagram within `ms`, or an empty result.
std::optional<std::vector<std::uint8_t>> recvWithin(int fd, int ms, sockaddr_in* from = nullptr) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return std::nullopt;
  // 70000 bytes is more than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(70000);
  sockaddr_in f{};
  socklen_t fl = sizeof f;
  const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&f), &fl);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  if (from) *from = f;
  return buf;
}

}  // namespace

TftpSim::TftpSim(std::string ip, int port) : ip_(std::move(ip)) {
  if (ip_.rfind("127.", 0) != 0) throw std::invalid_argument("TftpSim listens on loopback addresses only");
  fd_ = udpSocket(ip_, port, &port_);
  thread_ = std::thread([this] { loop(); });
}

TftpSim::~TftpSim() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void TftpSim::behave(Behaviour b) {
  std::lock_guard lk(mu_);
  behaviour_ = std::move(b);
}

std::optional<TftpSim::Request> TftpSim::request() const {
  std::lock_guard lk(mu_);
  return request_;
}
Bytes TftpSim::data() const {
  std::lock_guard lk(mu_);
  return data_;
}
bool TftpSim::complete() const {
  std::lock_guard lk(mu_);
  return complete_;
}
int TftpSim::dataPackets() const {
  std::lock_guard lk(mu_);
  return dataPackets_;
}
std::vector<std::pair<int, std::string>> TftpSim::clientErrors() const {
  std::lock_guard lk(mu_);
  return clientErrors_;
}
std::vector<std::pair<int, std::string>> TftpSim::wrongPortErrors() const {
  std::lock_guard lk(mu_);
  return wrongPortErrors_;
}
bool TftpSim::waitComplete(std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return complete_; });
}

void TftpSim::loop() {
  while (!stop_) {
    sockaddr_in from{};
    auto pkt = recvWithin(fd_, 50, &from);
    // Only a write request (opcode 2) starts a transfer; anything else on the main port is
    // ignored.
    if (!pkt || pkt->size() < 2 || get16(pkt->data()) != 2) continue;
    transfer(*pkt, &from, sizeof from);
  }
}

void TftpSim::transfer(const std::vector<std::uint8_t>& wrq, const void* fromPtr, unsigned) {
  const sockaddr_in client = *static_cast<const sockaddr_in*>(fromPtr);
  auto t = texts(wrq.data() + 2, wrq.size() - 2);
  Request req;
  if (t.size() >= 2) {
    req.name = t[0];
    req.mode = t[1];
    // Options are name/value pairs that follow the name and the mode; an unpaired trailing string
    // is dropped.
    for (std::size_t i = 2; i + 1 < t.size(); i += 2) req.options.emplace_back(t[i], t[i + 1]);
  }
  Behaviour how;
  {
    std::lock_guard lk(mu_);
    how = behaviour_;
    request_ = req;
    data_.clear();
    complete_ = false;
  }
  // Silent returns after the request is recorded and before any transfer socket is opened, so
  // nothing is ever answered.
  if (how.mode == TftpMode::Silent) return;

  // Replies come from a new ephemeral port that belongs to this transfer, and the client must send
  // its DATA there; requests reaching fd_ meanwhile wait in its queue.
  const int tfd = udpSocket(ip_, 0, nullptr);
  auto sendTo = [&](int fd, const std::vector<std::uint8_t>& b) {
    ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
  };
  auto ack = [&](std::uint16_t block) {
    std::vector<std::uint8_t> b;
    put16(b, 4);
    put16(b, block);
    sendTo(tfd, b);
  };

  int blksize = 512;
  // Sends ERROR (opcode 5) and closes the transfer socket, which ends the transfer without any
  // DATA exchange.
  auto refuse = [&](std::uint16_t code, const std::string& text) {
    std::vector<std::uint8_t> b;
    put16(b, 5);
    put16(b, code);
    putText(b, text);
    sendTo(tfd, b);
    ::close(tfd);
  };
  if (how.mode == TftpMode::Reject) return refuse(how.errorCode, how.errorText);
  if (how.mode == TftpMode::Oack) {
    // A block size the server cannot use ends the request with ERROR 8: the
    // options cannot be agreed. An OACK the test chose goes out as given.
    if (!how.oack)
      for (const auto& [k, v] : req.options)
        if (k == "blksize" && !usableBlockSize(v)) return refuse(8, "Unusable blksize '" + v + "'");
    // blksize follows the OACK actually sent, not the request; an unusable value in a test-chosen
    // OACK leaves it at 512.
    Options opts = how.oack ? *how.oack : req.options;
    std::vector<std::uint8_t> b;
    put16(b, 6);
    for (const auto& [k, v] : opts) {
      putText(b, k);
      putText(b, v);
      if (k == "blksize")
        if (auto n = usableBlockSize(v)) blksize = *n;
    }
    sendTo(tfd, b);
  } else {
    ack(0);
  }

  std::uint16_t expected = 1;
  bool droppedOnce = false, wrongPortDone = false;
  std::vector<std::uint8_t> lastAck;
  // idle counts consecutive empty 100 ms waits, so about 6 s of silence ends the transfer; any
  // packet resets the count.
  for (int idle = 0; idle < 60 && !stop_;) {
    auto pkt = recvWithin(tfd, 100);
    if (!pkt) {
      ++idle;
      continue;
    }
    idle = 0;
    if (pkt->size() < 4) continue;
    const std::uint16_t op = get16(pkt->data());
    // A client ERROR is logged with its code and first text, and it ends the transfer.
    if (op == 5) {
      auto et = texts(pkt->data() + 4, pkt->size() - 4);
      std::lock_guard lk(mu_);
      clientErrors_.emplace_back(get16(pkt->data() + 2), et.empty() ? "" : et[0]);
      break;
    }
    if (op != 3) continue;
    const std::uint16_t block = get16(pkt->data() + 2);
    bool last = false;
    {
      std::lock_guard lk(mu_);
      ++dataPackets_;
      // Only the next block in order is stored; a retransmission is counted in dataPackets_ but
      // not appended again.
      if (block == expected) {
        data_.insert(data_.end(), pkt->begin() + 4, pkt->end());
        ++expected;
      }
      // A payload shorter than the block size marks the last block: with blksize 512, a payload of
      // 511 bytes or an empty one ends the file.
      last = pkt->size() - 4 < static_cast<std::size_t>(blksize);
    }
    if (how.wrongPortOnce && !wrongPortDone) {
      wrongPortDone = true;
      const int other = udpSocket(ip_, 0, nullptr);
      std::vector<std::uint8_t> b;
      put16(b, 4);
      put16(b, block);
      sendTo(other, b);
      // Waits up to 1 s on the other socket for the ERROR a client sends to an unknown port; the
      // real ACK still follows below.
      if (auto e = recvWithin(other, 1000); e && e->size() >= 4 && get16(e->data()) == 5) {
        auto et = texts(e->data() + 4, e->size() - 4);
        std::lock_guard lk(mu_);
        wrongPortErrors_.emplace_back(get16(e->data() + 2), et.empty() ? "" : et[0]);
      }
      ::close(other);
    }
    // Skipping the ACK makes the client resend the block. Example with dropAckOf 1 and a single
    // short block: the first copy is stored but not acknowledged. The resend is counted but not
    // stored, and because block 1 equals expected - 1 it completes the transfer and gets its ACK.
    if (how.dropAckOf == static_cast<int>(block) && !droppedOnce) {
      droppedOnce = true;
      continue;
    }
    // Complete before the last ACK goes out: the client may look the moment it has it.
    const bool done = last && block == static_cast<std::uint16_t>(expected - 1);
    if (done) {
      {
        std::lock_guard lk(mu_);
        complete_ = true;
      }
      cv_.notify_all();
    }
    ack(block);
    if (how.duplicateAckOf == static_cast<int>(block)) ack(block);
    if (done) {
      // Linger a little for a retransmitted last block.
      if (auto again = recvWithin(tfd, 50); again && again->size() >= 4 && get16(again->data()) == 3) {
        std::lock_guard lk(mu_);
        ++dataPackets_;
      }
      // A retransmission caught while lingering is counted but not acknowledged again, and the
      // transfer ends either way.
      break;
    }
  }
  ::close(tfd);
}

}  // namespace plvcore::testing
