// The model classes through the service: each loaded by the registry from
// its own module, scanned, started, driven and released over loopback; the
// board's TC and raw step setters and its class-level operations by name.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "comm/tcp_conn.hpp"
#include "comm/vaq_comm_service.hpp"
#include "sim/peers/udp_sim.hpp"
#include "sim/vexa/vexa_sim.hpp"
#include "support/loopback_service.hpp"
#include "support/workdir.hpp"
#include "vaqdev/registry.hpp"
#include "vaqdev/vexa/sarna.hpp"

using namespace plvcore;
using namespace plvcore::testing;
using vaqdev::Sarna;

namespace {

// Devices answer on port 5025, each test on addresses of its own in
// 127.0.70.x (test processes run in parallel).
class ModelService : public WorkdirTest {
 protected:
  // Each test gets its own working directory under this prefix, and the `root` handed to the
  // service below is that directory.
  ModelService() : WorkdirTest("modelservice_") {}

  // With the default scan target, nothing answers discovery, so tests using the defaults start
  // devices by address and type. A test with a UdpSim passes that simulator's address and port
  // instead.
  std::unique_ptr<PLVCoreService> service(const std::string& scanIp = "127.0.0.1", int scanPort = 0,
                                          const std::string& ifaceIp = "127.0.70.201") {
    return loopbackService(root, ifaceIp, scanIp, scanPort);
  }

  // Puts the serial number in front of the positional arguments, so call("setRFMode", {0}) becomes
  // svc.call("setRFMode", [sn, 0]). The service is captured by reference, so the returned function
  // must not outlive it; the serial number is copied.
  static std::function<Value(const char*, List)> caller(PLVCoreService& svc, const std::string& sn) {
    return [&svc, sn](const char* op, List rest) {
      rest.insert(rest.begin(), Value(sn));
      return svc.call(op, Args{std::move(rest)});
    };
  }
  // Builds a list value of integers, the shape setTCConfig takes, e.g. ints({8, 6, 2, 9}) gives
  // [8, 6, 2, 9].
  static Value ints(std::initializer_list<std::int64_t> v) {
    List l;
    for (auto x : v) l.push_back(Value(x));
    return Value(std::move(l));
  }
};

// One box of each model is found by a UDP scan and then started by serial number alone. Each must
// load its class from its own shared library, report its channel count and offer the board
// operations only where it is the board model.
TEST_F(ModelService, EachModelOpensFromItsOwnModule) {
  struct Box {
    std::string sn, ip;
    int devtype;
    std::string module, cls;
    int channels;
  };
  // The device type of each record picks the class: 4 gives VexaLite28A, 7 gives VexaOne39A and 10
  // gives Sarna26A. Each simulated box has its own loopback address.
  const Box boxes[] = {{"SN-L", "127.0.70.1", 4, "DevVexaLite", "VexaLite28A", 4},
                       {"SN-O", "127.0.70.2", 7, "DevVexaOne", "VexaOne39A", 16},
                       {"SN-S", "127.0.70.3", 10, "DevSarna", "Sarna26A", 4}};
  // The simulators are held for the whole test, so each box keeps listening until the last device
  // is released.
  std::vector<std::unique_ptr<VexaSim>> sims;
  std::vector<std::string> records;
  for (const auto& b : boxes) {
    sims.push_back(std::make_unique<VexaSim>(b.ip, 5025));
    records.push_back(b.sn + "," + b.ip + "," + std::to_string(b.devtype));
  }
  // Answers the scan with these records from its own address; its address and port become the
  // service's scan target.
  UdpSim discovery(records, "127.0.70.200");
  auto svc = service(discovery.ip(), discovery.port());
  ASSERT_EQ(svc->scanDevices().RetCode, RetCode::OK);

  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    const Box& b = boxes[i];
    VexaSim& box = *sims[i];
    SCOPED_TRACE(b.cls);
    // Only the serial number is passed here, so the address and type come from what the scan
    // found.
    ASSERT_EQ(svc->initDev(b.sn), RetType());
    auto dev = svc->device(b.sn);
    ASSERT_NE(dev, nullptr);
    // Element 0 holds the path of the loaded library, which must contain "lib<module>.so"; element
    // 1 holds the class name.
    const List info = dev->_getCurrentDevClassInfo().items();
    EXPECT_EQ(info.at(1), Value(b.cls));
    EXPECT_NE(info.at(0).asText().find("lib" + b.module + ".so"), std::string::npos) << info.at(0).repr();
    auto call = caller(*svc, b.sn);
    EXPECT_EQ(recordOf(call("getChannelCount", {})), RetType::withData(Value(b.channels)));
    // With the flag every model answers 4, the one model included, whose plain count is 16.
    EXPECT_EQ(recordOf(call("getChannelCount", {Value(true)})), RetType::withData(Value(4)));

    if (b.module == "DevSarna") {
      EXPECT_EQ(recordOf(call("setRFMode", {Value(0)})), RetType());
      EXPECT_EQ(recordOf(call("setChannelPhaseStep", {Value(2), Value(32)})), RetType());
      // Channel 2's step lands in the second place of the phase list of chain (1, 0), so channels
      // are counted from 1.
      EXPECT_EQ(box.moduleCtrl(1, 0).at(0).phase, (std::vector<int>{0, 32, 0, 0}));
      EXPECT_EQ(recordOf(call("setTCConfig", {ints({8, 6, 2, 9})})), RetType::withData(Value(0)));
      // The pushed chain starts with a 1, followed by the four values in the order given.
      EXPECT_EQ(box.tcChains().at(0), (std::vector<int>{1, 8, 6, 2, 9}));
    } else {
      // Lite and one models offer the box's operations only.
      EXPECT_EQ(recordOf(call("setTCConfig", {ints({8, 6, 2, 9})})).RetCode, RetCode::ERROR_METHOD_NOT_FOUND);
    }
    // After release the service no longer knows the serial number, which matters because the next
    // box reuses nothing but the service.
    EXPECT_EQ(svc->DeInitDev(b.sn), RetType());
    EXPECT_EQ(svc->device(b.sn), nullptr);
  }
}

