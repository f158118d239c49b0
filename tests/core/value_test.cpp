/*
 * Tests the dynamic Value type, its insertion-ordered Dict, JSON conversion and the RetType
 * record. Values are checked through their repr text and through operator==, which treats ints,
 * floats, bools and enum members as numbers. The JSON tests check that int and float stay apart
 * and key order survives a round trip, and that nesting past kMaxJsonDepth raises ValueError.
 * RetType::reload must either replace the whole record or leave it unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/json_value.hpp"
#include "plvcore/ret_type.hpp"

using namespace plvcore;

// Text switches to double quotes when it holds a single quote. A one-element tuple keeps its
// trailing comma, bytes escape non-printing values, and enum members show class, name and value.
TEST(Value, TextFormsMatchWhatLogsAndFilesShow) {
  struct C {
    Value v;
    const char* repr;
  } cases[] = {
      {Value(), "None"},
      {Value(true), "True"},
      {Value(28), "28"},
      {Value(28.0), "28.0"},
      {Value(1e-05), "1e-05"},
      {Value("a"), "'a'"},
      {Value("it's"), "\"it's\""},
      {Value::list({Value("a"), Value("b")}), "['a', 'b']"},
      {Value::tuple({Value("A1"), Value(9), Value(false)}), "('A1', 9, False)"},
      {Value::tuple({Value(1)}), "(1,)"},
      {Value(Dict{{Value("HORIZON"), Value::list({1, 2})}}), "{'HORIZON': [1, 2]}"},
      {Value(RetCode::ERROR_SCAN), "<RetCode.ERROR_SCAN: 20>"},
      {Value(Bytes{0x49, 0x50, 0x0a, 0xff}), "b'IP\\n\\xff'"},
      {Value(RetType(RetCode::ERROR_FREQ_EQUATION, "Frequency equation error !")),
       "[RetType] ERROR_FREQ_EQUATION, Frequency equation error !"},
  };
  for (auto& c : cases) EXPECT_EQ(c.v.repr(), c.repr);
  EXPECT_EQ(Value("a").str(), "a");
  // str drops the quotes from text and the value from an enum member.
  EXPECT_EQ(Value(RFMode::TX).str(), "RFMode.TX");
}

// Numbers compare by value across kinds, but a list never equals a tuple with the same items,
// dicts compare regardless of key order, and None differs from 0.
TEST(Value, NumbersCompareByValueOtherKindsByContent) {
  EXPECT_EQ(Value(28), Value(28.0));
  EXPECT_EQ(Value(true), Value(1));
  EXPECT_EQ(Value(RFMode::RX), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value::list({1}), Value::tuple({1}));
  EXPECT_EQ(Value(Dict{{Value("a"), Value(1)}, {Value("b"), Value(2)}}),
            Value(Dict{{Value("b"), Value(2)}, {Value("a"), Value(1)}}));
  EXPECT_NE(Value(), Value(0));
}

TEST(Value, DictKeepsInsertionOrderAndReplacesInPlace) {
  Dict d;
  d.set(Value("x"), Value(1));
  d.set(Value("y"), Value(2));
  // Setting an existing key replaces its value in place, so x keeps the first position and now
  // holds 3.
  d.set(Value("x"), Value(3));
  EXPECT_EQ(Value(d).repr(), "{'x': 3, 'y': 2}");
  EXPECT_THROW(d.at(Value("z")), KeyError);
  EXPECT_TRUE(d.erase(Value("x")));
  EXPECT_EQ(Value(d).repr(), "{'y': 2}");
  // Enum members key like their value.
  Dict m;
  m.set(Value(RFMode::RX), Value("rx"));
  EXPECT_EQ(m.at(Value(1)).asText(), "rx");
}

TEST(Value, CheckedAccessThrowsTypedErrors) {
  Value l = Value::list({1, 2});
  EXPECT_THROW(l[2], IndexError);
  EXPECT_THROW(Value(1.5).asInt(), TypeError);
  // asInt refuses floats and bools even though they compare equal to ints, while enum members pass
  // as their value.
  EXPECT_THROW(Value(true).asInt(), TypeError);
  EXPECT_THROW(Value("x").asList(), TypeError);
  EXPECT_EQ(Value(RFMode::RX).asInt(), 1);
  EXPECT_EQ(Value(2).asFloat(), 2.0);
  // asEnumOf checks the value after the kind: another enum is a TypeError, and an int with no
  // member, such as 5, is a ValueError.
  EXPECT_THROW(Value(5).asEnumOf<RFMode>(), ValueError);
  EXPECT_THROW(Value(RetCode::OK).asEnumOf<RFMode>(), TypeError);
  EXPECT_EQ(Value(1).asEnumOf<RFMode>(), RFMode::RX);
}

TEST(Value, CopiesAreDeep) {
  Value a = Value::list({Value::list({1})});
  Value b = a;
  // Changing the inner list of the copy must leave a untouched.
  b[0].asList().push_back(Value(2));
  EXPECT_EQ(a.repr(), "[[1]]");
  EXPECT_EQ(b.repr(), "[[1, 2]]");
}

TEST(Value, JsonKeepsIntAndFloatApartAndKeyOrder) {
  // 28 and 28.0 arrive as an int and a float, and dump writes 28.0 back, so the kind survives the
  // round trip.
  Json j = Json::parse(R"({"b": 28, "a": 28.0, "l": [1, "x", null, true], "n": {"k": -1.5}})");
  Value v = fromJson(j);
  EXPECT_TRUE(v["b"].isInt());
  EXPECT_TRUE(v["a"].isFloat());
  EXPECT_EQ(v.repr(), "{'b': 28, 'a': 28.0, 'l': [1, 'x', None, True], 'n': {'k': -1.5}}");
  EXPECT_EQ(toJson(v).dump(), R"({"b":28,"a":28.0,"l":[1,"x",null,true],"n":{"k":-1.5}})");
  // Bytes have no JSON form.
  EXPECT_THROW(toJson(Value(Bytes{1})), TypeError);
}

TEST(RetTypeRecord, ConstructorFormsAndTextForm) {
  EXPECT_EQ(RetType().str(), "[RetType] OK");
  EXPECT_FALSE(RetType().RetMsg.has_value());
  // An error code without a message prints None, while the default OK record prints no message
  // part at all.
  EXPECT_EQ(RetType(RetCode::ERROR).str(), "[RetType] ERROR, None");
  EXPECT_EQ(RetType::withMsg("hello").RetCode, RetCode::OK);
  EXPECT_EQ(RetType::withData(Value(5)).RetData, Value(5));
  RetType r = RetType::withMsgData("m", Value("d"));
  EXPECT_EQ(r.str(), "[RetType] OK, m");
  EXPECT_TRUE(r.ok());
}

TEST(RetTypeRecord, ReloadSetsAllFieldsAndDefaultsAbsentOnes) {
  RetType r(RetCode::ERROR, "old", Value(1));
  // RetCode may be given by number or by name. A missing RetMsg becomes absent, and a missing
  // RetCode becomes OK.
  r.reload(R"({"RetCode": 0, "RetMsg": "fine", "RetData": [1.5]})");
  EXPECT_EQ(r.RetCode, RetCode::OK);
  EXPECT_EQ(r.RetMsg, "fine");
  EXPECT_EQ(r.RetData.repr(), "[1.5]");
  r.reload(R"({"RetCode": "ERROR_PD_CALI"})");
  EXPECT_EQ(r.RetCode, RetCode::ERROR_PD_CALI);
  EXPECT_FALSE(r.RetMsg.has_value());
  r.reload("{}");
  EXPECT_EQ(r.RetCode, RetCode::OK);
  for (const char* bad : {"[1]", "not json", R"({"RetCode": 9999})", R"({"RetCode": "NOPE"})"})
    EXPECT_THROW(r.reload(bad), ValueError) << bad;
}

// A scalar RetData is wrapped in a one-item list, a list is kept as it is, and null or a missing
// RetData gives an empty list.
TEST(RetTypeRecord, ReloadAlwaysLeavesAListOfData) {
  struct C {
    const char* json;
    const char* data;  // repr of RetData afterwards
  } cases[] = {
      {R"({"RetCode": 0, "RetData": [1, 2]})", "[1, 2]"},
      {R"({"RetCode": 0, "RetData": [[1, 2]]})", "[[1, 2]]"},
      {R"({"RetCode": 0, "RetData": []})", "[]"},
      {R"({"RetCode": 0, "RetData": 5})", "[5]"},
      {R"({"RetCode": 0, "RetData": 28.0})", "[28.0]"},
      {R"({"RetCode": 0, "RetData": "ab"})", "['ab']"},
      {R"({"RetCode": 0, "RetData": false})", "[False]"},
      {R"({"RetCode": 0, "RetData": {"k": 1}})", "[{'k': 1}]"},
      {R"({"RetCode": 0, "RetData": null})", "[]"},
      {R"({"RetCode": 0})", "[]"},
  };
  for (const auto& c : cases) {
    RetType r(RetCode::ERROR, "old", Value("stale"));
    r.reload(c.json);
    EXPECT_TRUE(r.RetData.isList()) << c.json;
    EXPECT_EQ(r.RetData.repr(), c.data) << c.json;
  }
}

TEST(Value, UnsignedBeyondTheSignedRangeIsRefused) {
  constexpr unsigned long long kMax = 9223372036854775807ULL;
  // Unsigned values up to INT64_MAX are accepted; one more is refused at construction with the
  // number in the message, instead of wrapping to a negative value.
  EXPECT_EQ(Value(kMax).asInt(), INT64_MAX);
  EXPECT_EQ(Value(std::size_t{7}).asInt(), 7);
  EXPECT_EQ(Value(4294967295U).asInt(), 4294967295LL);
  for (unsigned long long u : {kMax + 1ULL, 18446744073709551615ULL}) {
    SCOPED_TRACE(u);
    try {
      Value v(u);
      ADD_FAILURE() << "wrapped to " << v.repr();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "integer " + std::to_string(u) + " is out of the signed 64-bit range");
    }
    EXPECT_THROW(Value(static_cast<unsigned long>(u)), ValueError);
  }
}

// After 140 keys, lookups must still treat equal numbers as one key: 2.0 replaces the int key 2,
// and RFMode::RX and true both find key 1.
TEST(Value, LargeDictsFindEqualKeysThroughTheirIndex) {
  Dict d;
  for (int i = 0; i < 100; ++i) d.set(Value("k" + std::to_string(i)), Value(i));
  for (int i = 0; i < 40; ++i) d.set(Value(i), Value(-i));
  d.set(Value(2.0), Value("two"));  // 2.0 equals the int key 2: replaced in place
  EXPECT_EQ(d.size(), 140u);
  EXPECT_EQ(d.at(Value(2)), Value("two"));
  EXPECT_EQ(d.at(Value(RFMode::RX)), Value(-1));
  EXPECT_EQ(d.at(Value(true)), Value(-1));
  EXPECT_EQ(d.at(Value("k99")), Value(99));
  EXPECT_FALSE(d.contains(Value("k100")));
  EXPECT_TRUE(d.erase(Value("k0")));
  // The erase moves every later key one position forward, yet k1 is still found.
  EXPECT_EQ(d.at(Value("k1")), Value(1));  // positions shift after an erase
  EXPECT_EQ(d.keys().front(), Value("k1"));
  d[Value("new")] = Value(7);
  EXPECT_EQ(d.at(Value("new")), Value(7));
  d.clear();
  EXPECT_FALSE(d.contains(Value("k1")));
}

namespace {
// Wraps inner in depth pairs of brackets: depth 2 gives [[1]].
std::string nestedLists(int depth, std::string_view inner = "1") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}
}  // namespace

TEST(Value, OutsideJsonIsRefusedPastTheNestingLimit) {
  // At the limit: parsed and converted; one level more: a ValueError, for
  // the text and for a JSON tree built some other way. The 20,000 levels
  // once overflowed the stack.
  EXPECT_EQ(fromJson(parseJson(nestedLists(kMaxJsonDepth))).repr(), nestedLists(kMaxJsonDepth));
  for (int depth : {kMaxJsonDepth + 1, 20000}) {
    SCOPED_TRACE(depth);
    EXPECT_THROW(parseJson(nestedLists(depth)), ValueError);
    // Objects count toward the nesting depth as lists do.
    EXPECT_THROW(parseJson("{\"k\": " + nestedLists(depth - 1, "{}") + "}"), ValueError);
  }
  Json deep = 1;
  // The loop wraps 1 in kMaxJsonDepth + 1 arrays, so fromJson applies the limit to a tree built in
  // code and not only to parsed text.
  for (int i = 0; i <= kMaxJsonDepth; ++i) deep = Json::array({std::move(deep)});
  EXPECT_THROW(fromJson(deep), ValueError);
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(fromJson(parseJson("[\"" + std::string(1000, '[') + "\\\"\"]")).size(), 1u);
}

TEST(RetTypeRecord, EveryReloadFailureIsAValueError) {
  const std::string cases[] = {
      R"({"RetCode": 0, "RetData": 1e999})",                      // no double holds it
      R"({"RetCode": 0, "RetData": -1e400})",
      R"({"RetCode": 0, "RetData": )" + nestedLists(20000) + "}",  // nested past the limit
      R"({"RetCode": 0, "RetMsg": "\ud800"})",                    // lone surrogate
      "{\"RetMsg\": \"\xff\"}",                                   // not UTF-8
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    RetType r(RetCode::ERROR, "old", Value("kept"));
    EXPECT_THROW(r.reload(text), ValueError);
    // The record is compared whole, so a partly applied reload would show up here.
    EXPECT_EQ(r, RetType(RetCode::ERROR, "old", Value("kept")));  // a failed reload changes nothing
  }
}
