/*
 * Listens on a loopback address and serves one connection at a time on a single acceptor thread.
 * For each request it reads up to the blank line, sends a header, then streams a body of repeated
 * 'S' blocks until it reaches the limit, the client goes away or stop_ is set. The destructor sets
 * stop_ and joins, so it waits for a body in progress to be cut at its next block.
 */
#include "sim/peers/http_stream_sim.hpp"

#include "sim/peers/tcp_listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace plvcore::testing {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void setTimeout(int fd, int option, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

HttpStreamSim::HttpStreamSim(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.ip.rfind("127.", 0) != 0) throw std::invalid_argument("HttpStreamSim listens on 127.0.0.0/8 only, not " + cfg_.ip);
  const TcpListener l = listenTcp("HttpStreamSim", cfg_.ip, 0, 4);
  listenFd_ = l.fd;
  port_ = l.port;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpStreamSim::~HttpStreamSim() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
}

std::string HttpStreamSim::url(const std::string& path) const {
  return "http://" + cfg_.ip + ":" + std::to_string(port_) + path;
}

void HttpStreamSim::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms poll bounds how long the destructor waits for an idle acceptor to see stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void HttpStreamSim::serve(int fd) {
  // No client may hold the peer (and the test's end) for long.
  setTimeout(fd, SO_RCVTIMEO, 5);
  setTimeout(fd, SO_SNDTIMEO, 10);
  std::array<char, 8192> req{};
  std::size_t got = 0;
  while (got < req.size()) {
    const ssize_t k = ::recv(fd, req.data() + got, req.size() - got, 0);
    // A request that is cut off, fails or is not sent within the receive timeout is dropped and
    // not counted. One that fills all 8192 bytes without a blank line is still answered.
    if (k <= 0) return;
    got += static_cast<std::size_t>(k);
    if (std::string_view(req.data(), got).find("\r\n\r\n") != std::string_view::npos) break;
  }
  ++requests_;
  sent_ = 0;

  static const std::string block(kBlock, 'S');
  const bool chunked = !cfg_.contentLength;
  // With a Content-Length the body stops at the smaller of it and limit, so it may end short of
  // what was announced.
  const std::size_t total = chunked ? cfg_.limit : std::min(cfg_.limit, *cfg_.contentLength);
  char head[160];
  const int n = chunked ? std::snprintf(head, sizeof head,
                                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
                        : std::snprintf(head, sizeof head,
                                        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                        "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                                        *cfg_.contentLength);
  if (!sendAll(fd, head, static_cast<std::size_t>(n))) return;
  while (sent_ < total && !stop_) {
    const std::size_t part = std::min(kBlock, total - sent_);
    char size[24];
    // Chunk sizes are written in hex: with a limit of 100000 the chunks are 65536 ("10000") and
    // 34464 ("86a0").
    const int m = std::snprintf(size, sizeof size, "%zx\r\n", part);
    if (chunked && !sendAll(fd, size, static_cast<std::size_t>(m))) return;
    if (!sendAll(fd, block.data(), part)) return;
    if (chunked && !sendAll(fd, "\r\n", 2)) return;
    sent_ += part;
  }
  // The closing zero chunk is sent even when stop_ cut the body short.
  if (chunked) sendAll(fd, "0\r\n\r\n", 5);
}

}  // namespace plvcore::testing
