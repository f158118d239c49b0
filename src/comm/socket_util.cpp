/*
 * Wraps POSIX IPv4 sockets and turns their errors into exceptions: failures of the EAGAIN kind
 * become TimeoutError, and others become OSError with the errno text. Socket owns one descriptor,
 * can be moved but not copied, and keeps its time-out both in a field and as
 * SO_RCVTIMEO/SO_SNDTIMEO, so blocking calls that run out of time end in TimeoutError. Connect,
 * send and receive calls retry on EINTR. Free helpers parse, resolve and print IPv4 addresses and
 * render bytes as a b'...' literal for messages.
 */
#include "comm/socket_util.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace plvcore::sockutil {

// For example, errnoText(104) gives "[Errno 104] " followed by the C library's message for 104.
std::string errnoText(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

void throwErrno(int err, const std::string& context) {
  // The error number is in the text already ("[Errno 104] ...").
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS) throw TimeoutError(0, "timed out");
  throw OSError(0, context.empty() ? errnoText(err) : errnoText(err) + " (" + context + ")");
}

std::optional<in_addr> parseIPv4(std::string_view text) {
  std::uint32_t out = 0;
  int fields = 0;
  std::size_t i = 0;
  while (fields < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      if (++digits > 3 || v > 255) return std::nullopt;
      ++i;
    }
    out = (out << 8) | v;
    ++fields;
    if (fields < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  in_addr a{};
  a.s_addr = htonl(out);
  return a;
}

in_addr resolveIPv4(const std::string& host) {
  // A literal address skips the resolver. Any other name goes through getaddrinfo limited to IPv4,
  // and the first result is taken.
  if (auto a = parseIPv4(host)) return *a;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) {
    if (res) ::freeaddrinfo(res);
    // On a resolver failure, OSError is thrown with the getaddrinfo code and message in its text.
    // errno is passed only for EAI_SYSTEM.
    throw OSError(rc == EAI_SYSTEM ? errno : 0, "[Errno " + std::to_string(rc) + "] " + gai_strerror(rc));
  }
  in_addr a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return a;
}

std::string ipv4Text(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Renders bytes like a Python bytes literal; for example, O K CR LF 0x01 gives b'OK\r\n\x01'.
std::string printable(const std::uint8_t* data, std::size_t n) {
  std::string out = "b'";
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = data[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char b[5];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        }
    }
  }
  return out + "'";
}

// The port is cut to 16 bits and put in network order.
sockaddr_in makeAddr(in_addr a, int port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr = a;
  s.sin_port = htons(static_cast<std::uint16_t>(port));
  return s;
}

Socket::Socket(int domain, int type) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  fd_ = ::socket(domain, type | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throwErrno(errno, "socket");
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from socket gives up its descriptor, so only one destructor closes it.
Socket::Socket(Socket&& o) noexcept : fd_(o.fd_), timeout_(o.timeout_) { o.fd_ = -1; }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    timeout_ = o.timeout_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // fd_ is cleared before closing, so even a failing close leaves the object closed and the
  // destructor will not close the descriptor again.
  fd_ = -1;
  if (::close(fd) != 0) throwErrno(errno, "close");
}

void Socket::requireOpen() const {
  if (fd_ < 0) throw OSError(0, errnoText(EBADF));
}

void Socket::setTimeout(double seconds) {
  // Zero, negative, NaN and infinite values throw ValueError; the !(x > 0) form also rejects NaN.
  if (!(seconds > 0) || !std::isfinite(seconds)) throw ValueError("Timeout value out of range");
  timeout_ = seconds;
  // A closed socket only records the value.
  if (fd_ < 0) return;
  timeval tv{};
  // A time-out beyond 9.2e15 s (some 290 million years) is capped there, so
  // the cast below stays within time_t.
  const double capped = std::min(seconds, 9.2e15);
  tv.tv_sec = static_cast<time_t>(capped);
  // Rounds the fraction to microseconds. For example, 1.9999996 rounds to 1000000 µs, which the
  // next step carries into an extra second.
  tv.tv_usec = static_cast<suseconds_t>(std::llround((capped - static_cast<double>(tv.tv_sec)) * 1e6));
  if (tv.tv_usec >= 1000000) {
    tv.tv_sec += 1;
    tv.tv_usec -= 1000000;
  }
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "wait forever"
  // The same value bounds both receives and sends.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throwErrno(errno, "SO_RCVTIMEO");
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throwErrno(errno, "SO_SNDTIMEO");
}

