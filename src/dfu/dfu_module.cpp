// The firmware update's module-level operations: console logging set-up,
// firewall probe, post-update check and target discovery.
#include <arpa/inet.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "comm/tcp_conn.hpp"
#include "comm/vaq_comm_service.hpp"
#include "core/numbers.hpp"
#include "core/settle_wait.hpp"
#include "core/system_name.hpp"
#include "dfu/dfu_internal.hpp"

namespace plvcore {

namespace dfu {

// Sets up the firmware update's console logging, probes the host firewall, checks a device after
// an update and picks the update target from a LAN scan. ensureDfuLogging adds a console sink that
// prints upper-case level names, but only when no logging is set up yet. findTargetDevice scans
// through a VAQCommService, normalises the records with parseScanedResult and returns the first
// entry matching the SN or address. getCurrentFirewall runs platform commands, or a runner from
// its environment, and reports which firewalls look on. postDFUCheck waits out the flashing time,
// then reconnects over TCP and compares the reported firmware version with the image's.
Logger dfuLogger() { return getLogger("DFU"); }

namespace {

// Level names in upper case, as the firmware update's console lines show them.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Maps spdlog levels onto the console's names: trace and debug both show as DEBUG, warn as
  // WARNING and err as ERROR; any level not listed, such as off, falls back to INFO.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* text = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = "INFO"; break;
      case spdlog::level::warn: text = "WARNING"; break;
      case spdlog::level::err: text = "ERROR"; break;
      case spdlog::level::critical: text = "CRITICAL"; break;
      default: break;
    }
    dest.append(text, text + std::strlen(text));
  }
  // spdlog copies custom flags when it clones a formatter; this flag holds no state, so a fresh
  // instance is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// Standard output in the line format "2026-12-14 10:09:00,123 - DFU [INFO] message".
// It keeps its own format when the loggers set theirs on every shared sink.
class DfuConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  DfuConsoleSink() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag letter '*' is bound to UpperLevelFlag, so "%*" in the pattern prints its level
    // name; %e is the milliseconds and %n the logger name.
    f->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n [%*] %v");
    own_ = std::move(f);
  }

 protected:
  // Formats with the sink's own formatter, whatever formatter the logger set, and writes the bytes
  // to stdout under base_sink's mutex.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    own_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
  }
  void flush_() override { std::fflush(stdout); }
  // Both overrides drop what the loggers push down, which is how the sink keeps its own pattern on
  // a shared sink.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::unique_ptr<spdlog::formatter> own_;
};

// Runs a command through the shell and returns its exit status with everything it wrote to
// standard output; stderr is not captured. A command ended by a signal reports -1, and a failure
// to start or reap it throws OSError.
std::pair<int, std::string> runShell(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw OSError(errno, "cannot run '" + cmd + "'");
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, so the child is never left blocked on a full pipe while
  // pclose waits for it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  if (st == -1) throw OSError(errno, "cannot wait for '" + cmd + "'");
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace
}  // namespace dfu

void ensureDfuLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The sink is added at most once per process, and not at all when VAQ logging was applied or
    // another shared sink exists, so lines are not printed twice.
    if (VAQLogging::applied() || hasSharedSinks()) return;
    auto sink = std::make_shared<dfu::DfuConsoleSink>();
    sink->set_level(spdlog::level::info);
    addSharedSink(std::move(sink));
  });
}

// ---------------------------------------------------------------------------
// Firewall probe

std::optional<Dict> get_linux_distribution(const std::string& path) {
  // A missing file is no error: the caller treats nullopt as an unknown distribution. A file that
  // exists but cannot be opened throws OSError.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path);
  if (!in) throw OSError(errno, "cannot read " + path);
  Dict d;
  for (std::string line; std::getline(in, line);) {
    // Lines without '=' are skipped; every other line is stripped as a whole and split at its
    // first '=', and the value loses surrounding quotes, so PRETTY_NAME="Ubuntu 22.04" stores
    // Ubuntu 22.04.
    if (line.find('=') == std::string::npos) continue;
    const std::string_view t = num::strip(line);
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    d.set(std::string(t.substr(0, eq)), std::string(num::strip(t.substr(eq + 1), "\"")));
  }
  // bad() tells a read error apart from the normal end of file that stops getline.
  if (in.bad()) throw OSError(errno, "cannot read " + path);
  return d;
}

