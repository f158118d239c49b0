// The power detector device against the simulated detector on a
// pseudo-terminal pair, through the real serial connection. The ports are
// the real termios ports with a thin wrapper that records opens and writes
// and can fail them, so that an unplugged detector and a reopen that does
// not work can be shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comm/com_port_conn.hpp"
#include "comm/serial_port.hpp"
#include "core/logging.hpp"
#include "sim/pd/pd_sim.hpp"
#include "vaqdev/pd/pd.hpp"
#include "vaqdev/pd/pd_protocol.hpp"

using namespace plvcore;
using plvcore::testing::PdSim;
using plvcore::vaqdev::PD;
namespace pd = plvcore::vaqdev::pd;

namespace {

constexpr double kReadTimeout = 0.3;

// What the ports record, and the faults they inject.
struct PortScript {
  std::vector<std::string> events;  // "open", "open reboot", "open refused", "write <bytes>"
  int failWrites = 0;               // the next N writes fail as on an unplugged port
  int failOpens = 0;                // the next N opens are refused
  PdSim* detector = nullptr;        // restarted (sends its ready line) by an open with DTR
};

class ScriptedPort : public SerialPort {
 public:
  explicit ScriptedPort(std::shared_ptr<PortScript> s) : s_(std::move(s)) {}
  void setDtr(bool on) override {
    reboot_ = on;
    SerialPort::setDtr(on);
  }
  void open() override {
    if (s_->failOpens > 0) {
      --s_->failOpens;
      s_->events.push_back("open refused");
      raiseOpenFailure(5, port());  // EIO
    }
    SerialPort::open();
    s_->events.push_back(reboot_ ? "open reboot" : "open");
    // A pseudo-terminal has no modem lines: the restart that DTR causes on
    // the real detector is played by the simulator.
    if (reboot_ && s_->detector) s_->detector->sendLater(0.02, "PD ready\r\n");
  }
  void write(std::string_view data) override {
    if (s_->failWrites > 0) {
      --s_->failWrites;
      throw SerialError("write failed: device disconnected");
    }
    SerialPort::write(data);
    s_->events.push_back("write " + std::string(data));
  }

 private:
  std::shared_ptr<PortScript> s_;
  bool reboot_ = false;
};

// A detector, the ports to it and a device on them.
struct Rig {
  PdSim sim;
  std::shared_ptr<PortScript> script = std::make_shared<PortScript>();
  std::shared_ptr<PD> dev;

  explicit Rig(Callable web = {}, std::optional<std::string> clientId = std::nullopt) {
    script->detector = &sim;
    vaqdev::DeviceArgs a;
    a.sn = sim.sn();
    a.address = sim.port();
    a.devtype = 40;
    a.web_callback = std::move(web);
    a.web_client_id = std::move(clientId);
    auto s = script;
    a.runtime.makeConnection = [s](DevInterface iface, const std::string& address,
                                   const std::string&) -> std::unique_ptr<DevConnection> {
      if (iface != DevInterface::COMPORT) return nullptr;  // the detector is reached on its serial port only
      auto c = std::make_unique<ComPortConn>(address, [s] { return std::make_unique<ScriptedPort>(s); });
      c->setConnTimeout(kReadTimeout);
      return c;
    };
    dev = std::make_shared<PD>();
    dev->construct(a);
  }
  ~Rig() { dev.reset(); }  // the port closes before the detector goes

  // The detector goes away during the next command: its write fails, the
  // connection closes the port and cannot reopen it for its two further
  // attempts (plus `moreRefusals` opens after that).
  void unplugDuringNextCommand(int moreRefusals = 0) {
    script->failWrites = 1;
    script->failOpens = 2 + moreRefusals;
  }
  std::vector<std::string> eventsSince(std::size_t from) const {
    return {script->events.begin() + static_cast<std::ptrdiff_t>(from), script->events.end()};
  }
};

Dict points(double lowPower, double highPower) {
  return Dict{{"lowPower", lowPower}, {"lowVolt", 10}, {"highPower", highPower}, {"highVolt", 900}};
}

std::string write(const std::string& frame) { return "write " + frame + "\n"; }
std::string caliFrame(const std::string& key, const Dict& p) { return pd::frame(6, Value(Dict{{key, Value(p)}})); }

Json caliJson(const std::string& key, const Dict& p) { return Json::parse(pd::jsonText(Value(Dict{{key, Value(p)}}))); }

class PdDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { logs = makeCaptureSink(); }
  void TearDown() override { removeSharedSink(logs->sink()); }

