/*
 * Finds devices on the local networks: getNICs picks the host's IPv4 addresses, and scan starts
 * one UdpScanning thread per address whose interface is up. Each thread sends the query from its
 * own source port and then listens in slices. Replies that look like scan records go into
 * recv_queue_ under queueMutex_. After all threads are joined, scan returns those records with the
 * first failure's code, if any.
 */
#include "comm/lan_scanner.hpp"

#include <sys/socket.h>

#include <thread>

#include "comm/socket_util.hpp"
#include "core/numbers.hpp"

namespace plvcore {

LANScanner::LANScanner() : LANScanner(Config{}) {}

LANScanner::LANScanner(Config config) : config_(std::move(config)) {
  if (!config_.netInfo) config_.netInfo = systemNetInfo();
}

std::vector<std::pair<std::string, bool>> LANScanner::getNICs() const {
  const auto states = config_.netInfo->interfaceStates();
  const auto addrs = config_.netInfo->interfaceAddresses();
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [ifname, list] : addrs) {
    for (const auto& a : list) {
      if (a.family != AF_INET) continue;
      if (a.address.find("127.0.0.1") != std::string::npos) continue;
      if (a.address.find("169.254") != std::string::npos) continue;
      // An interface the state listing does not name counts as down.
      bool up = false;
      for (const auto& s : states)
        if (s.first == ifname) up = s.second;
      _logger.debug(std::string("[") + (up ? "UP" : "DOWN") + "] " + a.text());
      // An address found on several interfaces stays one entry, and the last interface listed
      // decides whether it is up.
      bool seen = false;
      for (auto& e : out)
        if (e.first == a.address) {
          e.second = up;
          seen = true;
        }
      if (!seen) out.emplace_back(a.address, up);
    }
  }
  return out;
}

int LANScanner::scanCount(ScanMode scanMode) const {
  auto idx = value(scanMode);
  if (idx < 0 || idx > 1) throw ValueError("scan mode value must be 0 or 1, not " + std::to_string(idx));
  // The count is how many receive slices fit in the mode's listening period, truncated: a 3 s
  // period with 0.4 s slices would give 7.
  return static_cast<int>(num::truncToInt(RECV_TIMEOUT[idx] / slice_));
}

RetType LANScanner::scan(ScanMode scanMode) {
  _logger.info("Scan LAN");
  {
    std::lock_guard lk(queueMutex_);
    recv_queue_.clear();
  }
  const auto nics = getNICs();
  const int count = scanCount(scanMode);

  std::vector<std::string> down;
  std::vector<RetType> results;
  std::vector<std::thread> tasks;
  // Needed for the slot pointers: with room for every address, emplace_back never reallocates, so
  // the pointers the threads write through stay valid.
  results.reserve(nics.size());
  // One task per up address, all listening at the same time, so a scan
  // lasts one listening period however many networks there are.
  try {
    for (std::size_t k = 0; k < nics.size(); ++k) {
      const auto& [ip, up] = nics[k];
      if (!up) {
        down.push_back(ip);
        continue;
      }
      results.emplace_back();
      RetType* slot = &results.back();
      // k also counts down addresses, so each address keeps a distinct port; for example, the
      // third listed binds SRC_PORT + 2.
      const int port = SRC_PORT + static_cast<int>(k);
      tasks.emplace_back([this, ip = ip, port, count, slot] { *slot = UdpScanning(ip, port, count); });
    }
  } catch (...) {
    for (auto& t : tasks) t.join();
    throw;
  }
  for (auto& t : tasks) t.join();

  List records;
  {
    std::lock_guard lk(queueMutex_);
    for (const auto& r : recv_queue_) records.push_back(Value(r));
  }
  // A failed address decides the code and message, but what the other
  // addresses found is kept.
  for (const auto& r : results) {
    // The first failure in address order wins, and later failures are not reported.
    if (!r.ok()) return RetType(r.RetCode, r.RetMsg, Value(std::move(records)));
  }
  RetType ret = RetType::withData(Value(records));
  if (records.empty() && !down.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < down.size(); ++i) list += (i ? ", '" : "'") + down[i] + "'";
    ret.RetMsg = "Down interfaces: " + list + "]";
  }
  return ret;
}

