// The detector's JSON frame writer: exact frame texts, value forms and the
// values it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "vaqdev/pd/pd_protocol.hpp"

using namespace plvcore;
namespace pd = plvcore::vaqdev::pd;

namespace {

// Wraps the items in a Dict inside a Value so nested maps can be written inline. The calibration
// case below expects its keys in the order given here ("28GHz" before "20GHz"), not sorted.
Value dict(std::initializer_list<Dict::Item> items) { return Value(Dict(items)); }

}  // namespace

// The fixed text around the id is 25 characters, so the size check of 26 also pins each of these
// command ids to a single digit.
TEST(PdFrame, CommandsWithoutValueCarryTheEmptyString) {
  for (int id : {pd::kCmdStartup, pd::kCmdSerial, pd::kCmdHwVersion, pd::kCmdFwVersion}) {
    const std::string f = pd::frame(id);
    EXPECT_EQ(f, "{\"CmdId\": " + std::to_string(id) + ", \"Data\": [\"\"]}");
    EXPECT_EQ(f.size(), 26u);
  }
}

TEST(PdFrame, ValueForms) {
  struct Case {
    const char* what;
    std::int64_t id;
    Value data;
    std::string want;
  };
  const Value cali = dict({{"28GHz", dict({{"lowPower", -30}, {"lowVolt", 12.5}, {"highPower", 5}, {"highVolt", 800.0}})},
                           {"20GHz", dict({{"lowPower", -28.5}})}});
  // Integers print bare, a whole double keeps ".0", and doubles of extreme size switch to exponent
  // form with a signed, two-digit exponent (1e-05, 1e+16). Map keys that are not text become their
  // JSON text ("1", "2.5", "null"), tuples become arrays, and an enum member becomes its integer
  // (COMPORT gives 2).
  const Case cases[] = {
      {"integer frequency", 4, Value(28), R"({"CmdId": 4, "Data": [28]})"},
      {"whole real keeps its point", 4, Value(28.0), R"({"CmdId": 4, "Data": [28.0]})"},
      {"fraction", 5, Value(39.5), R"({"CmdId": 5, "Data": [39.5]})"},
      {"small real in exponent form", 5, Value(1e-05), R"({"CmdId": 5, "Data": [1e-05]})"},
      {"large real in exponent form", 5, Value(1e16), R"({"CmdId": 5, "Data": [1e+16]})"},
      {"negative integer", 5, Value(-1000), R"({"CmdId": 5, "Data": [-1000]})"},
      {"calibration map in the caller's order, nested",
       6,
       cali,
       R"({"CmdId": 6, "Data": [{"28GHz": {"lowPower": -30, "lowVolt": 12.5, "highPower": 5, "highVolt": 800.0}, )"
       R"("20GHz": {"lowPower": -28.5}}]})"},
      {"empty map", 6, Value(Dict()), R"({"CmdId": 6, "Data": [{}]})"},
      {"lists, truth values and none", 6, dict({{"k", Value::list({true, false, Value(), Value::list({})})}}),
       R"({"CmdId": 6, "Data": [{"k": [true, false, null, []]}]})"},
      {"tuple as array", 6, dict({{"k", Value::tuple({1, 2.5})}}), R"({"CmdId": 6, "Data": [{"k": [1, 2.5]}]})"},
      {"scalar keys become strings", 6, dict({{1, 2}, {2.5, 3}, {Value(), 5}}),
       R"({"CmdId": 6, "Data": [{"1": 2, "2.5": 3, "null": 5}]})"},
      {"enum member as its integer", 6, dict({{"mode", Value(DevInterface::COMPORT)}}),
       R"({"CmdId": 6, "Data": [{"mode": 2}]})"},
  };
  for (const auto& c : cases) {
    // Labels any failed expectation with the case's description, so a failure names its case.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pd::frame(c.id, c.data), c.want);
  }
}

TEST(PdFrame, TextIsEscapedSoAFrameStaysOneLine) {
  struct Case {
    std::string text;
    std::string want;  // the JSON string literal
  };
  const Case cases[] = {
      {"28GHz", R"("28GHz")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nfeed\r\ttab\b\f", R"("line\nfeed\r\ttab\b\f")"},
      {std::string("nul\0x\x1f\x7f", 7), R"("nul\u0000x\u001f\u007f")"},
      {"\xc2\xb0" "C", R"("\u00b0C")"},                       // U+00B0
      {"\xe2\x82\xac", R"("\u20ac")"},                        // U+20AC
      {"\xef\xbf\xbf", R"("\uffff")"},                        // U+FFFF
      {"\xf0\x9f\x93\xa1", R"("\ud83d\udce1")"},              // U+1F4E1: a surrogate pair
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},              // U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(pd::jsonString(c.text), c.want);
    // Keys are escaped the same way.
    const std::string f = pd::frame(6, dict({{c.text, c.text}}));
    EXPECT_EQ(f, "{\"CmdId\": 6, \"Data\": [{" + c.want + ": " + c.want + "}]}");
    // Every byte of the frame must be printable ASCII (0x20 to 0x7e). Control bytes, DEL and all
    // non-ASCII text must therefore arrive as escapes, and a raw newline inside a frame would fail
    // here.
    for (char ch : f) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << static_cast<int>(static_cast<unsigned char>(ch));
  }
}

// NaN and both infinities have no JSON form and raise ValueError, both at the top level and two
// maps deep. Invalid UTF-8 in a value or a key also raises ValueError, while Bytes and RetType
// values, which have no JSON mapping, raise TypeError.
TEST(PdFrame, ValuesJsonCannotHoldAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double d : {std::nan(""), inf, -inf}) {
    EXPECT_THROW(pd::frame(4, Value(d)), ValueError);
    EXPECT_THROW(pd::frame(6, dict({{"28GHz", dict({{"lowVolt", d}})}})), ValueError);
  }
  // The byte 0xff can never appear in UTF-8. On the next line, 0xc3 is a lead byte whose
  // continuation byte is missing.
  EXPECT_THROW(pd::frame(6, dict({{"k", std::string("\xff", 1)}})), ValueError);  // not UTF-8
  EXPECT_THROW(pd::frame(6, dict({{std::string("\xc3", 1), 1}})), ValueError);
  EXPECT_THROW(pd::frame(6, dict({{"k", Value(Bytes{1, 2})}})), TypeError);
  EXPECT_THROW(pd::frame(6, dict({{"k", Value(RetType())}})), TypeError);
}