// The board's own operations, by name on a started board, one row each in
// order: what the call gives, what reaches the device and what is stored.
TEST_F(ModelService, BoardOperations) {
  const std::string sn = "SN-BOARD";
  VexaSim box("127.0.70.10", 5025);
  auto svc = service();
  // Started by address and type 9 without a scan. The cast to Sarna gives access to its TC table
  // and its two configurations.
  ASSERT_EQ(svc->initDev(sn, "127.0.70.10", 9), RetType());
  auto dev = std::dynamic_pointer_cast<Sarna>(svc->device(sn));
  ASSERT_NE(dev, nullptr);
  auto call = caller(*svc, sn);

  // Before an RF mode is set the steps cannot be placed: the mode's record.
  std::size_t n0 = box.commandCount();
  EXPECT_EQ(recordOf(call("setChannelPhaseStep", {Value(2), Value(32)})),
            RetType(RetCode::ERROR_BF_RFMODE, "Please call setRFMode() first"));
  // The refused call sends nothing to the box.
  EXPECT_EQ(box.commandCount(), n0);
  ASSERT_EQ(recordOf(call("setRFMode", {Value(0)})), RetType());

  // The record for any list that does not hold exactly four values, whether three or five.
  const RetType wrongTC(RetCode::ERROR_BF_TC, "Wrong TC config list, please follow to [TXC,TXQ,RXC,RXQ]");
  // The record the service returns when the operation throws, e.g. "Exception from calling:
  // setTCConfig".
  auto failed = [](const char* op) { return RetType(RetCode::ERROR, std::string("Exception from calling: ") + op); };
  // The text of the first chip's TC entry, compared before and after each row to see whether the
  // table took new values.
  auto tc = [&] { return Value(dev->TC_config.at(0).at(0)).repr(); };
  auto tx = [&]() -> vaqdev::ChannelConfig& { return dev->_dev_config.at("TX"); };
  // Every step command is this prefix plus thirteen numbers. As the rows show, places 5 to 8 hold
  // the phase steps of channels 1 to 4, places 9 to 12 their gain steps, and place 13 the common
  // gain step.
  const std::string chain = "MODULE_CTRL_ 1,1,0,";

  // One call with its optional fault and everything expected of it. An empty `sent` means no
  // command may reach the box.
  struct Row {
    std::string what;
    const char* op;
    List args;
    std::function<void()> fault;
    std::optional<RetType> want;  // none: compare the code and message start below
    RetCode code = RetCode::OK;
    std::string msgStart;
    std::vector<std::string> sent;
    std::string tcAfter;                   // empty: unchanged
    std::function<void()> configAfter;     // none: both configurations unchanged
  };
  // The rows run in order on one device and build on each other. Each step command repeats the
  // steps earlier rows stored, e.g. the common gain row sends 32 and 63 from the two phase rows,
  // so moving a row changes the expected commands of those after it.
  const std::vector<Row> rows = {
      {"three TC values", "setTCConfig", {ints({8, 6, 2})}, {}, wrongTC, {}, {}, {}, {}, {}},
      {"five TC values", "setTCConfig", {ints({8, 6, 2, 11, 1})}, {}, wrongTC, {}, {}, {}, {}, {}},
      {"four TC values", "setTCConfig", {ints({8, 6, 2, 9})}, {}, RetType::withData(Value(0)), {}, {},
       {"TC_MODULE_CTRL_ 1,0,8,6,2,9"}, "[8, 6, 2, 9]", {}},
      {"TC value beyond 31", "setTCConfig", {ints({40, 6, 2, 9}), Value(1)}, {}, RetType::withData(Value(0)), {}, {},
       {"TC_MODULE_CTRL_ 1,0,40,6,2,9"}, "[40, 6, 2, 9]", {}},
      {"TC refused by the device", "setTCConfig", {ints({1, 2, 3, 4})},
       [&] { box.failNext("TC_MODULE_CTRL_", VexaSim::Fault::Refuse, 1, 0, true); }, std::nullopt,
       RetCode::ERROR_BF_TC, "", {"TC_MODULE_CTRL_ 1,0,1,2,3,4"}, "[1, 2, 3, 4]", {}},
      {"TC on board 0", "setTCConfig", {ints({5, 5, 5, 5}), Value(0)}, {}, failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"TC on board 2", "setTCConfig", {ints({5, 5, 5, 5}), Value(2)}, {}, failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"TC as a tuple", "setTCConfig", {Value::tuple({Value(5), Value(5), Value(5), Value(5)})}, {},
       failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"TC with a real board", "setTCConfig", {ints({5, 5, 5, 5}), Value(1.0)}, {}, failed("setTCConfig"), {}, {}, {},
       {}, {}},
      // The device takes integer steps only: any other element is refused
      // before the table takes it, or every later TC push would fail on it.
      {"TC with a text element", "setTCConfig", {Value::list({Value(8), Value(6), Value("2"), Value(9)})}, {},
       failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"TC with a real element", "setTCConfig", {Value::list({Value(8), Value(6), Value(2.0), Value(9)})}, {},
       failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"TC with a truth value element", "setTCConfig", {Value::list({Value(8), Value(true), Value(2), Value(9)})}, {},
       failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"TC with a none element", "setTCConfig", {Value::list({Value(8), Value(6), Value(), Value(9)})}, {},
       failed("setTCConfig"), {}, {}, {}, {}, {}},
      {"phase step on channel 2", "setChannelPhaseStep", {Value(2), Value(32)}, {}, RetType(), {}, {},
       {chain + "0,0,0,0,0,32,0,0,0,0,0,0,0"}, {}, [&] { EXPECT_EQ(tx().PHASE.at(0).at(0).at(1), Value(32)); }},
      {"phase step on board 1", "setChannelPhaseStep", {Value(3), Value(63), Value(1)}, {}, RetType(), {}, {},
       {chain + "0,0,0,0,0,32,63,0,0,0,0,0,0"}, {}, [&] { EXPECT_EQ(tx().PHASE.at(0).at(0).at(2), Value(63)); }},
      {"gain step 32", "setChannelGainStep", {Value(3), Value(32)}, {}, RetType(), {}, {},
       {chain + "0,0,0,0,0,32,63,0,0,0,32,0,0"}, {}, [&] { EXPECT_EQ(tx().GAIN.at(0).at(0).at(2), Value(32)); }},
      {"common gain step", "setComGainStep", {Value(14)}, {}, RetType(), {}, {},
       {chain + "0,0,0,0,0,32,63,0,0,0,32,0,14"}, {}, [&] { EXPECT_EQ(tx().COM_STEP.at(0).at(0), Value(14)); }},
      {"common gain step on board 2", "setComGainStep", {Value(3), Value(2)}, {}, failed("setComGainStep"), {}, {},
       {}, {}, {}},
      {"phase step on channel 0", "setChannelPhaseStep", {Value(0), Value(5)}, {}, failed("setChannelPhaseStep"), {},
       {}, {}, {}, {}},
      {"phase step on channel -1", "setChannelPhaseStep", {Value(-1), Value(5)}, {}, failed("setChannelPhaseStep"),
       {}, {}, {}, {}, {}},
      {"phase step on board 2", "setChannelPhaseStep", {Value(1), Value(5), Value(2)}, {},
       failed("setChannelPhaseStep"), {}, {}, {}, {}, {}},
      {"gain step with a truth value as board", "setChannelGainStep", {Value(1), Value(5), Value(true)}, {},
       failed("setChannelGainStep"), {}, {}, {}, {}, {}},
      {"phase step with a real channel", "setChannelPhaseStep", {Value(1.0), Value(5)}, {},
       failed("setChannelPhaseStep"), {}, {}, {}, {}, {}},
      {"refused chain command", "setChannelGainStep", {Value(1), Value(7)},
       [&] { box.failNext("MODULE_CTRL_ ", VexaSim::Fault::Refuse, 1, 0, true); }, std::nullopt,
       RetCode::ERROR_BF_BEAM, "[" + sn + "] SCPI cmd:MODULE_CTRL_  with TX mode return: (",
       {chain + "0,0,0,0,0,32,63,0,7,0,32,0,14"}, {}, {}},
  };
  // Each row is judged against a snapshot taken just before it, so a row only has to state what it
  // changes.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string tcBefore = tc();
    const auto uiBefore = dev->_ui_config, devBefore = dev->_dev_config;
    // The fault is armed before the command count is taken, so only commands sent by the call
    // itself are compared.
    if (r.fault) r.fault();
    const std::size_t before = box.commandCount();
    const RetType got = recordOf(call(r.op, r.args));
    if (r.want) {
      EXPECT_EQ(got, *r.want);
    } else {
      EXPECT_EQ(got.RetCode, r.code);
      // A prefix check; an empty msgStart accepts any message.
      EXPECT_EQ(got.msg().rfind(r.msgStart, 0), 0u) << got.msg();
    }
    EXPECT_EQ(box.commandsSince(before), r.sent);
    // A TC push the device refuses still leaves its values in the table, as the refused row
    // expects [1, 2, 3, 4] afterwards.
    EXPECT_EQ(tc(), r.tcAfter.empty() ? tcBefore : r.tcAfter);
    if (r.configAfter) {
      r.configAfter();
      // After a stored step, the UI and device configurations agree for TX.
      EXPECT_EQ(dev->_ui_config.at("TX"), dev->_dev_config.at("TX"));
    } else {
      // Every other row, the refused step command included, must leave both configurations exactly
      // as they were.
      EXPECT_EQ(dev->_ui_config, uiBefore);
      EXPECT_EQ(dev->_dev_config, devBefore);
    }
  }
}

