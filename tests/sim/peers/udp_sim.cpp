/*
 * Runs a UDP peer that answers a fixed query. One thread polls the socket and handles each
 * datagram equal to kQuery: it counts it, logs the sender under mu_, and answers with every record
 * as its own datagram, shaped by the current fault, nulPadding and repeat.
 */
#include "sim/peers/udp_sim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plvcore::testing {

UdpSim::UdpSim(std::vector<std::string> records, std::string ip, int port, bool allowAnyAddress)
    : records_(std::move(records)), ip_(std::move(ip)) {
  if (!allowAnyAddress && ip_.rfind("127.", 0) != 0)
    throw std::invalid_argument("UdpSim binds 127.0.0.0/8 only, not " + ip_);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // An address that inet_pton cannot parse is refused with invalid_argument before any bind is
  // tried.
  if (::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr) != 1) {
    ::close(fd_);
    throw std::invalid_argument("UdpSim: bad address " + ip_);
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd_);
    throw std::runtime_error("UdpSim cannot bind " + ip_ + ":" + std::to_string(port) + ": " + std::strerror(e));
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread starts only after fd_ and port_ are set.
  thread_ = std::thread([this] { loop(); });
}

UdpSim::~UdpSim() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::vector<std::string> UdpSim::senders() const {
  std::lock_guard lk(mu_);
  return senders_;
}

void UdpSim::loop() {
  std::uint8_t buf[2048];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    // Only an exact match counts; other datagrams are neither counted nor logged.
    if (std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n)) != kQuery) continue;
    ++queries_;
    {
      char t[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, t, sizeof t);
      std::lock_guard lk(mu_);
      senders_.push_back(std::string(t) + ":" + std::to_string(ntohs(from.sin_port)));
    }
    auto send = [&](const Bytes& b) {
      ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), sizeof from);
    };
    // The fault is read once per query, so a change during an answer applies from the next query;
    // Silent still counts and logs the query.
    UdpFault f = fault_.load();
    if (f == UdpFault::Silent) continue;
    // With repeat at 0 nothing is sent, while the query is still logged.
    for (int r = 0; r < repeat.load(); ++r) {
      if (f == UdpFault::Garbled) send(Bytes{0xC3, 0x28});
      for (const auto& rec : records_) {
        Bytes b = textBytes(rec);
        b.insert(b.end(), static_cast<std::size_t>(nulPadding.load()), 0);
        if (f == UdpFault::Split) {
          // Example: record "AB" with nulPadding 2 is four bytes, sent as "AB" and then as two
          // NULs.
          std::size_t half = b.size() / 2;
          send(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(half)));
          send(Bytes(b.begin() + static_cast<std::ptrdiff_t>(half), b.end()));
        } else if (f == UdpFault::ExtraBytes) {
          // Four NULs separate the record from extra within the same datagram.
          b.insert(b.end(), 4, 0);
          b.insert(b.end(), extra.begin(), extra.end());
          send(b);
        } else {
          send(b);
        }
      }
    }
  }
}

}  // namespace plvcore::testing