  // Position of the first log line containing `needle` (lines().size() if none).
  std::size_t logIndex(const std::string& needle) const {
    auto lines = logs->lines();
    return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(),
                                                 [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
                                    lines.begin());
  }

  std::shared_ptr<CaptureSink> logs;
  const std::string kRecoveryLine = "Detect PD not cennected, trying to reconnect and re-init & re-cali";
};

}  // namespace

// ---- construction and frames -------------------------------------------------------

TEST_F(PdDeviceTest, ConstructionOpensTheSerialPortWithFourFrames) {
  Rig r;  // made with the interface LAN: the detector asks for its serial port itself
  EXPECT_EQ(r.dev->_dev_interface, DevInterface::COMPORT);
  EXPECT_EQ(r.script->events, std::vector<std::string>{"open"});
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_COMM);
  EXPECT_EQ(r.dev->_cmd_ending, "\n");
  EXPECT_TRUE(logs->contains("debug|" + r.sim.sn() + "|DevPowerSense init"));

  struct Entry {
    const char* key;
    int id;
    RspType rsp;
  };
  const Entry want[] = {{"_qFWVer", 2, RspType::RSP_STRING},
                        {"_qHWVer", 1, RspType::RSP_STRING},
                        {"_querySN", 3, RspType::RSP_STRING},
                        {"initPdDev", 0, RspType::RSP_INT}};
  ASSERT_EQ(r.dev->_cmd_list.size(), 4u);  // none of the base class's text commands
  for (const auto& e : want) {
    SCOPED_TRACE(e.key);
    const auto& entry = r.dev->_cmd_list.at(e.key);
    const std::string frame = "{\"CmdId\": " + std::to_string(e.id) + ", \"Data\": [\"\"]}";
    EXPECT_EQ(entry.cmd, Value(frame));
    EXPECT_EQ(entry.rsp, e.rsp);
    EXPECT_EQ(logs->count("debug|" + r.sim.sn() + "|GenCmd: " + frame), 1u);
  }
  EXPECT_FALSE(r.dev->hasOperation("_qMAC"));
  EXPECT_FALSE(r.dev->hasOperation("_setDFUMode"));

  // The base class's queries read the detector's table.
  EXPECT_EQ(r.dev->queryFWVer().RetData, Value("1.0.3"));
  EXPECT_EQ(r.dev->queryHWVer().RetData, Value("1.2"));
  EXPECT_EQ(r.dev->invoke("_querySN", {}).asRecord().RetData, Value(r.sim.sn()));
  EXPECT_EQ(r.sim.lines(), (std::vector<std::string>{pd::frame(2), pd::frame(1), pd::frame(3)}));
}

