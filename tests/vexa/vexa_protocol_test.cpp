// The box's command texts and log file pieces, without a device.
#include <gtest/gtest.h>

#include "vaqdev/vexa/vexa_protocol.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

// Each case pairs a built text with the exact bytes the box expects. TDD takes 1 for TX, 2 for RX
// and 0 for STANDBY; a second argument grows it to three values. TC_MODULE_CTRL_ starts with the
// chip count and the chain index, then four values per chip.
TEST(VexaProtocol, CommandTexts) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {vexaproto::tddCommand(ICMode::TX), "TDD 1"},
      {vexaproto::tddCommand(ICMode::RX), "TDD 2"},
      {vexaproto::tddCommand(ICMode::STANDBY), "TDD 0"},
      {vexaproto::tddCommand(ICMode::TX, 3), "TDD 1,1,3"},
      {vexaproto::tcChainCommand(0, {{8, 6, 2, 11}}), "TC_MODULE_CTRL_ 1,0,8,6,2,11"},
      {vexaproto::tcChainCommand(1, {{1, 2, 3, 4}, {5, 6, 7, 8}}), "TC_MODULE_CTRL_ 2,1,1,2,3,4,5,6,7,8"},
      {vexaproto::readbackCommand(0), "MODULE_READBACK:M0"},
      {vexaproto::readbackCommand(12), "MODULE_READBACK:M12"},
      {vexaproto::dumpCommand(), "DUMP_LOG 127\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // "DUMP_LOG 127" is 12 characters, so 14 proves the CR LF ending is two real bytes.
  EXPECT_EQ(vexaproto::dumpCommand().size(), 14u);
}

TEST(VexaProtocol, LogFileNameAndAsciiFilter) {
  // std::tm counts years from 1900 and months from 0, so this is 5 January; each field is
  // zero-padded, giving 070809 for 7:08:09.
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(vexaproto::devLogFileName("SN1", t), "DevLog_SN1_20260105-070809.log");

  // The text is appended after the existing "x". CR and LF survive, and every byte of a multi-byte
  // UTF-8 sequence is dropped.
  std::string out = "x";
  vexaproto::appendAscii(out, "a\r\nb\xC3\xA9" "c\xE2\x82\xAC" "d");  // é and € dropped
  EXPECT_EQ(out, "xa\r\nbcd");
  // An empty reply gives no fields at all, while an empty field between two commas is kept.
  EXPECT_TRUE(vexaproto::splitValues("").empty());
  EXPECT_EQ(vexaproto::splitValues("9,20,,6"), (std::vector<std::string>{"9", "20", "", "6"}));
}

TEST(VexaProtocol, EnumerationNames) {
  EXPECT_EQ(name(ChField::COM_STEP), "COM_STEP");
  // 3 maps to SLEEP; 4 lies outside TCField's four members, so it throws.
  EXPECT_EQ(enumFromInt<ICMode>(3), ICMode::SLEEP);
  EXPECT_THROW(enumFromInt<TCField>(4), ValueError);
  std::vector<std::string> names;
  for (const auto& [n, f] : members<TCField>()) names.emplace_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"TXC", "TXQ", "RXC", "RXQ"}));
}
