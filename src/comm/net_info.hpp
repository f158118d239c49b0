// Network information: the interfaces with their up/down state and
// addresses (for the LAN scan), and the machine's table of network
// connections (for the TCP link check). The interface listing sits behind
// an interface so that tests can hand the scanner addresses of their own.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plvcore {

struct NicAddress {
  int family = AF_INET;
  std::string address;
  std::string netmask;
  std::string broadcast;
  std::string ptp;
  // "snicaddr(family=AF_INET, address='..', netmask='..', broadcast='..', ptp=None)"
  std::string text() const;
};

class NetInfo {
 public:
  virtual ~NetInfo() = default;
  // Every interface by name with its up state, in listing order.
  virtual std::vector<std::pair<std::string, bool>> interfaceStates() const = 0;
  // Every interface by name with its addresses, in listing order.
  virtual std::vector<std::pair<std::string, std::vector<NicAddress>>> interfaceAddresses() const = 0;
};

// The machine's interfaces (getifaddrs).
std::shared_ptr<NetInfo> systemNetInfo();

// A fixed list of interfaces, each with an up state and IPv4 addresses.
class ListedNetInfo : public NetInfo {
 public:
  struct Iface {
    std::string name;
    bool up = true;
    std::vector<std::string> ipv4;
  };
  explicit ListedNetInfo(std::vector<Iface> ifaces) : ifaces_(std::move(ifaces)) {}
  std::vector<std::pair<std::string, bool>> interfaceStates() const override;
  std::vector<std::pair<std::string, std::vector<NicAddress>>> interfaceAddresses() const override;

 private:
  std::vector<Iface> ifaces_;
};

// One socket of the machine's connection table.
struct ConnTableEntry {
  std::string kind;                  // "tcp", "tcp6", "udp", "udp6"
  bool v6 = false;                   // remote held as IPv6 (IPv4-mapped counts as IPv4 below)
  std::array<std::uint8_t, 16> remote{};
  int remotePort = 0;                // 0: no remote end
  bool established = false;          // TCP only; UDP sockets have no state
  // True when the remote end is exactly this IPv4 address and port.
  bool remoteIs(in_addr a, int port) const;
};

// Every socket of every process of this network namespace, IPv4 and IPv6,
// TCP and UDP. Throws OSError when the table cannot be read.
std::vector<ConnTableEntry> readConnectionTable();

}  // namespace plvcore
