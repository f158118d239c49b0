// Small RAII wrapper over POSIX sockets and the address helpers that the
// LAN scanner and the TCP connection share. Failures are thrown as OSError
// (TimeoutError when a time-out elapsed) with the platform's error text.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"

namespace plvcore::sockutil {

// "[Errno N] text" for an errno value.
std::string errnoText(int err);
// Throws TimeoutError for EAGAIN/EWOULDBLOCK/EINPROGRESS, else OSError.
[[noreturn]] void throwErrno(int err, const std::string& context = "");

// Dotted-decimal IPv4 text, four fields of 0-255 written in decimal (leading
// zeros allowed and read as decimal, not octal). None when not of that form.
std::optional<in_addr> parseIPv4(std::string_view text);
// parseIPv4, or else a host-name look-up restricted to IPv4. Throws OSError.
in_addr resolveIPv4(const std::string& host);
std::string ipv4Text(in_addr a);

// The bytes as a Python-like bytes literal (b'OK\r\n'), for debug lines.
std::string printable(const std::uint8_t* data, std::size_t n);
inline std::string printable(const Bytes& b) { return printable(b.data(), b.size()); }

class Socket {
 public:
  Socket() = default;
  // A new socket; throws OSError.
  Socket(int domain, int type);
  ~Socket();
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Closes the descriptor; the object stays, closed. Throws OSError when the
  // system reports a failure (the descriptor is released all the same).
  void close();

  // Bounds every later connect, send and receive (seconds, > 0). Kept on a
  // closed socket too.
  void setTimeout(double seconds);
  double timeout() const { return timeout_; }
  void setOption(int level, int name, int value);

  void bind(const sockaddr_in& addr);
  void connect(const sockaddr_in& addr);
  // Sends every byte (MSG_NOSIGNAL).
  void sendAll(const void* data, std::size_t n);
  void sendTo(const void* data, std::size_t n, const sockaddr_in& to);
  // One receive; 0 means end of stream. Throws TimeoutError on time-out.
  std::size_t recv(void* buf, std::size_t n);
  std::size_t recvFrom(void* buf, std::size_t n, sockaddr_in& from);
  // Waits up to `seconds` for something to read (high-resolution timer;
  // the socket time-out itself is kept to the kernel's tick). Throws
  // TimeoutError when nothing came.
  void waitReadable(double seconds);
  // What drain() found: the first bytes (for a log line), how many were
  // read and thrown away in all, whether the peer closed its end, and
  // whether more than the limit was waiting (a peer sending faster than it
  // can be read).
  struct Drained {
    Bytes head;
    std::size_t count = 0;
    bool eof = false;
    bool overflow = false;
  };
  // Reads and discards the bytes already waiting, without blocking: at most
  // `limit` bytes, keeping only the first `keep` of them.
  Drained drain(std::size_t keep, std::size_t limit);

  std::string describe() const;
  // The connected peer's IPv4 address, none when not connected.
  std::optional<in_addr> peerAddress() const;

 private:
  void requireOpen() const;
  int fd_ = -1;
  double timeout_ = 0;
};

sockaddr_in makeAddr(in_addr a, int port);

}  // namespace plvcore::sockutil
