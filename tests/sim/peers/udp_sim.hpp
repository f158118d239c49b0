// A simulated discovery responder: answers the LAN discovery query
// "IP? \n\r" with one datagram per configured scan record, sent back to the
// querying address and port. Binds a loopback address, or any address when
// the caller runs it inside a network namespace of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/peers/cmd_table.hpp"

namespace plvcore::testing {

enum class UdpFault {
  None,
  Silent,      // take the query, answer nothing
  Garbled,     // a datagram that is not UTF-8 (0xC3 0x28) before the records
  Split,       // each record as two datagrams (first half, second half)
  ExtraBytes,  // each record followed by NUL padding and then `extra`
};

class UdpSim {
 public:
  static constexpr const char* kQuery = "IP? \n\r";

  // `allowAnyAddress` is for tests that run in a network namespace they
  // made themselves; otherwise the address must be in 127.0.0.0/8.
  explicit UdpSim(std::vector<std::string> records, std::string ip = "127.0.0.1", int port = 0,
                  bool allowAnyAddress = false);
  ~UdpSim();
  UdpSim(const UdpSim&) = delete;
  UdpSim& operator=(const UdpSim&) = delete;

  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  void setFault(UdpFault f) { fault_ = f; }
  // NUL bytes appended to every record (devices pad their reply).
  std::atomic<int> nulPadding{0};
  Bytes extra = textBytes("junk");
  // Answers each query this many times (a device that answers twice).
  std::atomic<int> repeat{1};

  int queries() const { return queries_.load(); }
  // Sender addresses of the queries, "ip:port".
  std::vector<std::string> senders() const;

 private:
  void loop();

  std::vector<std::string> records_;
  std::string ip_;
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<UdpFault> fault_{UdpFault::None};
  std::atomic<int> queries_{0};
  mutable std::mutex mu_;
  std::vector<std::string> senders_;
  std::thread thread_;
};

}  // namespace plvcore::testing
