#include <gtest/gtest.h>

#include "plvcore/ops.hpp"

using namespace plvcore;

namespace {

class Base : public Invocable {
 public:
  static const OpTable& classOps() {
    static const OpTable t = [] {
      OpTable o;
      o.def("set", &Base::set, {arg("mode"), arg("gain", Value(1.5))});
      o.def("who", &Base::who);
      o.def("take", &Base::take, {arg("items"), arg("flag", Value(false)), arg("cb", Value())});
      o.def("gone", &Base::who);
      return o;
    }();
    return t;
  }
  const OpTable& opTable() const override { return classOps(); }
  virtual std::string who() { return "base"; }
  RetType set(RFMode mode, double gain) { return RetType::withData(Value::list({Value(mode), Value(gain)})); }
  Value take(std::vector<std::int64_t> items, bool flag, Callable cb) {
    std::int64_t s = 0;
    for (auto i : items) s += i;
    if (cb) return cb(Args{Value(s)});
    return Value::list({Value(s), Value(flag)});
  }
};

class Derived : public Base {
 public:
  static const OpTable& classOps() {
    static const OpTable t = [] {
      OpTable o = Base::classOps();
      o.remove("gone");
      o.def("extra", &Derived::extra, {arg("n")});
      return o;
    }();
    return t;
  }
  const OpTable& opTable() const override { return classOps(); }
  std::string who() override { return "derived"; }
  void extra(int n) { last = n; }
  int last = 0;
};

}  // namespace

TEST(Ops, BindsOrderedThenNamedValuesWithDefaults) {
  Base b;
  auto r = b.invoke("set", Args{Value(1)}).asRecord();
  EXPECT_EQ(r.RetData.repr(), "[<RFMode.RX: 1>, 1.5]");
  r = b.invoke("set", Args{List{Value(RFMode::TX)}, Dict{{Value("gain"), Value(3)}}}).asRecord();
  EXPECT_EQ(r.RetData.repr(), "[<RFMode.TX: 0>, 3.0]");
  r = b.invoke("set", Args{List{}, Dict{{Value("gain"), Value(2.0)}, {Value("mode"), Value(0)}}}).asRecord();
  EXPECT_EQ(r.RetData.repr(), "[<RFMode.TX: 0>, 2.0]");
  EXPECT_EQ(b.invoke("take", Args{Value::list({1, 2, 3})}).repr(), "[6, False]");
  Callable cb = [](const Args& a) { return Value(a.pos[0].asInt() * 10); };
  EXPECT_EQ(b.invoke("take", Args{List{Value::tuple({1, 2})}, Dict{{Value("cb"), Value(cb)}}}), Value(30));
}

TEST(Ops, RejectsBadCallsBeforeRunning) {
  Base b;
  struct C {
    const char* what;
    Args args;
  } cases[] = {
      {"too many", Args{Value(0), Value(1.0), Value(2)}},
      {"missing required", Args{}},
      {"unknown named", Args{List{Value(0)}, Dict{{Value("bogus"), Value(1)}}}},
      {"duplicate", Args{List{Value(0)}, Dict{{Value("mode"), Value(1)}}}},
      {"bool for enum", Args{Value(true)}},
      {"float for enum", Args{Value(1.0)}},
      {"text for float", Args{Value(0), Value("2")}},
  };
  for (auto& c : cases) EXPECT_THROW(b.invoke("set", c.args), TypeError) << c.what;
  EXPECT_THROW(b.invoke("set", Args{Value(7)}), ValueError);  // no such RFMode value
  EXPECT_THROW(b.invoke("take", Args{Value(1)}), TypeError);  // non-list where a list is due
  EXPECT_THROW(b.invoke("take", Args{Value::list({Value(1.5)})}), TypeError);
  EXPECT_THROW(b.invoke("nope", Args{}), AttributeError);
}

TEST(Ops, DerivedTableExtendsParentAndCallsAreVirtual) {
  Derived d;
  EXPECT_TRUE(d.hasOperation("set"));
  EXPECT_TRUE(d.hasOperation("extra"));
  EXPECT_FALSE(d.hasOperation("gone"));
  EXPECT_TRUE(Base().hasOperation("gone"));
  EXPECT_EQ(d.invoke("who", Args{}).asText(), "derived");
  EXPECT_TRUE(d.invoke("extra", Args{Value(4)}).isNone());
  EXPECT_EQ(d.last, 4);
}