// Types 1 to 11 each open their band class on one box. Types 4 and 8 open the same 28A classes as
// types 1 and 5.
TEST_F(ModelService, EveryBoxTypeOpensItsBandClass) {
  VexaSim box("127.0.70.20", 5025);
  auto svc = service();
  const char* classes[] = {"VexaLite28A", "VexaLite26A", "VexaLite39A", "VexaLite28A", "VexaOne28A", "VexaOne26A",
                           "VexaOne39A",  "VexaOne28A",  "Sarna28A",    "Sarna26A",   "Sarna39A"};
  for (int type = 1; type <= 11; ++type) {
    SCOPED_TRACE(type);
    const std::string sn = "SN-T" + std::to_string(type);
    ASSERT_EQ(svc->initDev(sn, "127.0.70.20", type), RetType());
    // classes is indexed from 0 and types from 1, hence type - 1.
    EXPECT_EQ(svc->device(sn)->_getCurrentDevClassInfo().items().at(1), Value(classes[type - 1]));
    EXPECT_EQ(svc->DeInitDev(sn), RetType());
  }
}

// The board's class-level operations also answer by name through the service. A method name that
// is not text, or an extra argument, ends in the service's exception record.
TEST_F(ModelService, ClassLevelOperationsByName) {
  const std::string sn = "SN-CLS";
  VexaSim box("127.0.70.11", 5025);
  auto svc = service();
  ASSERT_EQ(svc->initDev(sn, "127.0.70.11", 11), RetType());
  auto call = caller(*svc, sn);
  EXPECT_EQ(call("get_disabled_methods", {}), Value(List{}));
  EXPECT_EQ(call("is_method_disabled", {Value("setBeamAngle")}), Value(false));
  // The same question with the serial number and method name passed as keywords and no positional
  // arguments.
  EXPECT_EQ(svc->call("is_method_disabled", Args{List{}, Dict{{"sn", Value(sn)}, {"method_name", Value("x")}}}),
            Value(false));
  EXPECT_EQ(recordOf(call("is_method_disabled", {Value(1)})),
            RetType(RetCode::ERROR, "Exception from calling: is_method_disabled"));
  EXPECT_EQ(recordOf(call("get_disabled_methods", {Value(1)})),
            RetType(RetCode::ERROR, "Exception from calling: get_disabled_methods"));
}

