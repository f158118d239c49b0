// Named loggers shared process-wide. Every logger writes into one shared
// sink list; applyLogger installs the console and the rotating file sinks
// once, tests attach a capture sink.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace plvcore {

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<spdlog::logger> l, std::optional<std::string> user = std::nullopt)
      : l_(std::move(l)), user_(std::move(user)) {}

  void debug(const std::string& msg) const { log(spdlog::level::debug, msg); }
  void info(const std::string& msg) const { log(spdlog::level::info, msg); }
  void warning(const std::string& msg) const { log(spdlog::level::warn, msg); }
  void error(const std::string& msg) const { log(spdlog::level::err, msg); }
  // Error with the failure's kind, text and backtrace.
  void exception(const std::string& msg, const std::exception& e) const;
  bool debugEnabled() const { return l_ && l_->should_log(spdlog::level::debug); }
  const std::string& name() const;
  explicit operator bool() const { return static_cast<bool>(l_); }

 private:
  void log(spdlog::level::level_enum lvl, const std::string& msg) const;
  std::shared_ptr<spdlog::logger> l_;
  std::optional<std::string> user_;
};

// The named logger; made on first use and shared afterwards.
Logger getLogger(const std::string& name);
// The named logger with the field `user` added to every line.
Logger getLoggerWithUser(const std::string& name, const std::string& user);

// Level for every logger of the library (debug by default).
void setLogLevel(spdlog::level::level_enum lvl);

// A level named in a logging configuration: "debug", "info", "warning"
// (or "warn"), "error" or "critical", in any case, surrounding blanks
// allowed. ValueError for any other text.
spdlog::level::level_enum logLevelFromText(std::string_view text);

// Removes a sink that receives every line of every logger (a capture sink).
void removeSharedSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
// Adds a sink that receives every line of every logger.
void addSharedSink(std::shared_ptr<spdlog::sinks::sink> sink);
// True when some sink receives the lines (applied logging, an application's
// or a test's sink).
bool hasSharedSinks();

class VAQLogging {
 public:
  // Installs a console sink (info and above) and a rotating file
  // "plv_core.log" (debug and above) in the recorded log directory. Only the
  // first call in a process installs anything.
  void applyLogger();
  // True once applyLogger has run in this process.
  static bool applied();
};

// Captures formatted lines for tests: "level|logger|message". The sink is
// attached to every logger when made; removeSharedSink(c->sink()) detaches it.
class CaptureSink;
std::shared_ptr<CaptureSink> makeCaptureSink();
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual std::vector<std::string> lines() const = 0;
  virtual void clear() = 0;
  // Lines containing `needle`.
  std::size_t count(const std::string& needle) const;
  bool contains(const std::string& needle) const { return count(needle) > 0; }
  virtual std::shared_ptr<spdlog::sinks::sink> sink() = 0;
};

}  // namespace plvcore
