// The converter models' pure protocol parts: module frames and reply
// numbers, the box's state string and its frequency command, and the
// state items' digit positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plvcore/errors.hpp"
#include "vaqdev/udconverter/udconverter_protocol.hpp"

using namespace plvcore;
namespace udc = plvcore::vaqdev::udc;

// moduleFrame writes the id as two bytes in the given order and then each payload value as one
// byte. For example, 0x1020 in little order gives 0x20,0x10 followed by the four zero bytes. An
// empty payload gives only the two id bytes, and id 0 gives two zero bytes.
TEST(ModuleFrame, IdInTheByteOrderThenThePayload) {
  struct Row {
    std::int64_t id;
    List payload;
    const char* endian;
    Bytes frame;
  };
  const std::vector<Row> rows = {
      {0x1020, List(4, Value(0)), "little", {0x20, 0x10, 0x00, 0x00, 0x00, 0x00}},
      {0x0050, {}, "little", {0x50, 0x00}},
      {0x0200, {Value(1), Value(0)}, "little", {0x00, 0x02, 0x01, 0x00}},
      {0xFFFF, {Value(255)}, "little", {0xFF, 0xFF, 0xFF}},
      {0, {}, "little", {0x00, 0x00}},
      {0x1234, {Value(7)}, "big", {0x12, 0x34, 0x07}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(udc::moduleFrame(Value(r.id), Value(r.payload), r.endian), r.frame) << r.id << " " << r.endian;
}

// The id must fit 0..65535 and each payload value 0..255, or a ValueError is raised. A text id, a
// text, real or boolean element, or a Bytes payload raises TypeError and is not converted. An
// unknown byte order is a ValueError.
TEST(ModuleFrame, OutOfRangeOrWrongKindFailsTheBuild) {
  EXPECT_THROW(udc::moduleFrame(Value(65536), Value(List{}), "little"), ValueError);
  EXPECT_THROW(udc::moduleFrame(Value(-1), Value(List{}), "little"), ValueError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value::list({1, 256}), "little"), ValueError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value::list({1, -1}), "little"), ValueError);
  EXPECT_THROW(udc::moduleFrame(Value("0x0200"), Value(List{}), "little"), TypeError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value::list({Value(1), Value("0")}), "little"), TypeError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value::list({Value(1), Value(0.0)}), "little"), TypeError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value::list({Value(true)}), "little"), TypeError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value(Bytes{1, 0}), "little"), TypeError);
  EXPECT_THROW(udc::moduleFrame(Value(0x0200), Value(List{}), "middle"), ValueError);
}

// readU32 reads four bytes starting at the offset. At offset 5 an eight-byte reply has only three
// bytes left, so it raises IndexError. u32Payload is the reverse and accepts only 0..0xFFFFFFFF.
TEST(ModuleFrame, FourByteNumbers) {
  // 6000000 = 0x005B8D80, 20000000 = 0x01312D00
  const Value reply = Value::list({0x80, 0x8D, 0x5B, 0x00, 0x00, 0x2D, 0x31, 0x01});
  EXPECT_EQ(udc::readU32(reply, 0, "little"), 6000000u);
  EXPECT_EQ(udc::readU32(reply, 4, "little"), 20000000u);
  EXPECT_EQ(udc::readU32(Value::list({0xFF, 0xFF, 0xFF, 0xFF}), 0, "little"), 0xFFFFFFFFu);
  EXPECT_EQ(udc::readU32(Value::list({0x01, 0x31, 0x2D, 0x00}), 0, "big"), 20000000u);
  EXPECT_THROW(udc::readU32(reply, 5, "little"), IndexError);
  EXPECT_EQ(udc::u32Payload(6000000, "little"), Value::list({0x80, 0x8D, 0x5B, 0x00}).asList());
  EXPECT_EQ(udc::u32Payload(0xFFFFFFFFLL, "little"), Value::list({255, 255, 255, 255}).asList());
  EXPECT_THROW(udc::u32Payload(-1, "little"), ValueError);
  EXPECT_THROW(udc::u32Payload(0x100000000LL, "little"), ValueError);
}

// Each enum value is the position of that item's digit in the state string, from PLO_LOCK at 0 to
// PWR_9V at 8. NO_SET takes 9, and boxStateItems counts 10.
TEST(BoxState, ItemsCarryTheirDigitPositions) {
  const std::vector<UDState> order = {UDState::PLO_LOCK, UDState::CH1,         UDState::CH2,
                                      UDState::OUT_10M,  UDState::OUT_100M,    UDState::SOURCE_100M,
                                      UDState::LED_100M, UDState::PWR_5V,      UDState::PWR_9V};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(enumFromInt<UDState>(static_cast<std::int64_t>(i)), order[i]);
  EXPECT_EQ(value(UDState::NO_SET), 9);
  EXPECT_EQ(udc::boxStateItems(), 10u);
}

