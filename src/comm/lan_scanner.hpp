// Finds devices on every IPv4 network of the machine: one UDP broadcast
// query per usable interface address, then a fixed listening period in
// which every datagram is one device's scan record.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "comm/dev_scanner.hpp"
#include "comm/net_info.hpp"

namespace plvcore {

class LANScanner : public DevScanner {
 public:
  static constexpr int SRC_PORT = 7025;
  // Listening period in seconds, indexed by the scan mode's value.
  static constexpr double RECV_TIMEOUT[2] = {2, 0.6};
  static constexpr int BUF_SIZE = 256;
  static constexpr const char* BROADCAST_IP = "255.255.255.255";
  static constexpr int BROADCAST_PORT = 5025;
  static constexpr const char* cmd = "IP? \n\r";

  // Where the interface listing comes from and where the query goes; tests
  // list loopback addresses and send to a responder on loopback.
  struct Config {
    std::shared_ptr<NetInfo> netInfo;
    std::string targetIP = BROADCAST_IP;
    int targetPort = BROADCAST_PORT;
  };

  LANScanner();
  explicit LANScanner(Config config);

  RetType scan(ScanMode scanMode = ScanMode::SCAN_NORMAL) override;

  // Usable IPv4 addresses with the up state of their interface, in listing
  // order (loopback "127.0.0.1" and link-local "169.254" left out).
  std::vector<std::pair<std::string, bool>> getNICs() const;
  // Listening slices for a scan mode: the period divided by the slice.
  int scanCount(ScanMode scanMode) const;

 private:
  RetType UdpScanning(const std::string& bindIP, int bindPort, int scanCount);
  static bool isScanRecord(const std::string& text);

  Config config_;
  double slice_ = 0.1;
  std::mutex queueMutex_;
  std::vector<std::string> recv_queue_;
};

}  // namespace plvcore
