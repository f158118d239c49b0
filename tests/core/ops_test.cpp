/*
 * Tests the Invocable and OpTable dispatch: a class registers named operations with ordered
 * parameter specs and defaults, and invoke binds positional and then named Values to the member's
 * C++ parameter types before calling it. Base and Derived build their tables by hand in
 * function-local statics; Derived copies Base's table and edits it. Root and Holder use the
 * PLVCORE macros, and Holder forwards operations to a shared_ptr member that is read at call time.
 * The checks cover binding, the errors raised before a call runs, inherited tables, table owners
 * and forwarding through a missing, replaced or dropped member.
 */
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "plvcore/ops.hpp"

using namespace plvcore;

namespace {

class Base : public Invocable {
 public:
  // The lambda runs once, on the first call. Each arg names a parameter in order and may carry a
  // default Value.
  static const OpTable& classOps() {
    static const OpTable t = [] {
      OpTable o;
      o.def("set", &Base::set, {arg("mode"), arg("gain", Value(1.5))});
      o.def("who", &Base::who);
      o.def("take", &Base::take, {arg("items"), arg("flag", Value(false)), arg("cb", Value())});
      // gone is only an alias of who; it lets Derived show that a child table can drop an entry
      // its parent has.
      o.def("gone", &Base::who);
      return o;
    }();
    return t;
  }
  const OpTable& opTable() const override { return classOps(); }
  virtual std::string who() { return "base"; }
  // mode reaches the member as an RFMode, so an int argument such as 1 is converted to the enum;
  // gain defaults to 1.5.
  RetType set(RFMode mode, double gain) { return RetType::withData(Value::list({Value(mode), Value(gain)})); }
  // items binds only from a list of ints. With cb left at its None default, cb tests false, so the
  // list result is returned, as the first test's [6, False] shows.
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
      // The parent table is copied by value, so removing gone here leaves Base's table intact.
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
  // Value(1) binds to RFMode::RX, and gain takes its default, printed as a float.
  auto r = b.invoke("set", Args{Value(1)}).asRecord();
  EXPECT_EQ(r.RetData.repr(), "[<RFMode.RX: 1>, 1.5]");
  r = b.invoke("set", Args{List{Value(RFMode::TX)}, Dict{{Value("gain"), Value(3)}}}).asRecord();
  EXPECT_EQ(r.RetData.repr(), "[<RFMode.TX: 0>, 3.0]");
  // Named arguments may come in any order and may fill a required parameter.
  r = b.invoke("set", Args{List{}, Dict{{Value("gain"), Value(2.0)}, {Value("mode"), Value(0)}}}).asRecord();
  EXPECT_EQ(r.RetData.repr(), "[<RFMode.TX: 0>, 2.0]");
  EXPECT_EQ(b.invoke("take", Args{Value::list({1, 2, 3})}).repr(), "[6, False]");
  Callable cb = [](const Args& a) { return Value(a.pos[0].asInt() * 10); };
  // cb receives the sum 3, and its result 30 replaces the list result.
  EXPECT_EQ(b.invoke("take", Args{List{Value::list({1, 2})}, Dict{{Value("cb"), Value(cb)}}}), Value(30));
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
  // Every malformed call fails with TypeError during binding. That covers a mode given both by
  // position and by name, and a bool or a float for the enum even though Value(true) equals 1.
  for (auto& c : cases) EXPECT_THROW(b.invoke("set", c.args), TypeError) << c.what;
  // 7 passes the kind check as an int, but no RFMode member has that value, hence ValueError.
  EXPECT_THROW(b.invoke("set", Args{Value(7)}), ValueError);  // no such RFMode value
  EXPECT_THROW(b.invoke("take", Args{Value(1)}), TypeError);  // non-list where a list is due
  EXPECT_THROW(b.invoke("take", Args{Value::tuple({1, 2})}), TypeError);  // a tuple is no list
  EXPECT_THROW(b.invoke("take", Args{Value::list({Value(1.5)})}), TypeError);
  EXPECT_THROW(b.invoke("nope", Args{}), AttributeError);
}

TEST(Ops, DerivedTableExtendsParentAndCallsAreVirtual) {
  Derived d;
  EXPECT_TRUE(d.hasOperation("set"));
  EXPECT_TRUE(d.hasOperation("extra"));
  EXPECT_FALSE(d.hasOperation("gone"));
  EXPECT_TRUE(Base().hasOperation("gone"));
  // who was registered from Base::who, and the call still runs Derived's override.
  EXPECT_EQ(d.invoke("who", Args{}).asText(), "derived");
  // A void member gives a None Value.
  EXPECT_TRUE(d.invoke("extra", Args{Value(4)}).isNone());
  EXPECT_EQ(d.last, 4);
}

// ---- tables written through the macros, forwarding to a member -------------

namespace {

struct Table {
  std::string name;
  RetType lookup(std::int64_t id, const std::string& mode) const {
    return RetType::withData(Value::list({Value(name), Value(id), Value(mode)}));
  }
  RetType rename(const std::string& n) {
    name = n;
    return RetType();
  }
  // Runs `cb` (which may drop the holder's reference) and then reads itself.
  RetType poke(Callable cb) {
    cb(Args{});
    return RetType::withData(Value(name));
  }
};

class Root : public Invocable {
  PLVCORE_OPS()
  std::string who() const { return "root"; }
};
// The block after the macro fills ops for a table with no parent.
PLVCORE_DEFINE_ROOT_OPS(Root) { ops.def("who", &Root::who); }

class Holder : public Root {
  PLVCORE_OPS()
  std::shared_ptr<Table> table;
};
// Each forward names the shared_ptr member, the text used when that member is empty, the member
// function and its parameters.
PLVCORE_DEFINE_OPS(Holder, Root) {
  ops.forward("lookup", &Holder::table, "the beam table", &Table::lookup, {arg("id"), arg("mode", Value("TX"))});
  ops.forward("rename", &Holder::table, "the beam table", &Table::rename, {arg("name")});
  ops.forward("poke", &Holder::table, "the beam table", &Table::poke, {arg("cb")});
}

// Forgetful declares no table, so opTable returns Holder's.
class Forgetful : public Holder {};

}  // namespace

TEST(Ops, MacroTablesChainToTheParentAndKnowTheirClass) {
  Holder h;
  EXPECT_TRUE(h.hasOperation("who"));
  EXPECT_TRUE(h.hasOperation("lookup"));
  EXPECT_FALSE(Root().hasOperation("lookup"));
  ASSERT_NE(Holder::classOps().owner(), nullptr);
  EXPECT_TRUE(*Holder::classOps().owner() == typeid(Holder));
  EXPECT_TRUE(*Root::classOps().owner() == typeid(Root));
  // A class without its own table still answers with its parent's; the owner
  // tells it apart (the device registry refuses such a class).
  Forgetful f;
  EXPECT_FALSE(*f.opTable().owner() == typeid(Forgetful));
}

TEST(Ops, ForwardingReachesTheMemberHeldAtCallTime) {
  Holder h;
  // No member: a clear error naming the operation, never a null dereference.
  try {
    h.invoke("lookup", Args{Value(3)});
    ADD_FAILURE() << "no error for a missing member";
  } catch (const RuntimeError& e) {
    // Only the fragment is matched, so other text around the message may vary.
    EXPECT_NE(std::string(e.what()).find("lookup(): the beam table is not available"), std::string::npos) << e.what();
  }
  h.table = std::make_shared<Table>(Table{"first"});
  EXPECT_EQ(h.invoke("lookup", Args{List{Value(3)}, Dict{{Value("mode"), Value("RX")}}}).asRecord().RetData.repr(),
            "['first', 3, 'RX']");
  EXPECT_EQ(h.invoke("lookup", Args{Value(4)}).asRecord().RetData.repr(), "['first', 4, 'TX']");
  // The forwarded call keeps the target's parameter kinds: text is not taken for the int id.
  EXPECT_THROW(h.invoke("lookup", Args{Value("x")}), TypeError);  // the member's parameter kinds hold
  h.invoke("rename", Args{Value("second")});
  EXPECT_EQ(h.table->name, "second");
  // The member is read at call time: a replaced member is the one reached.
  h.table = std::make_shared<Table>(Table{"third"});
  EXPECT_EQ(h.invoke("lookup", Args{Value(1)}).asRecord().RetData[0], Value("third"));
  // Dropped during its own operation, the member still lives to its end.
  Callable drop = [&h](const Args&) {
    h.table = std::make_shared<Table>(Table{"fourth"});
    return Value();
  };
  // drop swaps h.table while poke is running, yet poke still reads third after cb returns, and
  // h.table then holds fourth.
  EXPECT_EQ(h.invoke("poke", Args{Value(drop)}).asRecord().RetData, Value("third"));
  EXPECT_EQ(h.table->name, "fourth");
  h.table.reset();
  // An empty pointer is refused again after reset, not only before the first assignment.
  EXPECT_THROW(h.invoke("rename", Args{Value("x")}), RuntimeError);
}
