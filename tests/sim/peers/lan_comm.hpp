#pragma once
// A communication service whose only scanner is a LAN scanner aimed at one
// responder on loopback, sending from one listed interface address: what
// every end-to-end test needs to scan simulated devices without touching a
// real network.
#include <memory>
#include <string>
#include <vector>

#include "comm/lan_scanner.hpp"
#include "comm/net_info.hpp"
#include "comm/vaq_comm_service.hpp"

namespace plvcore::testing {

inline std::shared_ptr<VAQCommService> loopbackLanComm(const std::string& ifaceIp, const std::string& targetIp,
                                                       int targetPort) {
  LANScanner::Config cfg;
  cfg.netInfo = std::make_shared<ListedNetInfo>(std::vector<ListedNetInfo::Iface>{{"eth0", true, {ifaceIp}}});
  cfg.targetIP = targetIp;
  cfg.targetPort = targetPort;
  VAQCommService::ScannerTable t;
  t[DevInterface::LAN] = std::make_unique<LANScanner>(cfg);
  return std::make_shared<VAQCommService>(std::move(t), VAQCommService::ConnectionMaker{});
}

}  // namespace plvcore::testing
