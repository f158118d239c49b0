/*
 * Checks the table enums: flag aliases and membership, conversion from integers with range checks,
 * the text form used in logs, and the declared field order and version strings.
 */
#include <gtest/gtest.h>

#include "vaqdev/tables/table_enums.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;

// UI_IMPORT is an alias of VALIDATE, so name() reports "VALIDATE". Each composite option is
// checked bit by bit.
TEST(TableEnums, SetOptionMembersAndAliases) {
  EXPECT_EQ(BTSetOption::UI_IMPORT, BTSetOption::VALIDATE);
  EXPECT_EQ(name(BTSetOption::UI_IMPORT), "VALIDATE");
  struct Case {
    BTSetOption opt;
    bool validate, get, save, replace;
  };
  for (const Case& c : {Case{BTSetOption::UI_SAVE_REPLACE, true, false, true, true},
                        Case{BTSetOption::UI_EXPORT, true, true, false, false},
                        Case{BTSetOption::UI_SAVE_UPSERT, true, false, true, false}}) {
    SCOPED_TRACE(name(c.opt));
    EXPECT_EQ(contains(c.opt, BTSetOption::VALIDATE), c.validate);
    EXPECT_EQ(contains(c.opt, BTSetOption::GET), c.get);
    EXPECT_EQ(contains(c.opt, BTSetOption::SAVE), c.save);
    EXPECT_EQ(contains(c.opt, BTSetOption::REPLACE_ALL), c.replace);
  }
  EXPECT_TRUE(contains(BTModeFilter::ALL, BTModeFilter::TX));
  EXPECT_TRUE(contains(BTModeFilter::ALL, BTModeFilter::RX));
}

TEST(TableEnums, IntegerConversionAndLogText) {
  struct Case {
    std::int64_t v;
    const char* text;
  };
  // The cases fix VALIDATE=1, GET=2, SAVE=4 and REPLACE_ALL=8. 13 = 1+4+8 prints under its
  // combined name. 6 and 9 have no name, so their bits are joined with "|". 0 prints as
  // BTSetOption(0).
  for (const Case& c : {Case{13, "BTSetOption.UI_SAVE_REPLACE"}, Case{6, "BTSetOption.GET|SAVE"},
                        Case{9, "BTSetOption.VALIDATE|REPLACE_ALL"}, Case{1, "BTSetOption.VALIDATE"},
                        Case{0, "BTSetOption(0)"}}) {
    EXPECT_EQ(flagText(enumFromInt<BTSetOption>(c.v)), c.text);
  }
  // 16 is out of range for BTSetOption. BTModeFilter accepts only 0 to 3, where 3 is ALL.
  EXPECT_THROW(enumFromInt<BTSetOption>(16), ValueError);
  EXPECT_THROW(enumFromInt<BTModeFilter>(4), ValueError);
  EXPECT_THROW(enumFromInt<BTModeFilter>(-1), ValueError);
  EXPECT_EQ(flagText(enumFromInt<BTModeFilter>(3)), "BTModeFilter.ALL");
}

TEST(TableEnums, FieldOrderAndVersion) {
  std::vector<std::string> kelvo, bt;
  // members() yields fields in declaration order.
  for (const auto& m : members<KelvoField>()) kelvo.emplace_back(m.first);
  for (const auto& m : members<BTField>()) bt.emplace_back(m.first);
  EXPECT_EQ(kelvo, (std::vector<std::string>{"KELVO_NAME", "DEV_TYPE", "TYPE", "SPACING", "STEERING_H", "STEERING_V",
                                             "OFFSET_TX", "OFFSET_RX"}));
  EXPECT_EQ(bt, (std::vector<std::string>{"VERSION", "SN", "DEV_TYPE", "FREQ", "KELVO_NAME", "TX", "RX"}));
  EXPECT_EQ(BTField_version, "2.0.0");
  // The current beam table version is the field version prefixed with "v".
  EXPECT_EQ(currentBeamTableVersion(), "v2.0.0");
}
