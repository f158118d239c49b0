// An in-test TFTP server for write requests, on a loopback address: records
// the request (name, mode, options in order) and the data, and misbehaves
// on request (options ignored, an ERROR, a dropped or duplicated ACK, an
// answer from a wrong port, silence). Needs no root.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/peers/cmd_table.hpp"

namespace plvcore::testing {

enum class TftpMode {
  Oack,     // acknowledge the options with an OACK (echoing them, or `oack`);
            // when echoing, a blksize no transfer can use gets ERROR 8
  AckZero,  // ignore the options: ACK 0, block size 512
  Reject,   // answer the request with ERROR `errorCode` `errorText`
  Silent,   // take the request, never answer
};

class TftpSim {
 public:
  using Options = std::vector<std::pair<std::string, std::string>>;
  struct Request {
    std::string name, mode;
    Options options;
  };

  explicit TftpSim(std::string ip = "127.0.0.1", int port = 0);
  ~TftpSim();
  TftpSim(const TftpSim&) = delete;
  TftpSim& operator=(const TftpSim&) = delete;

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

  // How the server answers; the defaults make a well-behaved server.
  struct Behaviour {
    TftpMode mode = TftpMode::Oack;
    std::optional<Options> oack = std::nullopt;  // the OACK's options instead of the echo
    std::uint16_t errorCode = 2;
    std::string errorText = "Access violation";
    int dropAckOf = -1;          // the ACK of this block number is left out once
    int duplicateAckOf = -1;     // the ACK of this block number is sent twice
    bool wrongPortOnce = false;  // before the first ACK, one ACK from another port
  };
  // Set before the request arrives: the server thread takes a copy of it
  // when a request comes in, so a test never shares a field with it.
  void behave(Behaviour b);

  std::optional<Request> request() const;
  Bytes data() const;
  bool complete() const;
  // DATA packets received (retransmissions included).
  int dataPackets() const;
  // ERROR packets the client sent to the transfer port: (code, text).
  std::vector<std::pair<int, std::string>> clientErrors() const;
  // ERROR packets that reached the wrong-port socket.
  std::vector<std::pair<int, std::string>> wrongPortErrors() const;
  bool waitComplete(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  void loop();
  void transfer(const std::vector<std::uint8_t>& wrq, const void* from, unsigned fromLen);

  std::string ip_;
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Behaviour behaviour_;
  std::optional<Request> request_;
  Bytes data_;
  bool complete_ = false;
  int dataPackets_ = 0;
  std::vector<std::pair<int, std::string>> clientErrors_, wrongPortErrors_;
  std::thread thread_;
};

}  // namespace plvcore::testing
