// The baseline the benchmarks measure the library against: what a user
// writes with plain sockets. One blocking TCP connection with Nagle off,
// each exchange one send and one read, no framing, no checks, nothing of
// the library in it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace plvcore::bench {

class RawExchange {
 public:
  RawExchange(const char* ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A device that never answers ends the read after a second instead of
    // hanging the benchmark; set once, it costs nothing per exchange.
    timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect");
    }
  }
  ~RawExchange() { ::close(fd_); }
  RawExchange(const RawExchange&) = delete;
  RawExchange& operator=(const RawExchange&) = delete;

  // Sends `n` bytes and reads what the first read returns; its size.
  std::size_t exchange(const void* data, std::size_t n) {
    ::send(fd_, data, n, MSG_NOSIGNAL);
    return static_cast<std::size_t>(::recv(fd_, buf_, sizeof buf_, 0));
  }
  std::size_t exchange(std::string_view text) { return exchange(text.data(), text.size()); }
  // Sends `text` and reads its reply; false when the send failed or no
  // reply came.
  bool roundTrip(std::string_view text) {
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    return ::recv(fd_, buf_, sizeof buf_, 0) > 0;
  }

 private:
  int fd_ = -1;
  char buf_[1024];
};

}  // namespace plvcore::bench