TEST_F(PdDeviceTest, EveryFrameArrivesAsExactlyOneLine) {
  Rig r;
  Dict cali{{"28GHz", Value(points(-30, 5))},
            {"20GHz", Value(points(-28.5, 4))},
            {"39GHz \"\u00b0\"\nfake", Value(Dict{{"lowVolt", 1e-05}})}};
  std::vector<std::string> frames;
  auto sent = [&](const std::string& f) { frames.push_back(f); };

  EXPECT_TRUE(r.dev->_instanceInit().ok());
  sent(R"({"CmdId": 0, "Data": [""]})");
  EXPECT_TRUE(r.dev->getVoltageValue(Value(28)).ok());
  sent(R"({"CmdId": 4, "Data": [28]})");
  EXPECT_TRUE(r.dev->getVoltageValue(Value(28.0)).ok());
  sent(R"({"CmdId": 4, "Data": [28.0]})");
  EXPECT_TRUE(r.dev->getPowerValue(Value(39.5)).ok());
  sent(R"({"CmdId": 5, "Data": [39.5]})");
  EXPECT_TRUE(r.dev->setCaliConfig(cali).ok());
  sent(R"({"CmdId": 6, "Data": [{"28GHz": {"lowPower": -30.0, "lowVolt": 10, "highPower": 5.0, "highVolt": 900}, )"
       R"("20GHz": {"lowPower": -28.5, "lowVolt": 10, "highPower": 4.0, "highVolt": 900}, )"
       R"("39GHz \"\u00b0\"\nfake": {"lowVolt": 1e-05}}]})");

  EXPECT_EQ(r.sim.lines(), frames);
  std::vector<std::string> writes;
  for (const auto& f : frames) writes.push_back(write(f));
  EXPECT_EQ(r.eventsSince(1), writes);
  // The detector read the map with the caller's keys and order.
  ASSERT_EQ(r.sim.calibrations().size(), 1u);
  const Json got = r.sim.calibrations()[0];
  EXPECT_EQ(got, Json::parse(pd::jsonText(Value(cali))));
  EXPECT_EQ(got.begin().key(), "28GHz");
  EXPECT_TRUE(got.contains("39GHz \"\u00b0\"\nfake"));
}

// A frame the detector cannot read (nested far past any real frame, a
// command number beyond its field) gets the detector's error record instead
// of an answer to some other command, and the detector answers on.
TEST_F(PdDeviceTest, FrameTheDetectorCannotReadGetsItsErrorRecordAndItAnswersOn) {
  PdSim sim;
  SerialPort port;
  port.setPort(sim.port());
  port.setTimeout(3);
  port.open();
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  struct Case {
    const char* label;
    std::string frame, reply;
  } cases[] = {
      {"nested", R"({"CmdId": 6, "Data": )" + nested + "}", PdSim::replyLine(12, "Invalid JSON frame", Json::array())},
      {"command 2^32 + 4", R"({"CmdId": 4294967300})", PdSim::replyLine(11, "Unknown CmdId", Json::array())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    port.write(c.frame + "\n");
    EXPECT_EQ(port.readLine(), c.reply + "\r\n");
    port.write(R"({"CmdId": 4, "Data": [28]})" "\n");
    EXPECT_EQ(port.readLine(), PdSim::replyLine(0, "", Json::array({0.125})) + "\r\n");
  }
  EXPECT_TRUE(sim.calibrations().empty());
}

TEST_F(PdDeviceTest, ValuesThatCannotBeSentAreRefusedBeforeTheirFrameIsWritten) {
  Rig r;
  ASSERT_TRUE(r.dev->connection->closeConnection());  // a reading would now recover first
  const std::size_t before = r.script->events.size();

  // Calibration values and calls the binder refuses write nothing and do
  // not recover the link.
  EXPECT_THROW(r.dev->setCaliConfig(Dict{{"28GHz", Dict{{"lowVolt", std::nan("")}}}}), ValueError);
  // By name, a calibration that is not a map is refused by the binder.
  EXPECT_THROW(r.dev->invoke("setCaliConfig", Args{Value::list({"28GHz"})}), TypeError);
  EXPECT_THROW(r.dev->invoke("getVoltageValue", Args{}), TypeError);
  EXPECT_EQ(r.script->events.size(), before);
  EXPECT_FALSE(r.sim.waitForLines(1, 0.1));
  EXPECT_FALSE(logs->contains(kRecoveryLine));

  // A reading tests the link first: the lost link is recovered, then the
  // frequency is refused and the reading frame never written.
  enum class Refusal { Value, Type };
  struct Case {
    bool power;
    Value freq;
    Refusal refusal;
  } cases[] = {
      {false, Value(std::nan("")), Refusal::Value},
      {true, Value(std::numeric_limits<double>::infinity()), Refusal::Value},
      {false, Value("28"), Refusal::Type},
      {true, Value(true), Refusal::Type},
      {true, Value::list({28}), Refusal::Type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq.repr());
    if (r.dev->connection->getConnAvailable() == true) {
      ASSERT_TRUE(r.dev->connection->closeConnection());
    }
    const std::size_t from = r.script->events.size();
    try {
      c.power ? r.dev->getPowerValue(c.freq) : r.dev->getVoltageValue(c.freq);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError&) {
      EXPECT_EQ(c.refusal, Refusal::Value);
    } catch (const TypeError&) {
      EXPECT_EQ(c.refusal, Refusal::Type);
    }
    EXPECT_EQ(r.eventsSince(from), (std::vector<std::string>{"open reboot", write(pd::frame(0))}));
  }
  EXPECT_EQ(logs->count(kRecoveryLine), std::size(cases));
  // The refused calibration was not kept: no recovery sent one.
  EXPECT_TRUE(r.sim.calibrations().empty());
  EXPECT_TRUE(r.dev->getPowerValue(Value(28)).ok());
}

// ---- start-up -----------------------------------------------------------------------------

TEST_F(PdDeviceTest, StartupCountsAsFailedOnlyWithAFailureCodeAndDataOtherThanZero) {
  struct Case {
    const char* what;
    int code;
    Json data;
    bool started;
  };
  const Case cases[] = {
      {"OK with 0", 0, Json::array({0}), true},
      {"OK with other data", 0, Json::array({3}), true},
      {"failure code with data 0", 13, Json::array({0}), true},
      {"failure code with data 5", 13, Json::array({5}), false},
      {"failure code without data", 13, Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs->clear();
    Rig r;
    r.sim.setStartupReply(c.code, c.data);
    RetType ret = r.dev->_instanceInit();
    EXPECT_EQ(r.sim.startups(), 1u);
    EXPECT_EQ(r.sim.lines(), std::vector<std::string>{pd::frame(0)});
    if (c.started) {
      EXPECT_EQ(ret, RetType());  // OK, no message, no data
      EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_INIT_OK);
      EXPECT_TRUE(logs->contains("info|" + r.sim.sn() + "|Device " + r.sim.sn() + " init done"));
    } else {
      // The detector's record, unchanged.
      EXPECT_EQ(ret.RetCode, RetCode::ERROR_SEND_CMD);
      EXPECT_EQ(ret.RetMsg, std::optional<std::string>(""));
      EXPECT_EQ(ret.RetData, c.data.empty() ? Value(List{}) : Value(5));
      EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_COMM);
      EXPECT_FALSE(logs->contains("init done"));
    }
  }
}

