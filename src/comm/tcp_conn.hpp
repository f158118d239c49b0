// The link to a device on the LAN: one TCP client socket to port 5025 of
// the device's IPv4 address, text commands and replies decoded by type.
#pragma once

#include <optional>
#include <string>

#include "comm/dev_connection.hpp"
#include "comm/socket_util.hpp"

namespace plvcore {

class TCPConn : public DevConnection {
 public:
  static constexpr int BUF_SIZE = 1024;
  static constexpr int DEFAULT_PORT = 5025;
  // The address the devices leave the factory with.
  static constexpr const char* DEFAULT_ADDRESS = "192.168.100.100";
  static constexpr int CONNECT_RETRY = 3;
  static constexpr int SEND_PASSES = 3;
  // Stale bytes before a command: at most this many are read and thrown
  // away (more is a link fault), the first STALE_KEEP kept for the log.
  static constexpr std::size_t STALE_LIMIT = 64 * 1024;
  static constexpr std::size_t STALE_KEEP = 256;

  explicit TCPConn(std::string address = DEFAULT_ADDRESS, int port = DEFAULT_PORT);
  ~TCPConn() override;

  bool initConnection() override { return initConnection(CONNECT_RETRY); }
  // Up to `retry` connect attempts, each on a fresh socket.
  bool initConnection(int retry);
  bool initConnectionWith(const ConnInitOptions& options) override {
    return initConnection(options.retry.value_or(CONNECT_RETRY));
  }
  // Looks for an established connection to HOST:PORT in the machine's
  // connection table; closes the link when there is none. Throws OSError
  // when the table cannot be read.
  std::optional<bool> getConnAvailable() override;
  // Throws RuntimeError before the first initConnection (no socket yet).
  void setConnTimeout(std::optional<double> timeout = std::nullopt) override;
  void _set_tcp_keepalive(int after_idle_sec = 10, int interval_sec = 5, int max_fails = 4);
  RetType sendCmd(const Value& cmd, RspType rspType = RspType::RSP_NONE, double user_delay = 0.01,
                  bool trace = true) override;
  // Sends the text as it is: no logging, no reopening, no retry. None on
  // success, the failure record otherwise.
  std::optional<RetType> pureSendTcpCmd(const std::string& cmd) override;
  // One read of at most bufSize bytes, decoded with backslash escapes.
  RetType pureRecvTcp(int bufSize = BUF_SIZE) override;

  std::string HOST;
  int PORT;

  // The stored time-out that every (re)open applies.
  double storedTimeout() const override { return TIMEOUT_; }
  std::optional<bool> readiness() const { return connReady(); }
  // The socket's descriptor, -1 when there is none or it is closed.
  int socketFd() const { return sock_ ? sock_->fd() : -1; }

  // The name of the operating system as the keep-alive setting tells them
  // apart: "Linux", "Darwin", "Windows".
  static const char* systemName();

 protected:
  void closeLink() override;
  std::string notOpenedText() const override { return "Socket not init, skip closing"; }
  void logCloseFailure(const std::exception& e) const override;

 private:
  RetType sendOneCmd(const Value& cmd, RspType rspType, double user_delay, bool trace);
  bool socketClosed() const { return !sock_ || !sock_->isOpen(); }
  // Makes a fresh socket with no-delay and the stored time-out.
  void makeSocket();
  void linkFailed(const std::string& errText, RetType& ret);

  std::optional<sockutil::Socket> sock_;
  double TIMEOUT_ = 3;
  std::string lastConnectError_;
};

}  // namespace plvcore