bool LANScanner::isScanRecord(const std::string& text) {
  // "SN,ip" passes; ",x" and text without a comma do not.
  auto comma = text.find(',');
  return comma != std::string::npos && comma > 0;
}

// Binds to one local address, sends the query once and then waits scanCount slices of slice_ each.
// The result carries only an error, never the records.
RetType LANScanner::UdpScanning(const std::string& bindIP, int bindPort, int scanCount) {
  RetType ret;
  sockutil::Socket sock;
  const std::string where = bindIP + ":" + std::to_string(bindPort);
  try {
    sock = sockutil::Socket(AF_INET, SOCK_DGRAM);
    sock.setOption(SOL_SOCKET, SO_BROADCAST, 1);
    sock.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
#if defined(__linux__)
    sock.setOption(SOL_SOCKET, SO_REUSEPORT, 1);
#endif
    sock.setTimeout(slice_);
    auto local = sockutil::parseIPv4(bindIP);
    // A bad address is raised as OSError so that it gets the bind-error message below.
    if (!local) throw OSError(EINVAL, "illegal IP address string passed to bind: '" + bindIP + "'");
    sock.bind(sockutil::makeAddr(*local, bindPort));
    auto target = sockutil::resolveIPv4(config_.targetIP);
    // Sends 6 bytes of cmd to the configured target address and port.
    sock.sendTo(cmd, 6, sockutil::makeAddr(target, config_.targetPort));
  } catch (const OSError& e) {
    ret = RetType(RetCode::ERROR_SOCKET,
                  "UDP bind error with " + where + ", please check RJ45 cable or network settings");
    _logger.exception(ret.msg(), e);
    return ret;
  } catch (const std::exception& e) {
    ret = RetType(RetCode::ERROR_SOCKET, "UDP creation error with " + where);
    _logger.exception(ret.msg(), e);
    return ret;
  }

  bool found = false;
  std::uint8_t buf[BUF_SIZE];
  for (int i = 0; i < scanCount; ++i) {
    try {
      sockaddr_in from{};
      // A slice with no datagram ends in TimeoutError, which is caught below, and listening goes
      // on with the next slice.
      sock.waitReadable(slice_);
      std::size_t n = sock.recvFrom(buf, sizeof buf, from);
      _logger.info("[" + bindIP + "] Recv info from: " + sockutil::ipv4Text(from.sin_addr));
      std::string text(reinterpret_cast<const char*>(buf), n);
      while (!text.empty() && text.back() == '\0') text.pop_back();
      // Something that is not a device's record is not a reason to stop
      // listening for the devices that may still answer.
      if (!num::isValidUtf8(text)) {
        _logger.warning("[" + bindIP + "] Skipping a reply that is not UTF-8 text: " + sockutil::printable(buf, n));
        continue;
      }
      if (!isScanRecord(text)) {
        _logger.warning("[" + bindIP + "] Skipping a reply that is not a scan record: " + sockutil::printable(buf, n));
        continue;
      }
      {
        std::lock_guard lk(queueMutex_);
        recv_queue_.push_back(std::move(text));
      }
      found = true;
    } catch (const TimeoutError&) {
      // Only the first and last timeouts are logged, with the count padded to two places, for
      // example " 0".
      if (i == 0 || i == scanCount - 1) {
        std::string num = std::to_string(i);
        if (num.size() < 2) num = " " + num;
        _logger.debug("[" + bindIP + "] UDP Timeout at the count: " + num);
      }
    } catch (const std::exception& e) {
      ret = RetType(RetCode::ERROR_SOCKET, "UDP recv error");
      _logger.exception("UDP recv error", e);
      // Any other receive error stops listening on this address; records it already queued stay in
      // recv_queue_.
      break;
    }
  }
  if (!found) _logger.debug("[" + bindIP + "] Found nothing");
  return ret;
}

}  // namespace plvcore
