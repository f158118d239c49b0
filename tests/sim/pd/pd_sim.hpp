// A simulated power detector on a pseudo-terminal pair. Production code
// opens port() like any serial port; a peer thread answers the
// identification query "IDN?" and the detector's JSON command lines
// ({"CmdId": n, "Data": [...]}) with one JSON line each, in the result
// record form {"RetCode": 0, "RetMsg": "", "RetData": [value]}.
//
// Faults are scripted per incoming line: silence, raw bytes instead of the
// answer (garbage, a non-JSON line, invalid UTF-8), or the peer closing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json_value.hpp"
#include "sim/peers/pty_pair.hpp"

namespace plvcore::testing {

class PdSim {
 public:
  // What the detector does with one incoming line instead of its answer.
  struct Action {
    enum class Kind { Answer, Silent, Raw, Close };
    Kind kind = Kind::Answer;
    std::string bytes;
    static Action answer() { return {}; }
    static Action silent() { return {Kind::Silent, {}}; }
    static Action raw(std::string b) { return {Kind::Raw, std::move(b)}; }
    static Action close() { return {Kind::Close, {}}; }
  };
  // Answers a JSON frame with a whole reply line (without line ending), or
  // gives none to leave the frame to the built-in detector.
  using Handler = std::function<std::optional<std::string>(const Json& frame)>;

  explicit PdSim(std::string sn = "PD-24010001", std::string hwVer = "1.2", int devType = 40);
  ~PdSim();
  PdSim(const PdSim&) = delete;
  PdSim& operator=(const PdSim&) = delete;

  // The device path production code opens ("/dev/pts/N").
  const std::string& port() const { return port_; }
  const std::string& sn() const { return sn_; }

  // Scripted actions, consumed one per incoming line, oldest first.
  void pushAction(Action a);
  void pushActions(std::size_t n, const Action& a);
  // The identification line without its line ending; none: no answer.
  void setIdnReply(std::optional<std::string> line);
  // Readings: voltage in V (command 4), power in dBm (command 5).
  void setVoltage(double v);
  void setPower(double dbm);
  // Start-up reply (command 0): code and data.
  void setStartupReply(int retCode, Json data);
  void setHandler(Handler h);
  // Refuses calibration frames (command 6) whose map holds `key` with a
  // failure record; none: every calibration is taken.
  void refuseCalibration(std::optional<std::string> key);
  // How the built-in answers carry their one value: in a list
  // ("RetData": [v], the default), bare ("RetData": v), or not at all (no
  // "RetData" key).
  enum class DataForm { List, Bare, Absent };
  void setDataForm(DataForm f);
  // Sends bytes on its own after `seconds` (a ready line after a reboot).
  void sendLater(double seconds, std::string bytes);
  // Closes the detector's end: the port reports the link gone and its
  // device node disappears.
  void closePeer();

  // Every line received, without its line ending, in order.
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view line) const;
  // Calibration maps received with command 6 (refused ones too), in order.
  std::vector<Json> calibrations() const;
  // Start-up frames (command 0) received.
  std::size_t startups() const;
  // Waits until at least `n` lines have arrived; false on time-out.
  bool waitForLines(std::size_t n, double timeoutSeconds) const;

  // The reply line for a record: {"RetCode": c, "RetMsg": m, "RetData": [d...]}.
  static std::string replyLine(int retCode, const std::string& msg, const Json& data);

 private:
  void run();
  std::string builtInReply(int retCode, const std::string& msg, const Json& value) const;
  void handleLine(const std::string& line);
  std::string answerFor(const std::string& line);
  void writeAll(std::string_view bytes);
  void closeFds();

  std::string sn_, hwVer_;
  int devType_;
  PtyPair pty_;
  std::string port_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<Action> actions_;
  std::optional<std::string> idn_;
  double voltage_ = 0.125;
  double power_ = -17.4;
  int startupCode_ = 0;
  Json startupData_ = Json::array({0});
  Handler handler_;
  std::optional<std::string> refusedCaliKey_;
  std::size_t startups_ = 0;
  DataForm dataForm_ = DataForm::List;
  std::vector<std::pair<double, std::string>> later_;
  std::vector<std::string> lines_;
  std::vector<Json> cali_;
  bool closeRequested_ = false;
  bool closed_ = false;
  bool stop_ = false;
  std::string inbuf_;
  std::thread thread_;
};

}  // namespace plvcore::testing