// The first nine digits fill the nine items. boxStateStatus reads everything after the ninth digit
// as one number: "123456789000" leaves "000", which is 0, and "12345678911" leaves "11", which is
// 11. A non-digit tail, or no tail at all, raises ValueError.
TEST(BoxState, DigitsAndStatus) {
  Dict m;
  udc::storeBoxStateDigits("123456789000", m);
  EXPECT_EQ(Value(m).repr(),
            "{'PLO_LOCK': 1, 'CH1': 2, 'CH2': 3, 'OUT_10M': 4, 'OUT_100M': 5, 'SOURCE_100M': 6, 'LED_100M': 7, "
            "'PWR_5V': 8, 'PWR_9V': 9}");
  EXPECT_EQ(udc::boxStateStatus("123456789000"), 0);
  EXPECT_EQ(udc::boxStateStatus("12345678911"), 11);
  EXPECT_THROW(udc::boxStateStatus("123456789x"), ValueError);
  EXPECT_THROW(udc::boxStateStatus("123456789"), ValueError);

  // A failure keeps what was stored before it, in digit order.
  Dict partial{{Value("PLO_LOCK"), Value(0)}, {Value("CH1"), Value(0)}, {Value("CH2"), Value(0)}};
  // '9' and '1' are stored before the 'x' in CH2's position throws, so CH2 keeps its earlier 0.
  EXPECT_THROW(udc::storeBoxStateDigits("91x4567890", partial), ValueError);
  EXPECT_EQ(Value(partial).repr(), "{'PLO_LOCK': 9, 'CH1': 1, 'CH2': 0}");
  Dict shortOne;
  // "1234" stores four items and then runs out at the fifth position, which raises IndexError
  // rather than ValueError.
  EXPECT_THROW(udc::storeBoxStateDigits("1234", shortOne), IndexError);
  EXPECT_EQ(shortOne.size(), 4u);
  EXPECT_THROW(udc::storeBoxStateDigits("1 34567890", shortOne), ValueError);
}

TEST(BoxState, RequestTakesIntegersOnly) {
  Dict m;
  udc::storeBoxStateDigits("1000010000", m);
  // Only the nine item digits are sent. The trailing status digit of "1000010000" is dropped,
  // giving "100001000".
  EXPECT_EQ(udc::boxStateRequest(m), "100001000");
  // EXTERNAL goes out as its integer 1, the same digit already stored for SOURCE_100M, so the
  // request does not change.
  m.set(Value("SOURCE_100M"), Value(UD_REF::EXTERNAL));
  EXPECT_EQ(udc::boxStateRequest(m), "100001000");
  m.set(Value("CH2"), Value(12));  // no range check: the box decides
  // A value of 12 is written as two characters, so the request becomes ten characters long.
  EXPECT_EQ(udc::boxStateRequest(m), "1012001000");

  struct Bad {
    const char* item;
    Value v;
  };
  const std::vector<Bad> bad = {{"CH1", Value("1")},
                                {"CH1", Value("1\nREBOOT")},
                                {"CH1", Value(1.0)},
                                {"CH1", Value(true)},
                                {"CH1", Value(UD_REF::EXTERNAL)},  // a reference member is for SOURCE_100M only
                                {"SOURCE_100M", Value(OzmoState::SYSTEM)},
                                {"PWR_9V", Value()}};
  // Each bad value goes into a fresh copy of m, so every row fails on its own item. Text,
  // including text carrying a line feed, reals, booleans, the wrong enum and null all raise
  // TypeError.
  for (const Bad& b : bad) {
    Dict d = m;
    d.set(Value(b.item), b.v);
    EXPECT_THROW(udc::boxStateRequest(d), TypeError) << b.item << " " << b.v.repr();
  }
  Dict missing = m;
  missing.erase(Value("PWR_5V"));
  // An item missing from the map raises KeyError instead of being sent as a default.
  EXPECT_THROW(udc::boxStateRequest(missing), KeyError);
}

// Each value is truncated toward zero, not rounded: 2999999.99 becomes 2999999 and -1.5 becomes
// -1. 1e30 is printed as the exact whole part of the double. NaN and infinity have no whole part
// and raise ValueError, and text raises TypeError.
TEST(BoxFrequency, OldFirmwareCommandTruncatesEachValue) {
  EXPECT_EQ(udc::boxOldFreqCommand(Value(28000000), Value(25000000), Value(3000000)),
            "UDFREQ 28000000 RFFREQ 25000000 IFFREQ 3000000");
  EXPECT_EQ(udc::boxOldFreqCommand(Value(28000000.9), Value(25000000.9), Value(2999999.99)),
            "UDFREQ 28000000 RFFREQ 25000000 IFFREQ 2999999");
  EXPECT_EQ(udc::boxOldFreqCommand(Value(1e30), Value(-1e30), Value(std::numeric_limits<std::int64_t>::min())),
            "UDFREQ 1000000000000000019884624838656 RFFREQ -1000000000000000019884624838656 IFFREQ "
            "-9223372036854775808");
  EXPECT_EQ(udc::truncatedFreq(Value(-1.5)), -1);
  EXPECT_THROW(udc::truncatedFreq(Value(std::nan(""))), ValueError);
  EXPECT_THROW(udc::truncatedFreq(Value(std::numeric_limits<double>::infinity())), ValueError);
  EXPECT_THROW(udc::boxOldFreqCommand(Value("28000000"), Value(0), Value(0)), TypeError);
}