TEST_F(PdDeviceTest, StartupBeforeTheConnectionStateIsRefused) {
  Rig r;
  r.dev->_dev_state = static_cast<DevInitState>(-1);
  EXPECT_EQ(r.dev->_instanceInit(), RetType(RetCode::ERROR_INIT_OBJECT, "Current state can't process init"));
  EXPECT_EQ(r.sim.startups(), 0u);
  EXPECT_FALSE(r.sim.waitForLines(1, 0.1));
}

// ---- readings -------------------------------------------------------------------------------

TEST_F(PdDeviceTest, Readings) {
  enum What { Voltage, Power };
  struct Case {
    const char* what;
    What op;
    std::optional<std::string> reply;     // the detector's line for the reading frame
    std::vector<PdSim::Action> actions;   // or what it does instead
    RetCode code;
    std::optional<std::string> msg;
    Value data;
    Value::Kind kind;
  };
  using K = Value::Kind;
  const std::string garbage = "garbage\r\n";
  const Case cases[] = {
      {"no source", Voltage, PdSim::replyLine(0, "", Json::array({0})), {}, RetCode::ERROR_PD_SOURCE,
       "Please connect the signal source", Value(), K::None},
      {"no source as a real", Voltage, PdSim::replyLine(0, "", Json::array({0.0})), {}, RetCode::ERROR_PD_SOURCE,
       "Please connect the signal source", Value(), K::None},
      {"volts to millivolts", Voltage, PdSim::replyLine(0, "", Json::array({0.125})), {}, RetCode::OK, "", Value(125.0),
       K::Float},
      {"an integer stays an integer", Voltage, PdSim::replyLine(0, "", Json::array({1})), {}, RetCode::OK, "",
       Value(1000), K::Int},
      {"-1000 is no reserved voltage", Voltage, PdSim::replyLine(0, "", Json::array({-1000})), {}, RetCode::OK, "",
       Value(-1000000), K::Int},
      {"failure keeps its data", Voltage, PdSim::replyLine(13, "busy", Json::array({0.5})), {}, RetCode::ERROR_SEND_CMD,
       "busy", Value(0.5), K::Float},
      {"failure with data 0 is no source fault", Voltage, PdSim::replyLine(13, "busy", Json::array({0})), {},
       RetCode::ERROR_SEND_CMD, "busy", Value(0), K::Int},
      {"not calibrated", Power, PdSim::replyLine(0, "", Json::array({-1000})), {}, RetCode::ERROR_PD_CALI,
       "Please calibrate PD", Value(), K::None},
      {"not calibrated as a real", Power, PdSim::replyLine(0, "", Json::array({-1000.0})), {}, RetCode::ERROR_PD_CALI,
       "Please calibrate PD", Value(), K::None},
      {"power as given", Power, PdSim::replyLine(0, "", Json::array({-17.4})), {}, RetCode::OK, "", Value(-17.4),
       K::Float},
      {"0 is no reserved power", Power, PdSim::replyLine(0, "", Json::array({0})), {}, RetCode::OK, "", Value(0), K::Int},
      {"garbage lines", Power, std::nullopt, {3, PdSim::Action::raw(garbage)}, RetCode::ERROR_SEND_CMD_TIMEOUT,
       std::nullopt, Value(), K::None},
      {"silent detector", Voltage, std::nullopt, {3, PdSim::Action::silent()}, RetCode::ERROR_SEND_CMD,
       "Empty data from ComPort!", Value(), K::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs->clear();
    Rig r;
    ASSERT_TRUE(r.dev->_instanceInit().ok());
    if (c.reply) {
      std::string line = *c.reply;
      r.sim.setHandler([line](const Json& f) -> std::optional<std::string> {
        const int id = f.value("CmdId", -1);
        if (id == 4 || id == 5) return line;
        return std::nullopt;
      });
    }
    for (const auto& a : c.actions) r.sim.pushAction(a);
    RetType ret = c.op == Voltage ? r.dev->getVoltageValue(Value(28)) : r.dev->getPowerValue(Value(28));
    EXPECT_EQ(ret.RetCode, c.code) << ret.str();
    if (c.msg) {
      EXPECT_EQ(ret.msg(), *c.msg);
    }
    EXPECT_EQ(ret.RetData, c.data);
    EXPECT_EQ(ret.RetData.kind(), c.kind);
    const std::string frame = pd::frame(c.op == Voltage ? 4 : 5, Value(28));
    EXPECT_EQ(r.sim.count(frame), c.actions.empty() ? 1u : 3u);
    // A failed exchange leaves the link ready: the next reading does not recover.
    r.sim.setHandler({});
    EXPECT_TRUE(r.dev->getPowerValue(Value(28)).ok());
    EXPECT_EQ(r.sim.startups(), 1u);
    EXPECT_FALSE(logs->contains(kRecoveryLine));
  }
}

// ---- calibration and recovery -------------------------------------------------------------

TEST_F(PdDeviceTest, LostLinkIsReopenedWithRebootStartedAndRecalibratedBeforeTheReading) {
  Rig r;
  ASSERT_TRUE(r.dev->_instanceInit().ok());
  RetType set = r.dev->setCaliConfig(Dict{{"28GHz", Value(points(-30, 5))}, {"20GHz", Value(points(-29, 4))}});
  EXPECT_EQ(set, RetType(RetCode::OK, std::optional<std::string>(""), Value()));  // the data cleared
  EXPECT_TRUE(logs->contains("info|" + r.sim.sn() + "|setCaliConfig return: [RetType] OK"));
  // A key sent again keeps its first place with its new values.
  EXPECT_TRUE(r.dev->setCaliConfig(Dict{{"39GHz", Value(points(-25, 3))}, {"28GHz", Value(points(-31, 6))}}).ok());
  ASSERT_EQ(r.sim.calibrations().size(), 2u);  // one frame per call

  r.unplugDuringNextCommand();
  RetType lost = r.dev->getPowerValue(Value(28));
  EXPECT_EQ(lost.RetCode, RetCode::ERROR_SEND_CMD) << lost.str();
  EXPECT_EQ(r.dev->connection->getConnAvailable(), std::optional<bool>(false));
  EXPECT_FALSE(logs->contains(kRecoveryLine));

  const std::size_t from = r.script->events.size();
  const std::size_t linesFrom = r.sim.lines().size();
  RetType v = r.dev->getVoltageValue(Value(28));
  EXPECT_EQ(v.RetCode, RetCode::OK) << v.str();
  EXPECT_EQ(v.RetData, Value(125.0));

  const std::vector<std::string> frames = {pd::frame(0), caliFrame("28GHz", points(-31, 6)),
                                           caliFrame("20GHz", points(-29, 4)), caliFrame("39GHz", points(-25, 3)),
                                           pd::frame(4, Value(28))};
  std::vector<std::string> want = {"open reboot"};
  for (const auto& f : frames) want.push_back(write(f));
  EXPECT_EQ(r.eventsSince(from), want);
  const auto lines = r.sim.lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesFrom), lines.end()), frames);
  EXPECT_EQ(r.sim.startups(), 2u);
  const auto cal = r.sim.calibrations();
  ASSERT_EQ(cal.size(), 5u);
  EXPECT_EQ(cal[2], caliJson("28GHz", points(-31, 6)));
  EXPECT_EQ(cal[3], caliJson("20GHz", points(-29, 4)));
  EXPECT_EQ(cal[4], caliJson("39GHz", points(-25, 3)));

  // The reconnect line comes first, then the reboot open and the ready line.
  EXPECT_EQ(logs->count("info|" + r.sim.sn() + "|" + kRecoveryLine), 1u);
  const std::size_t recon = logIndex(kRecoveryLine);
  const std::size_t reboot = logIndex("info|Comm|ComPort connected to " + r.sim.port() + " with rebooting");
  const std::size_t ready = logIndex("debug|Comm|Got reboot ready msg: PD ready");
  EXPECT_LT(recon, reboot);
  EXPECT_LT(ready, reboot);
  EXPECT_LT(recon, ready);
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_INIT_OK);
  EXPECT_EQ(r.dev->connection->getConnAvailable(), std::optional<bool>(true));
}

