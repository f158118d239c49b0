/*
 * Simulates a power detector behind a pseudo-terminal, served by one peer thread that the
 * constructor starts and the destructor joins. Test calls change the reply state under m_; the
 * thread reads lines, records each one, consumes one scripted action per line and writes the
 * answer after releasing m_. Closing is only requested by callers and carried out on the peer
 * thread, which then idles until stop_. cv_ signals both received lines and the completed close.
 */
#include "sim/pd/pd_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "core/clock.hpp"

namespace plvcore::testing {

namespace {

// The simulators keep real time: they stand for the device, not the library.
double now() { return realClock()->now(); }

}  // namespace

PdSim::PdSim(std::string sn, std::string hwVer, int devType)
    : sn_(std::move(sn)), hwVer_(std::move(hwVer)), devType_(devType) {
  // The default identification is the three fields comma-joined, e.g. "PD-24010001,1.2,40".
  idn_ = sn_ + "," + hwVer_ + "," + std::to_string(devType_);
  port_ = pty_.port();
  // Started last, so every member the thread reads is already initialised.
  thread_ = std::thread([this] { run(); });
}

PdSim::~PdSim() {
  {
    std::lock_guard<std::mutex> g(m_);
    // Set under m_; run() checks it on each pass and returns, so the join below can finish.
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  closeFds();
}

void PdSim::closeFds() { pty_.close(); }

void PdSim::pushAction(Action a) {
  std::lock_guard<std::mutex> g(m_);
  actions_.push_back(std::move(a));
}

void PdSim::pushActions(std::size_t n, const Action& a) {
  for (std::size_t i = 0; i < n; ++i) pushAction(a);
}

void PdSim::setIdnReply(std::optional<std::string> line) {
  std::lock_guard<std::mutex> g(m_);
  idn_ = std::move(line);
}

void PdSim::setVoltage(double v) {
  std::lock_guard<std::mutex> g(m_);
  voltage_ = v;
}

void PdSim::setPower(double dbm) {
  std::lock_guard<std::mutex> g(m_);
  power_ = dbm;
}

void PdSim::setStartupReply(int retCode, Json data) {
  std::lock_guard<std::mutex> g(m_);
  startupCode_ = retCode;
  startupData_ = std::move(data);
}

void PdSim::setHandler(Handler h) {
  std::lock_guard<std::mutex> g(m_);
  handler_ = std::move(h);
}

void PdSim::refuseCalibration(std::optional<std::string> key) {
  std::lock_guard<std::mutex> g(m_);
  refusedCaliKey_ = std::move(key);
}

void PdSim::setDataForm(DataForm f) {
  std::lock_guard<std::mutex> g(m_);
  dataForm_ = f;
}

void PdSim::sendLater(double seconds, std::string bytes) {
  std::lock_guard<std::mutex> g(m_);
  // The deadline is on the real clock; run() writes the bytes on its first pass at or after it.
  later_.emplace_back(now() + seconds, std::move(bytes));
}

void PdSim::closePeer() {
  std::unique_lock<std::mutex> g(m_);
  closeRequested_ = true;
  // Only requests the close; waits up to 5 s for the peer thread to report it and returns either
  // way.
  cv_.wait_for(g, std::chrono::seconds(5), [this] { return closed_; });
}

std::vector<std::string> PdSim::lines() const {
  std::lock_guard<std::mutex> g(m_);
  return lines_;
}

std::size_t PdSim::count(std::string_view line) const {
  std::lock_guard<std::mutex> g(m_);
  return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
}

std::vector<Json> PdSim::calibrations() const {
  std::lock_guard<std::mutex> g(m_);
  return cali_;
}

std::size_t PdSim::startups() const {
  std::lock_guard<std::mutex> g(m_);
  return startups_;
}

bool PdSim::waitForLines(std::size_t n, double timeoutSeconds) const {
  std::unique_lock<std::mutex> g(m_);
  // Woken by the notify in handleLine after each line is stored.
  return cv_.wait_for(g, std::chrono::duration<double>(timeoutSeconds), [&] { return lines_.size() >= n; });
}

std::string PdSim::replyLine(int retCode, const std::string& msg, const Json& data) {
  Json j = Json::object();
  j["RetCode"] = retCode;
  j["RetMsg"] = msg;
  j["RetData"] = data;
  return j.dump();
}

void PdSim::writeAll(std::string_view bytes) { pty_.writeAll(bytes); }

// With voltage 0.125, List gives "RetData":[0.125], Bare gives "RetData":0.125 and Absent leaves
// the key out.
std::string PdSim::builtInReply(int retCode, const std::string& msg, const Json& value) const {
  switch (dataForm_) {
    case DataForm::Bare: return replyLine(retCode, msg, value);
    case DataForm::Absent: {
      Json j = Json::object();
      j["RetCode"] = retCode;
      j["RetMsg"] = msg;
      return j.dump();
    }
    case DataForm::List: break;
  }
  return replyLine(retCode, msg, Json::array({value}));
}

std::string PdSim::answerFor(const std::string& line) {
  // Called with m_ held.
  if (line == "IDN?") return idn_ ? *idn_ + "\r\n" : std::string();
  // Lines that neither are "IDN?" nor start with a brace get no answer.
  if (line.empty() || line.front() != '{') return {};
  Json frame;
  try {
    // Bounded nesting: a frame nested far past any real one is malformed
    // here, not a walk that runs the peer's stack out.
    frame = parseJson(line);
  } catch (const std::exception&) {
    return replyLine(12, "Invalid JSON frame", Json::array()) + "\r\n";
  }
  // The test handler sees every parsed frame first, even one without a CmdId; a none result falls
  // through to the built-in commands.
  if (handler_) {
    if (auto r = handler_(frame)) return *r + "\r\n";
  }
  if (!frame.is_object() || !frame.contains("CmdId") || !frame["CmdId"].is_number_integer())
    return replyLine(12, "Missing CmdId", Json::array()) + "\r\n";
  // A frame without "Data" is treated as an empty list.
  Json data = frame.value("Data", Json::array());
  // The command number read whole: 2^32 + 4 is no command the detector
  // knows, not command 4 by its low bits.
  const Json& id = frame["CmdId"];
  const std::int64_t cmdId =
      id.is_number_unsigned() && id.get<std::uint64_t>() > INT64_MAX ? -1 : id.get<std::int64_t>();
  switch (cmdId) {
    case 0:
      // Counted whatever the configured code is; the start-up reply ignores the data form.
      ++startups_;
      return replyLine(startupCode_, "", startupData_) + "\r\n";
    case 1: return builtInReply(0, "", hwVer_) + "\r\n";
    case 2: return builtInReply(0, "", "1.0.3") + "\r\n";
    case 3: return builtInReply(0, "", sn_) + "\r\n";
    case 4: return builtInReply(0, "", voltage_) + "\r\n";
    case 5: return builtInReply(0, "", power_) + "\r\n";
    case 6: {
      // The first element of a non-empty Data list, or Data itself; stored before the refusal
      // check, so refused maps are recorded too.
      Json points = data.is_array() && !data.empty() ? data[0] : data;
      cali_.push_back(points);
      if (refusedCaliKey_ && points.is_object() && points.contains(*refusedCaliKey_))
        return replyLine(12, "Invalid calibration for " + *refusedCaliKey_, Json::array({1})) + "\r\n";
      return builtInReply(0, "", 0) + "\r\n";
    }
    default: return replyLine(11, "Unknown CmdId", Json::array()) + "\r\n";
  }
}

void PdSim::handleLine(const std::string& line) {
  std::string out;
  bool close = false;
  {
    std::lock_guard<std::mutex> g(m_);
    // Every line is recorded before its action, including silent and closing ones.
    lines_.push_back(line);
    Action a;
    // With no scripted action left, the default action answers normally.
    if (!actions_.empty()) {
      a = actions_.front();
      actions_.pop_front();
    }
    switch (a.kind) {
      case Action::Kind::Answer:
        // Whatever a test's handler does with a frame it did not expect, the
        // peer's thread goes on: the frame gets the malformed-frame record.
        try {
          out = answerFor(line);
        } catch (const std::exception&) {
          out = replyLine(12, "Invalid JSON frame", Json::array()) + "\r\n";
        }
        break;
      case Action::Kind::Silent: break;
      case Action::Kind::Raw: out = a.bytes; break;
      case Action::Kind::Close: close = true; break;
    }
  }
  // Notified after m_ is released; wakes waitForLines.
  cv_.notify_all();
  if (close) {
    std::lock_guard<std::mutex> g(m_);
    // The close happens on the next pass of run(); this line gets no reply.
    closeRequested_ = true;
    return;
  }
  if (!out.empty()) writeAll(out);
}

void PdSim::run() {
  for (;;) {
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) return;
      // The descriptors are closed here on the peer thread, and closePeer's waiter is woken.
      if (closeRequested_ && !closed_) {
        closeFds();
        closed_ = true;
        cv_.notify_all();
      }
      if (closed_) {
        // Nothing more to do but wait for the end.
      } else {
        double t = now();
        for (auto it = later_.begin(); it != later_.end();) {
          if (it->first <= t) {
            due.push_back(std::move(it->second));
            it = later_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    if (closed_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Delayed bytes go out before the next read.
    for (const auto& d : due) writeAll(d);
    std::string got = pty_.readSome(0.01);
    if (got.empty()) continue;
    inbuf_ += got;
    std::size_t pos;
    // Splits on newlines and drops one trailing carriage return; an incomplete tail stays in
    // inbuf_ for the next read.
    while ((pos = inbuf_.find('\n')) != std::string::npos) {
      std::string line = inbuf_.substr(0, pos);
      inbuf_.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      handleLine(line);
      std::lock_guard<std::mutex> g(m_);
      // After a close request, lines still buffered are left unhandled.
      if (closeRequested_) break;
    }
  }
}

}  // namespace plvcore::testing