// The address is not used; the probe looks at the machine it runs on. env can replace the OS name,
// the output stream, the command runner and the os-release path, so the probe can run without the
// real commands.
Dict getCurrentFirewall(const std::string& /*address*/, const FirewallEnv& env) {
  const Logger log = dfu::dfuLogger();
  const std::string os = env.osName.empty() ? plvcore::systemName() : env.osName;
  std::ostream& out = env.out ? *env.out : std::cout;
  auto run = [&](const std::string& cmd) {
    // A non-zero status throws OSError and output that is not UTF-8 throws ValueError, so each
    // probe command either yields text or fails the whole call.
    const auto [status, output] = env.run ? env.run(cmd) : dfu::runShell(cmd);
    if (status != 0)
      throw OSError("firewall probe '" + cmd + "' ended with status " + std::to_string(status));
    if (!num::isValidUtf8(output)) throw ValueError("output of firewall probe '" + cmd + "' is not UTF-8");
    return output;
  };

  if (os == "Windows") {
    Dict m{{"private", false}, {"public", false}};
    // The repeated group keeps only its last letter, so "State ON" captures N and "State OFF"
    // captures F; only N marks the profile as on.
    static const std::regex state("State[ ]*([A-Za-z])*");
    for (const char* profile : {"private", "public"}) {
      // chcp 65001 switches the console code page to UTF-8 before netsh runs, so its output can
      // pass the UTF-8 check in run.
      const std::string output = run(fmt::format("chcp 65001 | netsh advfirewall show {} state", profile));
      std::smatch found;
      if (!std::regex_search(output, found, state))
        throw ValueError(std::string("no firewall state in the output for the ") + profile + " profile");
      if (found[1].matched && found[1].str() == "N") {
        log.warning(fmt::format("Your {} firewall is ON", profile));
        m.set(profile, true);
      }
    }
    return m;
  }

  Dict m{{"firewall", false}};
  if (os == "Linux") {
    const std::optional<Dict> dist = get_linux_distribution(env.osReleasePath);
    // An absent or empty os-release leaves firewall false without running any command.
    if (!dist || dist->empty()) return m;
    auto entry = [&](const char* key) -> std::optional<std::string> {
      const Value* v = dist->find(key);
      return v && v->isText() ? std::optional<std::string>(v->asText()) : std::nullopt;
    };
    const auto id = entry("ID");
    const auto pretty = entry("PRETTY_NAME");
    out << "ID: " << id.value_or("None") << "\n";
    out << "Pretty Name: " << pretty.value_or("None") << "\n";
    std::string cmd;
    // Ubuntu is recognised by its ID and CentOS by its pretty name; every other distribution
    // returns the default result without a probe.
    if (id && *id == "ubuntu")
      cmd = "ufw status";
    else if (pretty && pretty->find("CentOS") != std::string::npos)
      cmd = "firewall-cmd --state";
    else
      return m;
    const std::string output = run(cmd);
    out << "Linux firewall result: " << output << "\n";
    // The firewall counts as on unless the output mentions "inactive" or ":69"; e.g. "Status:
    // inactive" from ufw gives false, while "running" from firewall-cmd gives true.
    if (output.find("inactive") == std::string::npos && output.find(":69") == std::string::npos) {
      log.warning("Your port connection is inActive");
      m.set("firewall", true);
    }
  } else if (os == "Darwin") {
    // On macOS the global state is searched for "enabled"; any other OS name falls through to
    // firewall false.
    const std::string output = run("/usr/libexec/ApplicationFirewall/socketfilterfw --getglobalstate");
    if (output.find("enabled") != std::string::npos) {
      log.warning("Your firewall is Active");
      m.set("firewall", true);
    }
  }
  return m;
}

// ---------------------------------------------------------------------------
// Post-update check

