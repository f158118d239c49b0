// A simulated LAN device: a TCP peer on a loopback address that answers
// each command from a reply table, with switches for the faults a real link
// shows (a dropped link, a silent device, garbled, split or trailing bytes).
// Each received chunk is one command (the connection sends one command and
// waits for its reply; TCP_NODELAY keeps commands apart). Commands sent
// back to back without waiting (no-reply commands) may arrive as one chunk:
// with `splitLines` set, a chunk is cut after every line feed instead.
// Commands that carry a definite-length block (CommandTable::block) are read
// by their byte count instead, across as many chunks as they take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/peers/cmd_table.hpp"

namespace plvcore::testing {

enum class TcpFault {
  None,
  CloseMidCommand,  // read the command, then close the link without a reply
  Silent,           // read the command, never answer
  Garbled,          // answer bytes that are not UTF-8 text (0xC3 0x28 0xA0 0xA1)
  Split,            // answer in two pieces, `splitDelay` apart
  ExtraBytes,       // answer, then `extra` after `extraDelay` (stale for the next command)
};

class TcpSim {
 public:
  // Listens on ip:port (port 0: an ephemeral port, see port()).
  // `allowAnyAddress` is for tests that run in a network namespace they
  // made themselves; otherwise the address must be in 127.0.0.0/8.
  explicit TcpSim(CommandTable table, std::string ip = "127.0.0.1", int port = 0, bool allowAnyAddress = false);
  ~TcpSim();
  TcpSim(const TcpSim&) = delete;
  TcpSim& operator=(const TcpSim&) = delete;
  // Stops accepting and serving and waits for every thread of the peer; the
  // destructor does it too. An owner whose handlers reach back into the
  // peer stops it before letting the peer go.
  void stop();

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

  // Applies `fault` to the next `times` commands (-1: until cleared).
  void setFault(TcpFault fault, int times = -1);
  void clearFault() { setFault(TcpFault::None, 0); }
  std::atomic<bool> splitLines{false};
  std::chrono::milliseconds splitDelay{30};
  std::chrono::milliseconds extraDelay{30};
  Bytes extra = textBytes("STALE");

  // Every command received, in order (trailing white space kept).
  std::vector<std::string> commands() const;
  std::size_t commandCount() const;
  // The commands received after the first `mark` (a commandCount() taken
  // earlier); none when no more have come.
  std::vector<std::string> commandsSince(std::size_t mark) const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // Closes every open client link (the device resets its side).
  void dropClients();
  // Waits until `n` commands have arrived (false on time-out).
  bool waitCommands(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) const;

  // Shared state of the table's handlers.
  std::map<std::string, std::string> state;

 private:
  void acceptLoop();
  void serve(int fd);
  void handle(int fd, const std::string& cmd, bool& closeLink);
  TcpFault takeFault();

  CommandTable table_;
  std::string ip_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex tableMu_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TcpFault fault_ = TcpFault::None;
  int faultTimes_ = 0;
  std::vector<std::string> commands_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace plvcore::testing
