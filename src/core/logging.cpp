/*
 * Every named logger is created on the one dist_sink held in a process-wide Shared record, so a
 * sink added there or removed from it reaches every logger at once. Shared's mutex serializes
 * logger creation and level changes, and its stored level is given to loggers created later.
 * applyLogger adds the console and rotating file sinks at most once. makeCaptureSink adds an
 * in-memory sink that records "level|logger|message" lines for tests.
 */
#include "core/logging.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>

#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"

namespace plvcore {

namespace {
struct Shared {
  // dist_sink_mt passes each message to all of its current sinks; sinks can be added and removed
  // while loggers run.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::mutex mu;
  std::atomic<bool> applied{false};
  // The logger level filters first; each sink then applies its own level, so the console drops
  // debug even at the default.
  std::atomic<int> level{spdlog::level::debug};
};
Shared& shared() {
  static Shared* s = new Shared();  // outlives every static logger user
  return *s;
}

// The pattern gives the date, the time with milliseconds after a comma, the logger name, the level
// and the message.
const std::string kPattern = "%Y-%m-%d %H:%M:%S,%e - %n [%l] %v";
}  // namespace

void Logger::log(spdlog::level::level_enum lvl, const std::string& msg) const {
  // A default-constructed Logger has no spdlog logger, and using it throws.
  if (!l_) throw RuntimeError("logger not set up");
  // Lines below the level return here, before any formatting.
  if (!l_->should_log(lvl)) return;
  // A user-bound logger prefixes each line with "[user:<name>]".
  if (user_)
    l_->log(lvl, "[user:{}] {}", *user_, msg);
  else
    l_->log(lvl, "{}", msg);
}

void Logger::exception(const std::string& msg, const std::exception& e) const {
  log(spdlog::level::err, msg + "\n" + describeExceptionWithTrace(e));
}

const std::string& Logger::name() const {
  static const std::string none;
  return l_ ? l_->name() : none;
}

Logger getLogger(const std::string& name) {
  auto& s = shared();
  std::lock_guard lk(s.mu);
  // The mutex makes lookup and creation one step, so two threads never both register the same
  // name.
  auto l = spdlog::get(name);
  if (!l) {
    l = std::make_shared<spdlog::logger>(name, s.dist);
    // A new logger starts at the level last set by setLogLevel.
    l->set_level(static_cast<spdlog::level::level_enum>(s.level.load()));
    l->set_pattern(kPattern);
    spdlog::register_logger(l);
  }
  return Logger(l);
}

Logger getLoggerWithUser(const std::string& name, const std::string& user) {
  // The user is held in the returned Logger object, not in spdlog, so other holders of the same
  // name are unaffected.
  getLogger(name);  // makes and registers the named logger when missing
  return Logger(spdlog::get(name), user);
}

void setLogLevel(spdlog::level::level_enum lvl) {
  auto& s = shared();
  std::lock_guard lk(s.mu);
  // The level is stored for loggers made later, and apply_all updates every registered spdlog
  // logger, including ones not created here.
  s.level = lvl;
  spdlog::apply_all([lvl](const std::shared_ptr<spdlog::logger>& l) { l->set_level(lvl); });
}

spdlog::level::level_enum logLevelFromText(std::string_view text) {
  // Example: " Warn " is stripped and lowered to "warn", which gives warn.
  const std::string l = num::toLower(num::strip(text));
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warning" || l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "critical") return spdlog::level::critical;
  throw ValueError("unknown log level " + quoteText(text));
}

void removeSharedSink(const std::shared_ptr<spdlog::sinks::sink>& sink) { shared().dist->remove_sink(sink); }

void addSharedSink(std::shared_ptr<spdlog::sinks::sink> sink) { shared().dist->add_sink(std::move(sink)); }

bool hasSharedSinks() {
  return !shared().dist->sinks().empty();
}

bool VAQLogging::applied() { return shared().applied.load(); }

void VAQLogging::applyLogger() {
  auto& s = shared();
  bool expected = false;
  // Only the caller that flips the flag from false installs sinks, even when threads race.
  // applied() turns true at the flip, possibly before the sinks are added.
  if (!s.applied.compare_exchange_strong(expected, true)) return;
  auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  console->set_level(spdlog::level::info);
  console->set_pattern(kPattern);
  s.dist->add_sink(console);
  // An empty log directory leaves the console sink alone.
  auto dir = Utils::_get_log_dir();
  if (!dir.empty()) {
    // Each file holds up to 10 MiB, and five rotated files are kept.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir + "/plv_core.log", 10 * 1024 * 1024, 5);
    file->set_level(spdlog::level::debug);
    file->set_pattern(kPattern);
    s.dist->add_sink(file);
  }
}

std::size_t CaptureSink::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

namespace {
class CaptureSinkImpl final : public CaptureSink {
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> snapshot() {
      std::lock_guard lk(mutex_);
      return lines;
    }
    void reset() {
      std::lock_guard lk(mutex_);
      lines.clear();
    }

   protected:
    std::vector<std::string> lines;
    // base_sink calls this under its mutex_, the same lock that snapshot and reset take. The raw
    // payload is stored rather than the patterned line, giving for example "info|app|hello".
    void sink_it_(const spdlog::details::log_msg& m) override {
      std::string lvl(spdlog::level::to_string_view(m.level).data(), spdlog::level::to_string_view(m.level).size());
      lines.push_back(lvl + "|" + std::string(m.logger_name.data(), m.logger_name.size()) + "|" +
                      std::string(m.payload.data(), m.payload.size()));
    }
    // Lines are kept in memory only, so there is nothing to flush.
    void flush_() override {}
  };

 public:
  CaptureSinkImpl() : s_(std::make_shared<Sink>()) {}
  // A copy is returned, so the caller can read it while logging goes on.
  std::vector<std::string> lines() const override { return s_->snapshot(); }
  void clear() override { s_->reset(); }
  std::shared_ptr<spdlog::sinks::sink> sink() override { return s_; }

 private:
  std::shared_ptr<Sink> s_;
};
}  // namespace

std::shared_ptr<CaptureSink> makeCaptureSink() {
  auto c = std::make_shared<CaptureSinkImpl>();
  auto sink = c->sink();
  sink->set_pattern(kPattern);
  // The sink is attached at once, so it sees every later line of every logger.
  shared().dist->add_sink(std::move(sink));
  return c;
}

}  // namespace plvcore
