/*
 * Checks the enum helpers and version comparison: integers and names convert to enum values only
 * when they match a member, flags combine and name their combinations, the numbers enum values
 * carry are pinned, and version strings compare part by part as numbers.
 */
#include <gtest/gtest.h>

#include <set>

#include "plvcore/enums.hpp"
#include "plvcore/version.hpp"

using namespace plvcore;

TEST(Enums, CheckedConversionFromInteger) {
  EXPECT_EQ(enumFromInt<RFMode>(1), RFMode::RX);
  // An integer that is no member throws ValueError instead of producing an out-of-range value.
  EXPECT_THROW(enumFromInt<RFMode>(2), ValueError);
  EXPECT_EQ(enumFromInt<VAQDevType>(23), VAQDevType::DEV_OZMO_USB);
  EXPECT_THROW(enumFromInt<VAQDevType>(-1), ValueError);
  EXPECT_EQ(enumFromInt<RetCode>(0), RetCode::OK);
  EXPECT_EQ(name(RetCode::ERROR_BF_CALI_INCOMPLTE), "ERROR_BF_CALI_INCOMPLTE");
  EXPECT_EQ(enumFromName<POL>("VERTICAL"), POL::VERTICAL);
  // Name look-up is case-sensitive and returns an empty optional rather than throwing.
  EXPECT_FALSE(enumFromName<POL>("vertical").has_value());
}

TEST(Enums, FlagsCombineAndConvertFromCombinations) {
  auto both = DevInterface::LAN | DevInterface::USB;
  EXPECT_TRUE(contains(both, DevInterface::LAN));
  EXPECT_FALSE(contains(both, DevInterface::COMPORT));
  // Any combination of flag bits converts, here all three; 8 is outside them and throws.
  EXPECT_EQ(enumFromInt<DevInterface>(7), DevInterface::LAN | DevInterface::COMPORT | DevInterface::USB);
  EXPECT_THROW(enumFromInt<DevInterface>(8), ValueError);
  EXPECT_EQ(name(both), "LAN|USB");
  EXPECT_TRUE(contains(POL::DUAL, POL::HORIZON));
  EXPECT_TRUE(contains(OzmoState::ALL, OzmoState::REF_LOCK));
}

TEST(Enums, ValuesThatTravelAreFixedAndDistinct) {
  EXPECT_EQ(value(RetCode::OK), 0);
  EXPECT_EQ(value(RetCode::WARNING), 1);
  std::set<std::int64_t> seen;
  for (const auto& m : members<RetCode>()) {
    EXPECT_LT(value(m.second), 254) << m.first;  // 254 and 255 are converter status numbers of their own
    // Each RetCode number must also be unique.
    EXPECT_TRUE(seen.insert(value(m.second)).second) << m.first;
  }
  std::set<std::int64_t> types;
  for (const auto& m : members<VAQDevType>()) EXPECT_TRUE(types.insert(value(m.second)).second) << m.first;
  EXPECT_EQ(value(VAQDevType::DEV_OZMO_USB), 23);
  EXPECT_EQ(value(ScanMode::SCAN_NORMAL), 0);
  EXPECT_EQ(value(RFMode::TX), 0);
  EXPECT_EQ(value(BeamType::CHANNEL), 1);
  EXPECT_EQ(value(POL::HORIZON), 1);
  EXPECT_EQ(value(UD_REF::INTERNAL), 0);
}

TEST(Version, ComparesNumericallyAcrossLengths) {
  struct C {
    const char *a, *b;
    int cmp;
  } cases[] = {{"1.2.9", "1.2.10", -1}, {"1.2.10", "1.2.11", -1}, {"2.1.3", "3.0.2.2", -1},
               {"3.0.2.2", "2.1.3", 1},  {"1.2", "1.2.0", 0},     {"v1.2.11", "1.2.11", 0},
               {"10.0.0", "2.0.0", 1},   {"0.0.0.4", "0.0.0.3", 1}, {"1.2.11-rc", "1.2.11", 0}};
  // Missing parts count as zero, a leading v and a suffix after - are ignored, and parts compare
  // as numbers, so 10 beats 2.
  for (auto& c : cases) {
    auto r = VER(c.a) <=> VER(c.b);
    int got = r < 0 ? -1 : (r > 0 ? 1 : 0);
    EXPECT_EQ(got, c.cmp) << c.a << " vs " << c.b;
  }
  // Leading zeros are dropped from the normal form.
  EXPECT_EQ(VER("1.02.3").str(), "1.2.3");
  EXPECT_THROW(VER("abc"), ValueError);
  EXPECT_THROW(VER(""), ValueError);
}