void Socket::setOption(int level, int name, int value) {
  requireOpen();
  if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) throwErrno(errno, "setsockopt");
}

void Socket::bind(const sockaddr_in& addr) {
  requireOpen();
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throwErrno(errno, "bind");
}

void Socket::connect(const sockaddr_in& addr) {
  requireOpen();
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throwErrno(errno);
}

// Loops over partial sends until every byte is out. MSG_NOSIGNAL turns a send to a closed peer
// into an EPIPE error instead of a SIGPIPE signal.
void Socket::sendAll(const void* data, std::size_t n) {
  requireOpen();
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno);
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void Socket::sendTo(const void* data, std::size_t n, const sockaddr_in& to) {
  requireOpen();
  ssize_t k;
  do {
    k = ::sendto(fd_, data, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (k < 0 && errno == EINTR);
  if (k < 0) throwErrno(errno);
}

std::size_t Socket::recv(void* buf, std::size_t n) {
  requireOpen();
  ssize_t k;
  do {
    k = ::recv(fd_, buf, n, 0);
  } while (k < 0 && errno == EINTR);
  if (k < 0) throwErrno(errno);
  // A return of 0 is passed on unchanged; on a stream socket it means the peer has closed.
  return static_cast<std::size_t>(k);
}

std::size_t Socket::recvFrom(void* buf, std::size_t n, sockaddr_in& from) {
  requireOpen();
  socklen_t len = sizeof from;
  ssize_t k;
  do {
    k = ::recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), &len);
  } while (k < 0 && errno == EINTR);
  if (k < 0) throwErrno(errno);
  return static_cast<std::size_t>(k);
}

// Waits up to `seconds` for data without reading it, and throws TimeoutError when the time runs
// out.
void Socket::waitReadable(double seconds) {
  requireOpen();
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  for (;;) {
    // After EINTR the remaining time is recomputed from the fixed deadline, so interruptions do
    // not lengthen the wait.
    auto left = deadline - clock::now();
    if (left <= clock::duration::zero()) throw TimeoutError(0, "timed out");
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // ppoll takes nanoseconds, which avoids poll's millisecond rounding; for example, 1.5 s left
    // gives {1, 500000000}.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd p{fd_, POLLIN, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return;
    if (rc == 0) throw TimeoutError(0, "timed out");
    if (errno != EINTR) throwErrno(errno);
  }
}

// Reads out whatever is queued without blocking. count is the number of bytes read and head holds
// the first `keep` of them. eof is set on an orderly close, and overflow is set once `limit` bytes
// were read and more may still be waiting.
Socket::Drained Socket::drain(std::size_t keep, std::size_t limit) {
  requireOpen();
  Drained out;
  // The usual case is an idle socket: a zero-time poll tells it without
  // taking the socket's lock, cheaper than a receive that finds nothing.
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return out;
  std::uint8_t buf[4096];
  for (;;) {
    if (out.count >= limit) {
      out.overflow = true;
      return out;
    }
    // Each receive asks for no more than the rest of the limit, so count never goes past limit.
    // For example, a limit of 5000 reads 4096, then at most 904.
    ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, limit - out.count), MSG_DONTWAIT);
    if (k > 0) {
      const std::size_t n = static_cast<std::size_t>(k);
      // Only the first `keep` bytes are stored, even when they arrive over several receives.
      if (out.head.size() < keep) out.head.insert(out.head.end(), buf, buf + std::min(n, keep - out.head.size()));
      out.count += n;
      continue;
    }
    if (k == 0) {
      out.eof = true;
      return out;
    }
    if (errno == EINTR) continue;
    // Once nothing more is queued, the drain ends normally.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
    throwErrno(errno);
  }
}

std::optional<in_addr> Socket::peerAddress() const {
  if (fd_ < 0) return std::nullopt;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A socket that is closed, unconnected or not IPv4 has no peer address.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return std::nullopt;
  return a.sin_addr;
}

std::string Socket::describe() const {
  std::string out = "<socket fd=" + std::to_string(fd_) + ", family=AF_INET, type=SOCK_STREAM";
  if (fd_ >= 0) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      out += ", laddr=('" + ipv4Text(a.sin_addr) + "', " + std::to_string(ntohs(a.sin_port)) + ")";
    // len is reset because getsockname overwrote it.
    len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      out += ", raddr=('" + ipv4Text(a.sin_addr) + "', " + std::to_string(ntohs(a.sin_port)) + ")";
  }
  return out + ">";
}

}  // namespace plvcore::sockutil