bool postDFUCheck(const std::string& target_ip, const std::optional<std::string>& ver, double wait_s,
                  const std::optional<VER>& image_ver, const DfuRuntime& rt) {
  const Logger log = dfu::dfuLogger();
  Clock& clock = dfu::clockOf(rt);
  std::ostream& out = dfu::outOf(rt);
  requireFiniteTimeout(wait_s, "wait_s");
  // A fraction counts as the next whole second. Two ticks a second; a wait
  // too long to count in 64 bits is counted up to the largest count.
  const double seconds = wait_s > 0 ? std::ceil(wait_s) : 0;
  log.info("Waiting for " + num::truncText(seconds) + "s...");
  // Worked example: wait_s 2.3 rounds up to 3 s, giving 6 half-second ticks; a zero or negative
  // wait gives none. The 4.6e18 bound keeps 2 * seconds below the int64 maximum of about 9.22e18.
  const std::int64_t ticks =
      seconds < 4.6e18 ? 2 * static_cast<std::int64_t>(seconds) : std::numeric_limits<std::int64_t>::max();
  for (std::int64_t i = 0; i < ticks; ++i) {
    // With 6 ticks the line reads 16%, 33%, 50%, 66%, 83% and 100%, each overwriting the last
    // through the carriage return.
    const double pct = (static_cast<double>(i + 1) / static_cast<double>(ticks)) * 100;
    out << fmt::format("{:02d}%\r", static_cast<std::int64_t>(pct)) << std::flush;
    clock.sleep(0.5);
  }

  TCPConn conn(target_ip, rt.devicePort);
  log.info("Trying to check connection...");
  bool connected = false;
  bool done = false;
  // Up to three connection attempts one second apart; once connected, the version is queried
  // exactly once and the loop ends whatever the answer, so only connection failures are retried.
  for (int tries = 3; tries > 0;) {
    if (!connected) connected = conn.initConnection();
    if (connected) {
      const RetType reply = conn.sendCmd(Value("QUERY_FW_VERSION \n\r"), RspType::RSP_STRING);
      std::optional<VER> now;
      if (reply.ok() && reply.RetData.isText()) {
        try {
          now = VER(reply.RetData.asText());
        } catch (const ValueError&) {
        }
      }
      // A reply that is not OK, not text or no readable version leaves now empty and fails the
      // check. When an image version is given, any difference fails too; without one, any readable
      // version counts as done.
      if (!now) {
        log.error("FW version query after update failed: " +
                  (reply.RetMsg ? *reply.RetMsg : "no version in the reply " + reply.RetData.repr()));
      } else if (image_ver && *now != *image_ver) {
        log.error("FW version after update " + now->str() + " differs from the image's " + image_ver->str());
      } else {
        log.info(ver ? "[DFU] Done! FW version after upgraded: " + *ver + " -> " + now->str()
                     : "[DFU] Done! FW version after upgraded: -> " + now->str());
        done = true;
      }
      break;
    }
    clock.sleep(1);
    --tries;
  }
  // Runs on every path out of the loop, including when no connection was made.
  conn.closeConnection();
  return done;
}

// ---------------------------------------------------------------------------
// Target discovery

Dict parseScanedResult(List& dev_list) {
  const Logger log = dfu::dfuLogger();
  Dict table;
  // The list is copied and cleared first because it is rewritten in place with the normalised
  // records; non-text and malformed records are dropped from it.
  const List records = dev_list;
  dev_list.clear();
  for (const Value& rec : records) {
    if (!rec.isText()) {
      log.warning("Skipping scan record " + rec.repr() + ": not a text");
      continue;
    }
    const std::vector<std::string> f = num::split(rec.asText(), ",");
    const auto type = f.size() >= 3 ? num::parseInt(f[2]) : std::nullopt;
    if (!type) {
      log.warning("Skipping malformed scan record " + rec.repr());
      continue;
    }
    const std::string sn(num::strip(f[0]));
    const std::string address(num::strip(f[1]));
    // Only a fourth and last field of exactly DFU marks boot-loader mode; a fifth field or any
    // other word leaves it false.
    const bool in_dfu = f.size() == 4 && num::strip(f[3]) == "DFU";
    dev_list.emplace_back(sn + "," + address + "," + std::to_string(*type) + (in_dfu ? ",DFU" : ""));
    // Maps each SN to the triple (address, type, in_dfu), which findTargetDevice reads by
    // position.
    table.set(sn, Value::tuple({address, *type, in_dfu}));
    log.info("[SCAN] SN          : " + sn);
    log.info("[SCAN] ADDRESS     : " + address);
    log.info("[SCAN] DEVICE_TYPE : " + std::to_string(*type));
    log.info(std::string("[SCAN] DFU_STATUS  : ") + (in_dfu ? "True" : "False"));
  }
  return table;
}

