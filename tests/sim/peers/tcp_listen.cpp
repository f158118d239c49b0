/*
 * Creates the listening IPv4 TCP socket for a simulated peer and reports the port it actually got,
 * so a caller passing port 0 learns the ephemeral port from getsockname.
 */
#include "sim/peers/tcp_listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace plvcore::testing {

TcpListener listenTcp(const std::string& who, const std::string& ip, int port, int backlog) {
  TcpListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) throw std::runtime_error(who + " socket: " + std::strerror(errno));
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  // Bind and listen failures share one path: errno is saved before close can overwrite it, and the
  // socket is closed so nothing is left open.
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.fd, backlog) != 0) {
    const int e = errno;
    ::close(l.fd);
    throw std::runtime_error(who + " cannot listen on " + ip + ":" + std::to_string(port) + ": " + std::strerror(e));
  }
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace plvcore::testing