TEST_F(PdDeviceTest, RefusedKeyDuringRecoveryDoesNotStopTheKeysAfterIt) {
  Rig r;
  ASSERT_TRUE(r.dev->_instanceInit().ok());
  r.sim.refuseCalibration("20GHz");
  RetType set = r.dev->setCaliConfig(
      Dict{{"28GHz", Value(points(-30, 5))}, {"20GHz", Value(points(-29, 4))}, {"39GHz", Value(points(-25, 3))}});
  EXPECT_EQ(set.RetCode, RetCode::ERROR_CMD_PARAM);
  EXPECT_EQ(set.msg(), "Invalid calibration for 20GHz");
  EXPECT_TRUE(set.RetData.isNone());
  EXPECT_TRUE(logs->contains("setCaliConfig return: [RetType] ERROR_CMD_PARAM, Invalid calibration for 20GHz"));

  r.unplugDuringNextCommand();
  EXPECT_FALSE(r.dev->getPowerValue(Value(28)).ok());
  const std::size_t from = r.script->events.size();
  RetType v = r.dev->getVoltageValue(Value(28));
  EXPECT_EQ(v, RetType(RetCode::ERROR_PD_CALI, "Please calibrate PD"));
  // Every cached key went out, the refused one included; the reading frame did not.
  EXPECT_EQ(r.eventsSince(from),
            (std::vector<std::string>{"open reboot", write(pd::frame(0)), write(caliFrame("28GHz", points(-30, 5))),
                                      write(caliFrame("20GHz", points(-29, 4))),
                                      write(caliFrame("39GHz", points(-25, 3)))}));
  EXPECT_TRUE(logs->contains("error|" + r.sim.sn() + "|Calibration refused for: '20GHz'"));
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_INIT_OK);

  // The link is back: the next reading goes straight to the detector.
  EXPECT_EQ(r.dev->getVoltageValue(Value(28)).RetData, Value(125.0));
  EXPECT_EQ(r.sim.startups(), 2u);
  EXPECT_EQ(logs->count(kRecoveryLine), 1u);

  // New values for the refused key replace the bad ones in their place.
  r.sim.refuseCalibration(std::nullopt);
  EXPECT_TRUE(r.dev->setCaliConfig(Dict{{"20GHz", Value(points(-27, 2))}}).ok());
  const std::size_t calFrom = r.sim.calibrations().size();
  EXPECT_EQ(r.dev->_reboot(), RetType());
  const auto cal = r.sim.calibrations();
  ASSERT_EQ(cal.size(), calFrom + 3);
  EXPECT_EQ(cal[calFrom], caliJson("28GHz", points(-30, 5)));
  EXPECT_EQ(cal[calFrom + 1], caliJson("20GHz", points(-27, 2)));
  EXPECT_EQ(cal[calFrom + 2], caliJson("39GHz", points(-25, 3)));
  EXPECT_EQ(r.sim.startups(), 3u);
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_INIT_OK);
}