TEST_F(ModelService, TCConfigBeforeStartUpSendsNothing) {
  const std::string sn = "SN-NOINIT";
  VexaSim box("127.0.70.12", 5025);
  // With the reply the simulator is set to give at start-up, initDev fails with
  // ERROR_DEV_NOT_INIT.
  box.setInitReply(2);
  auto svc = service();
  EXPECT_EQ(svc->initDev(sn, "127.0.70.12", 9).RetCode, RetCode::ERROR_DEV_NOT_INIT);
  // Counted after the failed start-up, so only what setTCConfig might send is measured.
  const std::size_t before = box.commandCount();
  EXPECT_EQ(recordOf(caller(*svc, sn)("setTCConfig", {ints({8, 6, 2, 9})})),
            RetType(RetCode::ERROR, "Exception from calling: setTCConfig"));
  EXPECT_EQ(box.commandCount(), before);
}

TEST_F(ModelService, SilentBoardDuringTCConfig) {
  const std::string sn = "SN-SILENT";
  VexaSim box("127.0.70.4", 5025);
  auto svc = service();
  ASSERT_EQ(svc->initDev(sn, "127.0.70.4", 9), RetType());
  auto dev = svc->device(sn);
  // A short time-out keeps the silent passes of the next call quick.
  dev->connection->setConnTimeout(0.3);
  auto call = caller(*svc, sn);

  // Silent on every pass the connection makes, reconnecting in between.
  box.failNext("TC_MODULE_CTRL_ 1,0,8,6,2,9", VexaSim::Fault::Silence, TCPConn::SEND_PASSES);
  const RetType silent = recordOf(call("setTCConfig", {ints({8, 6, 2, 9})}));
  // The box's TC failure record; a reply without an integer leaves it only
  // the label's exception text, while the connection logs its time-outs.
  EXPECT_EQ(silent.RetCode, RetCode::ERROR_BF_TC) << silent.str();
  // One time-out line is logged for each pass the connection makes.
  EXPECT_EQ(cap->count("error|Comm|timed out, trying to disconnect then reconnnect"),
            static_cast<std::size_t>(TCPConn::SEND_PASSES));
  // The same command reaches the box once per pass, so it is resent after each reconnect.
  EXPECT_EQ(box.count("TC_MODULE_CTRL_ 1,0,8,6,2,9"), static_cast<std::size_t>(TCPConn::SEND_PASSES));
  // Once the silence is spent, the next push goes through on the reconnected connection.
  EXPECT_EQ(recordOf(call("setTCConfig", {ints({7, 6, 2, 9})})), RetType::withData(Value(0)));
  EXPECT_EQ(box.tcChains().at(0), (std::vector<int>{1, 7, 6, 2, 9}));
}

}  // namespace
