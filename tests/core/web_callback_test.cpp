#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/web_callback.hpp"
#include "plvcore/errors.hpp"

using namespace plvcore;

TEST(WebCallback, RecordsPassUnchangedPlainAnswersFollowTheCallersRule) {
  struct C {
    const char* name;
    Value answer;
    PlainAnswer plain;
    std::optional<RetType> want;  // nullopt: TypeError
  };
  const RetType failure(RetCode::ERROR_BF_NO_KELVO, std::string("no kit"), Value::list({1}));
  const std::vector<C> cases = {
      {"record, device rule", Value(failure), PlainAnswer::AsReplyData, failure},
      {"record, table rule", Value(failure), PlainAnswer::Refused, failure},
      {"ok record keeps its missing message", Value(RetType()), PlainAnswer::Refused, RetType()},
      {"text becomes reply data", Value("v1.2.3"), PlainAnswer::AsReplyData, RetType::withData(Value("v1.2.3"))},
      {"number becomes reply data", Value(5), PlainAnswer::AsReplyData, RetType::withData(Value(5))},
      {"none becomes reply data", Value(), PlainAnswer::AsReplyData, RetType::withData(Value())},
      {"text refused", Value("v1.2.3"), PlainAnswer::Refused, std::nullopt},
      {"none refused", Value(), PlainAnswer::Refused, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Callable cb = [&](const Args&) { return c.answer; };
    if (c.want) {
      RetType got = callWebCallback(cb, Args{}, c.plain);
      EXPECT_EQ(got, *c.want);
      EXPECT_EQ(got.RetMsg.has_value(), c.want->RetMsg.has_value());
    } else {
      EXPECT_THROW(callWebCallback(cb, Args{}, c.plain), TypeError);
    }
  }
}

TEST(WebCallback, HandsOverTheArgumentsAndLetsFailuresThrough) {
  Args seen;
  Callable cb = [&](const Args& a) {
    seen = a;
    return Value(RetType());
  };
  callWebCallback(cb, Args(List{Value("SN1"), Value("IDN?")}, Dict{{"func_name", "_load"}, {"freq", 28}}));
  EXPECT_EQ(Value(seen.pos).repr(), "['SN1', 'IDN?']");
  EXPECT_EQ(Value(seen.kw).repr(), "{'func_name': '_load', 'freq': 28}");

  Callable failing = [](const Args&) -> Value { throw KeyError("'table'"); };
  EXPECT_THROW(callWebCallback(failing, Args{}), KeyError);
  EXPECT_THROW(callWebCallback(failing, Args{}, PlainAnswer::Refused), KeyError);
}