TEST_F(PdDeviceTest, ReopenThatFailsEndsTheReadingAndTheReboot) {
  Rig r;
  ASSERT_TRUE(r.dev->_instanceInit().ok());
  r.unplugDuringNextCommand(1);  // the recovery's reboot open is refused too
  EXPECT_FALSE(r.dev->getPowerValue(Value(28)).ok());
  std::size_t from = r.script->events.size();
  EXPECT_EQ(r.dev->getPowerValue(Value(28)),
            RetType(RetCode::ERROR_COMM_INIT, "ComPort connection init failed, please check ComPort status"));
  EXPECT_EQ(r.eventsSince(from), std::vector<std::string>{"open refused"});  // no frame at all
  EXPECT_EQ(logs->count(kRecoveryLine), 1u);

  r.script->failOpens = 1;
  EXPECT_EQ(r.dev->_reboot(), RetType(RetCode::ERROR, "Reboot failed"));
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_COMM);

  // One recovery per reading that finds the link not ready: this one works.
  from = r.script->events.size();
  EXPECT_EQ(r.dev->getPowerValue(Value(28)).RetData, Value(-17.4));
  EXPECT_EQ(r.eventsSince(from),
            (std::vector<std::string>{"open reboot", write(pd::frame(0)), write(pd::frame(5, Value(28)))}));
  EXPECT_EQ(logs->count(kRecoveryLine), 2u);
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_INIT_OK);
}

