/*
 * Runs a simulated TCP device. An acceptor thread polls the listening socket and starts one
 * serving thread per connection. Each serving thread cuts the bytes it receives into commands and
 * passes them to handle, which logs them, applies the pending fault and answers from the command
 * table. The command log, the fault setting and the client list share mu_, with cv_ waking
 * waitCommands, while tableMu_ serializes table handlers and the shared state map across
 * connections.
 */
#include "sim/peers/tcp_sim.hpp"

#include "sim/peers/tcp_listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plvcore::testing {

namespace {

bool isLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

void sendAll(int fd, const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; on an error or a zero-length send
    // the remaining bytes are given up.
    ssize_t k = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (k <= 0) return;
    off += static_cast<std::size_t>(k);
  }
}

}  // namespace

TcpSim::TcpSim(CommandTable table, std::string ip, int port, bool allowAnyAddress)
    : table_(std::move(table)), ip_(std::move(ip)) {
  // Simulators live on loopback, or in a network namespace of the test's own.
  if (!allowAnyAddress && !isLoopback(ip_)) throw std::invalid_argument("TcpSim listens on 127.0.0.0/8 only, not " + ip_);
  const TcpListener l = listenTcp("TcpSim", ip_, port, 16);
  listenFd_ = l.fd;
  port_ = l.port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpSim::~TcpSim() {
  stop();
  ::close(listenFd_);
}

void TcpSim::stop() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone: nothing adds to the workers any more.
  for (auto& w : workers_)
    if (w.joinable()) w.join();
}

void TcpSim::setFault(TcpFault fault, int times) {
  std::lock_guard lk(mu_);
  fault_ = fault;
  faultTimes_ = times;
}

TcpFault TcpSim::takeFault() {
  std::lock_guard lk(mu_);
  // A count of 0 means no fault, and a negative count never decrements, so the fault lasts until
  // cleared; for example setFault(Split, 2) yields Split, Split, then None.
  if (fault_ == TcpFault::None || faultTimes_ == 0) return TcpFault::None;
  TcpFault f = fault_;
  if (faultTimes_ > 0 && --faultTimes_ == 0) fault_ = TcpFault::None;
  return f;
}

std::vector<std::string> TcpSim::commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

std::size_t TcpSim::commandCount() const {
  std::lock_guard lk(mu_);
  return commands_.size();
}

std::vector<std::string> TcpSim::commandsSince(std::size_t mark) const {
  std::lock_guard lk(mu_);
  // Example: with five commands logged and mark 3, the last two come back.
  if (mark >= commands_.size()) return {};
  return {commands_.begin() + static_cast<std::ptrdiff_t>(mark), commands_.end()};
}

bool TcpSim::waitCommands(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return commands_.size() >= n; });
}

void TcpSim::dropClients() {
  std::lock_guard lk(mu_);
  // shutdown rather than close: the serving thread then reads end-of-stream, removes the fd from
  // clients_ and closes it itself.
  for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
}

void TcpSim::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms poll lets the loop notice stop_ even when no connection arrives.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    // workers_ grows only here, and stop joins the acceptor before walking workers_, so the two
    // never overlap.
    std::lock_guard lk(mu_);
    clients_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TcpSim::handle(int fd, const std::string& cmd, bool& closeLink) {
  {
    std::lock_guard lk(mu_);
    commands_.push_back(cmd);
  }
  cv_.notify_all();
  // The command is logged before the fault is taken, so commands lost to CloseMidCommand or Silent
  // still appear in commands().
  TcpFault f = takeFault();
  if (f == TcpFault::CloseMidCommand) {
    closeLink = true;
    return;
  }
  if (f == TcpFault::Silent) return;
  std::optional<Bytes> reply;
  {
    std::lock_guard lk(tableMu_);
    // The handler may send bytes itself through the callback; when it returns no reply nothing
    // more goes out, even under Garbled, Split or ExtraBytes.
    reply = table_.reply(cmd, state, [fd](const Bytes& b) { sendAll(fd, b); });
  }
  if (!reply) return;
  switch (f) {
    case TcpFault::Garbled: sendAll(fd, Bytes{0xC3, 0x28, 0xA0, 0xA1}); break;
    case TcpFault::Split: {
      // Example: a 5-byte reply goes out as 2 bytes, then 3 bytes after splitDelay.
      std::size_t half = reply->size() / 2;
      sendAll(fd, Bytes(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(half)));
      std::this_thread::sleep_for(splitDelay);
      sendAll(fd, Bytes(reply->begin() + static_cast<std::ptrdiff_t>(half), reply->end()));
      break;
    }
    case TcpFault::ExtraBytes:
      sendAll(fd, *reply);
      std::this_thread::sleep_for(extraDelay);
      sendAll(fd, extra);
      break;
    default: sendAll(fd, *reply);
  }
}

void TcpSim::serve(int fd) {
  std::uint8_t buf[65536];
  // Bytes of a block command received so far (it may come in segments).
  std::string pending;
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    pending.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    bool closeLink = false;
    // Whole block commands are handled one by one; an incomplete one waits
    // for more bytes; anything else is handled as before.
    while (!pending.empty() && !closeLink) {
      const BlockScan scan = table_.scanBlock(pending);
      if (scan.status == BlockScan::Status::NotBlock) break;
      if (scan.status == BlockScan::Status::Incomplete) break;
      std::string cmd = pending.substr(0, scan.length);
      pending.erase(0, scan.length);
      handle(fd, cmd, closeLink);
    }
    if (closeLink) break;
    // An incomplete block left over waits for the next read; text that is not a block falls
    // through and is treated as plain commands.
    if (pending.empty() || table_.scanBlock(pending).status == BlockScan::Status::Incomplete) continue;
    std::string chunk = std::move(pending);
    pending.clear();
    std::vector<std::string> cmds;
    if (splitLines) {
      std::size_t from = 0;
      while (from < chunk.size()) {
        auto nl = chunk.find('\n', from);
        // Each piece keeps its line feed and a tail without one is a command of its own, so
        // "A\nB\nC" gives "A\n", "B\n" and "C".
        std::size_t to = nl == std::string::npos ? chunk.size() : nl + 1;
        cmds.push_back(chunk.substr(from, to - from));
        from = to;
      }
    } else {
      cmds.push_back(chunk);
    }
    for (const auto& cmd : cmds) {
      handle(fd, cmd, closeLink);
      if (closeLink) break;
    }
    if (closeLink) break;
  }
  // The fd leaves clients_ and is closed under the same lock, so dropClients never shuts down a
  // descriptor number that has been reused.
  std::lock_guard lk(mu_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  ::close(fd);
}

}  // namespace plvcore::testing
