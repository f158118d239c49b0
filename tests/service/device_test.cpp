/*
 * Exercises the device base class through a fake module and a fake connection. makeDev registers
 * the fakes and builds a FakeDev from the class info under id 9. FakeConn records each send as
 * "text|response type", with "|quiet" appended when tracing is silenced, and hands back queued
 * replies. When a web callback is given, it takes the connection's place.
 */
#include <gtest/gtest.h>

#include "service/fake_devices.hpp"

using namespace plvcore;
using namespace plvcore::testing;

namespace {
// With a callback the device is built without a connection, as the web-mode test shows; the
// default empty callback gives it one.
std::shared_ptr<FakeDev> makeDev(Callable cb = {}) {
  installFakes();
  auto d = std::static_pointer_cast<FakeDev>(vaqdev::constructDevice(
      *vaqdev::getDevClassInfo(9).first, "FakeDev", vaqdev::DeviceArgs{"D1", "10.0.0.5", 9, cb, std::nullopt, DevInterface::LAN, fakeDeviceRuntime()}));
  return d;
}
// The reference cast throws std::bad_cast, rather than yielding null, if the connection is not a
// FakeConn.
FakeConn& conn(FakeDev& d) { return dynamic_cast<FakeConn&>(*d.connection); }
}  // namespace

TEST(DeviceBase, CommandEntriesJoinTheirArgument) {
  auto d = makeDev();
  // An entry pairs a command prefix with a response type, and invoking it appends the single
  // argument's text: true gives 1, false gives 0, and 28.0 keeps ".0". With no argument, the bare
  // prefix is sent.
  d->_cmd_list["fast"] = {Value("FAST_BEAM_MODE_"), RspType::RSP_INT};
  struct C {
    Value arg;
    const char* sent;
  } cases[] = {{Value(true), "FAST_BEAM_MODE_1|RSP_INT"},   {Value(false), "FAST_BEAM_MODE_0|RSP_INT"},
               {Value(12), "FAST_BEAM_MODE_12|RSP_INT"},    {Value(2.5), "FAST_BEAM_MODE_2.5|RSP_INT"},
               {Value(28.0), "FAST_BEAM_MODE_28.0|RSP_INT"}, {Value("x"), "FAST_BEAM_MODE_x|RSP_INT"}};
  for (auto& c : cases) {
    d->invoke("fast", Args{c.arg});
    EXPECT_EQ(conn(*d).sent.back(), c.sent);
  }
  d->invoke("fast", Args{});
  EXPECT_EQ(conn(*d).sent.back(), "FAST_BEAM_MODE_|RSP_INT");
  EXPECT_THROW(d->invoke("fast", Args{Value(1), Value(2)}), TypeError);
  EXPECT_THROW(d->invoke("fast", Args{Value::list({1})}), TypeError);
  EXPECT_THROW(d->invoke("nope", Args{}), AttributeError);
  // Ending on every text command; the quiet flag only silences tracing.
  d->_cmd_ending = "\n";
  // The ending is appended to the command text, while the quiet flag shows only as "|quiet" in the
  // fake's record.
  d->_sendCMD(Value("X"), RspType::RSP_STRING, false);
  EXPECT_EQ(conn(*d).sent.back(), "X\n|RSP_STRING|quiet");
}

TEST(DeviceBase, BaseEntriesStateAndClassInfo) {
  auto d = makeDev();
  for (auto key : {"_qMAC", "_qHWVer", "_qFWVer", "_querySN", "_queryStaticIP", "_qLoaderVer", "_setDFUMode", "_reboot"})
    EXPECT_TRUE(d->hasOperation(key)) << key;
  conn(*d).replies.push_back(RetType::withData(Value("1.2.11")));
  EXPECT_EQ(d->queryFWVer().RetData, Value("1.2.11"));
  EXPECT_EQ(conn(*d).sent.back(), "QUERY_FW_VER|RSP_STRING");
  EXPECT_EQ(d->_dev_state, DevInitState::ST_COMM);
  EXPECT_TRUE(d->_checkState(DevInitState::ST_COMM));
  EXPECT_FALSE(d->_checkState(DevInitState::ST_DEV_INIT));
  d->_dev_state = DevInitState::ST_KELVO_TABLE;
  // ST_KELVO_TABLE passes a check for ST_CALI_TABLE, just as ST_COMM fails one for ST_DEV_INIT
  // above.
  EXPECT_TRUE(d->_checkState(DevInitState::ST_CALI_TABLE));
  EXPECT_EQ(d->_getCurrentDevClassInfo().repr(), "('/fake/libFakeMod.so', 'FakeDev')");
  EXPECT_EQ(d->connection->getConnAvailable(), true);
}

TEST(DeviceBase, WebModeHandsCommandsToTheCallbackWithoutConnection) {
  std::vector<std::string> seen;
  // The callback receives the serial number, the command text with its ending, and the response
  // type in repr form. Its plain return value becomes the RetData of an OK record.
  Callable cb = [&seen](const Args& a) {
    seen.push_back(a.pos[0].str() + "|" + a.pos[1].str() + "|" + a.pos[2].str());
    return Value("plain reply");
  };
  auto d = makeDev(cb);
  EXPECT_EQ(d->connection, nullptr);
  d->_cmd_ending = "\n";
  RetType r = d->_invoke("_qHWVer");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.RetData, Value("plain reply"));
  d->_sendCMD(Value("connect:10.0.0.5:1"));
  EXPECT_EQ(seen, (std::vector<std::string>{"D1|QUERY_HW_VER\n|_RspType.RSP_STRING",
                                            "D1|connect:10.0.0.5:1|_RspType.RSP_NONE"}));
  // With neither a callback nor a connection, sending reports ERROR_COMM_NOT_INIT as a record
  // instead of throwing.
  d->_setWebCallback({});
  EXPECT_EQ(d->_sendCMD(Value("X")).RetCode, RetCode::ERROR_COMM_NOT_INIT);
}