TEST_F(PdDeviceTest, RebootOfADetectorThatDoesNotStartFails) {
  Rig r;
  ASSERT_TRUE(r.dev->_instanceInit().ok());
  ASSERT_TRUE(r.dev->setCaliConfig(Dict{{"28GHz", Value(points(-30, 5))}}).ok());
  r.sim.setStartupReply(13, Json::array({5}));
  const std::size_t from = r.script->events.size();
  EXPECT_EQ(r.dev->_reboot(), RetType(RetCode::ERROR, "Reboot failed"));
  // Closed, reopened with DTR, start-up refused: no calibration is sent.
  EXPECT_EQ(r.eventsSince(from), (std::vector<std::string>{"open reboot", write(pd::frame(0))}));
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_DEV_INIT);
  EXPECT_TRUE(logs->contains("info|Comm|closeComPortConn"));
  EXPECT_EQ(r.sim.calibrations().size(), 1u);
}

// ---- web mode --------------------------------------------------------------------------------

TEST_F(PdDeviceTest, WebCallbackCarriesTheFramesAndNoLinkIsTested) {
  std::vector<Args> calls;
  Callable cb = [&calls](const Args& a) -> Value {
    calls.push_back(a);
    const std::string& f = a.pos.at(1).asText();
    if (f.find("\"CmdId\": 4") != std::string::npos) return Value(RetType::withData(Value(0.125)));
    if (f.find("\"CmdId\": 5") != std::string::npos) return Value(RetType::withData(Value(-1000)));
    return Value(RetType::withData(Value(0)));
  };
  Rig r(cb);
  EXPECT_EQ(r.dev->connection, nullptr);
  EXPECT_TRUE(r.script->events.empty());

  EXPECT_EQ(r.dev->_instanceInit(), RetType());
  EXPECT_EQ(r.dev->getVoltageValue(Value(28)).RetData, Value(125.0));
  EXPECT_EQ(r.dev->getPowerValue(Value(28.5)), RetType(RetCode::ERROR_PD_CALI, "Please calibrate PD"));
  EXPECT_TRUE(r.dev->setCaliConfig(Dict{{"28GHz", Value(points(-30, 5))}}).ok());
  EXPECT_EQ(r.dev->_reboot(), RetType(RetCode::ERROR, "Reboot failed"));  // nothing to reopen

  const std::vector<std::string> frames = {pd::frame(0), pd::frame(4, Value(28)), pd::frame(5, Value(28.5)),
                                           caliFrame("28GHz", points(-30, 5))};
  ASSERT_EQ(calls.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(frames[i]);
    EXPECT_EQ(calls[i].pos.at(0), Value(r.sim.sn()));
    EXPECT_EQ(calls[i].pos.at(1), Value(frames[i] + "\n"));
    EXPECT_EQ(calls[i].pos.at(2), Value(RspType::RSP_INT));
  }
  EXPECT_FALSE(logs->contains(kRecoveryLine));
  EXPECT_FALSE(r.sim.waitForLines(1, 0.05));
}

