/*
 * Supplies network facts: interface states and addresses, taken from getifaddrs or from a fixed
 * list, and on Linux the connection table parsed from /proc/net. SystemNetInfo walks the kernel's
 * address list once per query and merges entries that share a name into one interface, in
 * first-seen order. ListedNetInfo turns its fixed list into the same shapes, giving each IPv4
 * address a /24 mask. readConnectionTable reads the four tcp/udp tables in a fixed order into one
 * vector. ConnTableEntry::remoteIs then matches each entry against an IPv4 endpoint.
 */
#include "comm/net_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "comm/socket_util.hpp"
#include "plvcore/errors.hpp"

namespace plvcore {

namespace {

// Returns the numeric text of an IPv4 or IPv6 socket address. A null pointer or another family
// gives an empty string, which NicAddress::text prints as None.
std::string sockText(const sockaddr* sa) {
  if (!sa) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

class SystemNetInfo final : public NetInfo {
 public:
  std::vector<std::pair<std::string, bool>> interfaceStates() const override {
    std::vector<std::pair<std::string, bool>> out;
    // getifaddrs yields one entry per address, so one interface appears several times. Only its
    // first entry adds it to the list.
    walk([&](const ifaddrs* ifa) {
      for (const auto& e : out)
        if (e.first == ifa->ifa_name) return;
      out.emplace_back(ifa->ifa_name, (ifa->ifa_flags & IFF_UP) != 0);
    });
    return out;
  }
  std::vector<std::pair<std::string, std::vector<NicAddress>>> interfaceAddresses() const override {
    std::vector<std::pair<std::string, std::vector<NicAddress>>> out;
    walk([&](const ifaddrs* ifa) {
      std::vector<NicAddress>* list = nullptr;
      for (auto& e : out)
        if (e.first == ifa->ifa_name) list = &e.second;
      // The interface is added before any address check, so an interface with no usable address
      // still appears, with an empty list.
      if (!list) list = &out.emplace_back(ifa->ifa_name, std::vector<NicAddress>{}).second;
      // Entries without an address, and families other than IPv4 and IPv6, add nothing to the
      // list.
      if (!ifa->ifa_addr) return;
      int fam = ifa->ifa_addr->sa_family;
      if (fam != AF_INET && fam != AF_INET6) return;
      NicAddress a;
      a.family = fam;
      a.address = sockText(ifa->ifa_addr);
      a.netmask = sockText(ifa->ifa_netmask);
      // ifa_broadaddr and ifa_dstaddr share one field of the getifaddrs record, so the flags
      // decide which meaning it has. At most one of broadcast and ptp is filled.
      if (ifa->ifa_flags & IFF_BROADCAST)
        a.broadcast = sockText(ifa->ifa_broadaddr);
      else if (ifa->ifa_flags & IFF_POINTOPOINT)
        a.ptp = sockText(ifa->ifa_dstaddr);
      list->push_back(std::move(a));
    });
    return out;
  }

 private:
  template <class F>
  static void walk(F&& f) {
    ifaddrs* head = nullptr;
    // If the system listing fails, OSError is thrown with errno and its text.
    if (::getifaddrs(&head) != 0) throw OSError(errno, sockutil::errnoText(errno));
    // The list is freed on both normal and exceptional exit, so a callback that throws does not
    // leave it allocated.
    try {
      for (const ifaddrs* p = head; p; p = p->ifa_next) f(p);
    } catch (...) {
      ::freeifaddrs(head);
      throw;
    }
    ::freeifaddrs(head);
  }
};

std::string optText(const std::string& s) { return s.empty() ? "None" : "'" + s + "'"; }

}  // namespace

std::string NicAddress::text() const {
  return std::string("snicaddr(family=") + (family == AF_INET6 ? "AF_INET6" : "AF_INET") + ", address='" + address +
         "', netmask=" + optText(netmask) + ", broadcast=" + optText(broadcast) + ", ptp=" + optText(ptp) + ")";
}

std::shared_ptr<NetInfo> systemNetInfo() { return std::make_shared<SystemNetInfo>(); }

std::vector<std::pair<std::string, bool>> ListedNetInfo::interfaceStates() const {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& i : ifaces_) out.emplace_back(i.name, i.up);
  return out;
}

std::vector<std::pair<std::string, std::vector<NicAddress>>> ListedNetInfo::interfaceAddresses() const {
  std::vector<std::pair<std::string, std::vector<NicAddress>>> out;
  for (const auto& i : ifaces_) {
    std::vector<NicAddress> l;
    for (const auto& a : i.ipv4) l.push_back(NicAddress{AF_INET, a, "255.255.255.0", "", ""});
    out.emplace_back(i.name, std::move(l));
  }
  return out;
}

bool ConnTableEntry::remoteIs(in_addr a, int port) const {
  // Port 0 means the socket has no remote end, so it never matches, even when port 0 is asked for.
  if (remotePort != port || port == 0) return false;
  // Both sides hold the address bytes in network order: s_addr by definition, and remote because
  // parseProcAddr writes each parsed word back in native layout.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
  // An IPv4 entry compares only its first four bytes; the rest of remote stays zero.
  if (!v6) return std::memcmp(remote.data(), b, 4) == 0;
  // IPv4-mapped IPv6 (::ffff:a.b.c.d).
  static const std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(remote.data(), prefix, 12) == 0 && std::memcmp(remote.data() + 12, b, 4) == 0;
}

#if defined(__linux__)

namespace {

// "0100007F:13A5": the address words as the kernel holds them, each printed
// as a native 32-bit number, then the port.
bool parseProcAddr(const std::string& field, bool v6, ConnTableEntry& e) {
  auto colon = field.find(':');
  if (colon == std::string::npos) return false;
  std::string addr = field.substr(0, colon);
  std::size_t words = v6 ? 4 : 1;
  // Each 32-bit word takes eight hex digits: 8 for IPv4 and 32 for IPv6. Any other length rejects
  // the line.
  if (addr.size() != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    // Copying the parsed native value back with memcpy restores the kernel's byte layout. For
    // example, 0100007F on a little-endian host gives the bytes 7F 00 00 01, which is 127.0.0.1.
    std::uint32_t v = static_cast<std::uint32_t>(std::stoul(addr.substr(w * 8, 8), nullptr, 16));
    std::memcpy(e.remote.data() + w * 4, &v, 4);
  }
  // The port is plain hex in host order; for example, 13A5 is 5029.
  e.remotePort = static_cast<int>(std::stoul(field.substr(colon + 1), nullptr, 16));
  return true;
}

void readProcTable(const char* kind, bool v6, bool tcp, std::vector<ConnTableEntry>& out) {
  std::string path = std::string("/proc/net/") + kind;
  std::ifstream in(path);
  if (!in) {
    int err = errno;
    // A kernel without IPv6 has no tcp6/udp6 table.
    if (v6 && err == ENOENT) return;
    throw OSError(err, sockutil::errnoText(err) + ": '" + path + "'");
  }
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string sl, local, rem, st;
    // The first four columns are slot, local address, remote address and state. A line with fewer
    // columns is skipped.
    if (!(ls >> sl >> local >> rem >> st)) continue;
    ConnTableEntry e;
    e.kind = kind;
    e.v6 = v6;
    // stoul throws on malformed hex. Such a line is skipped instead of failing the whole read.
    try {
      if (!parseProcAddr(rem, v6, e)) continue;
      // State 01 is ESTABLISHED in the kernel's TCP numbering. UDP entries are never marked
      // established.
      e.established = tcp && std::stoul(st, nullptr, 16) == 1;
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(e);
  }
}

}  // namespace

// Tables are read in the order tcp, tcp6, udp, udp6. A missing IPv6 table is skipped; any other
// table that cannot be opened throws OSError.
std::vector<ConnTableEntry> readConnectionTable() {
  std::vector<ConnTableEntry> out;
  readProcTable("tcp", false, true, out);
  readProcTable("tcp6", true, true, out);
  readProcTable("udp", false, false, out);
  readProcTable("udp6", true, false, out);
  return out;
}

#else

// On other platforms, any call throws OSError with error number 0.
std::vector<ConnTableEntry> readConnectionTable() {
  throw OSError(0, "the connection table is only read on Linux in this build");
}

#endif

}  // namespace plvcore