namespace {

std::optional<in_addr> dottedIPv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return a;
}

}  // namespace

DiscoveryResult findTargetDevice(const std::optional<std::string>& target_sn,
                                 const std::optional<std::string>& target_ip, const DfuRuntime& rt) {
  const Logger log = dfu::dfuLogger();
  std::ostream& out = dfu::outOf(rt);
  DiscoveryResult result;
  List devs;
  {
    // The service lives only inside this block, so it is released before the records are parsed;
    // rt can supply it in place of a default one.
    std::shared_ptr<VAQCommService> svc =
        rt.makeDiscoveryService ? rt.makeDiscoveryService() : std::make_shared<VAQCommService>();
    const RetType ret = svc->scanDevices();
    if (ret.RetData.isList()) devs = ret.RetData.asList();
    // A failed scan ends the search only when it returned no devices at all; with some devices,
    // matching goes on after a warning.
    if (!ret.ok()) {
      if (devs.empty()) {
        log.info("[DFU] failed due to scanned empty list, please check your device or network");
        result.outcome = DiscoveryResult::Outcome::ScanFailed;
        return result;
      }
      log.warning("There is some errors while scanning but still found devices in another interface");
    }
  }
  const Dict table = parseScanedResult(devs);
  log.info("Start DFU scan/checking");

  // An address target: a whole dotted address matches only that address; a
  // piece of one only the one scanned address that contains it.
  const bool wantSn = target_sn && !target_sn->empty();
  const bool wantIp = target_ip && !target_ip->empty();
  // inet_pton decides whether the target is a whole dotted IPv4 address; anything else is treated
  // as a piece of one.
  const auto fullIp = wantIp ? dottedIPv4(*target_ip) : std::nullopt;
  std::vector<std::string> pieceHolders;  // "SN (address)" of every address holding the piece
  std::string pieceSn;
  if (wantIp && !fullIp) {
    for (const auto& [sn, triple] : table) {
      const std::string& address = triple.items().at(0).asText();
      if (address.find(*target_ip) != std::string::npos) {
        pieceHolders.push_back(sn.asText() + " (" + address + ")");
        pieceSn = sn.asText();
      }
    }
  }
  auto ipMatches = [&](const std::string& sn, const std::string& address) {
    if (!wantIp) return false;
    if (fullIp) {
      const auto a = dottedIPv4(address);
      return a && a->s_addr == fullIp->s_addr;
    }
    // A piece matches only when exactly one address held it, and then only at that address's SN.
    return pieceHolders.size() == 1 && sn == pieceSn;
  };

  // The first entry in table order that matches either target wins; within an entry the SN is
  // tested before the address.
  for (const auto& [snKey, triple] : table) {
    const std::string& sn = snKey.asText();
    const List& t = triple.items();
    out << "SN:" << sn << ", info:" << triple.repr() << "\n";
    bool found = false;
    if (wantSn && *target_sn == sn) {
      out << "Found SN: " << *target_sn << "\n";
      found = true;
    } else if (ipMatches(sn, t.at(0).asText())) {
      out << "Found IP: " << *target_ip << "\n";
      found = true;
    }
    if (found) {
      result.outcome = DiscoveryResult::Outcome::Found;
      result.dfu_dev_info.set("sn", sn);
      result.dfu_dev_info.set("address", t.at(0));
      result.dfu_dev_info.set("dev_type", t.at(1));
      // in_dfu is true only for a full triple whose third item is truthy.
      result.dfu_dev_info.set("in_dfu", t.size() == 3 && t.at(2).truthy());
      return result;
    }
  }
  // An ambiguous piece is reported with all its holders before the general not-found error.
  if (pieceHolders.size() > 1)
    log.error("IP '" + *target_ip + "' is ambiguous, it is part of " + std::to_string(pieceHolders.size()) +
              " addresses: " + num::join(pieceHolders, ", "));
  log.error("Can not find device to DFU");
  result.outcome = DiscoveryResult::Outcome::NotFound;
  return result;
}

}  // namespace plvcore