TEST_F(PdDeviceTest, WebCallbackSetLaterTakesTheCommandsAndTheLocalLinkIsLeftAlone) {
  Rig r;
  ASSERT_TRUE(r.dev->_instanceInit().ok());
  ASSERT_TRUE(r.dev->connection->closeConnection());
  std::vector<std::string> frames;
  r.dev->_setWebCallback([&frames](const Args& a) -> Value {
    frames.push_back(a.pos.at(1).asText());
    return Value(RetType::withData(Value(-20.25)));
  });
  const std::size_t from = r.script->events.size();
  EXPECT_EQ(r.dev->getPowerValue(Value(28)).RetData, Value(-20.25));
  EXPECT_EQ(r.dev->_reboot(), RetType(RetCode::ERROR, "Reboot failed"));
  EXPECT_EQ(frames, std::vector<std::string>{pd::frame(5, Value(28)) + "\n"});
  EXPECT_EQ(r.eventsSince(from), std::vector<std::string>{});
  EXPECT_FALSE(logs->contains(kRecoveryLine));
  EXPECT_EQ(r.sim.startups(), 1u);
}

TEST_F(PdDeviceTest, WebClientIdKeepsReadingsFromTestingThePort) {
  Rig r({}, std::string("lab-user"));
  ASSERT_NE(r.dev->connection, nullptr);
  ASSERT_TRUE(r.dev->_instanceInit().ok());
  ASSERT_TRUE(r.dev->connection->closeConnection());
  r.sim.sendLater(0.05, "replugged\r\n");  // what the connection's own reconnect reads first
  const std::size_t from = r.script->events.size();
  EXPECT_EQ(r.dev->getVoltageValue(Value(28)).RetData, Value(125.0));
  // The connection reopened by itself, without reboot; no recovery ran.
  EXPECT_EQ(r.eventsSince(from), (std::vector<std::string>{"open", write(pd::frame(4, Value(28)))}));
  EXPECT_FALSE(logs->contains(kRecoveryLine));
  EXPECT_EQ(r.sim.startups(), 1u);
}

TEST_F(PdDeviceTest, FailureDuringStartupIsReportedWithTheState) {
  Callable cb = [](const Args&) -> Value { throw RuntimeError("back end gone"); };
  Rig r(cb);
  EXPECT_EQ(r.dev->_instanceInit(), RetType(RetCode::ERROR_DEV_NOT_INIT, "Exception during init state: ST_COMM"));
  EXPECT_TRUE(logs->contains("error|" + r.sim.sn() + "|Exception during init state: ST_COMM"));
  EXPECT_EQ(r.dev->_dev_state, DevInitState::ST_COMM);
}
