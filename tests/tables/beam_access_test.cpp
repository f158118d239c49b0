// Beam access and validation through the device's check functions, and the
// batch operations.
#include "beam_test_support.hpp"

namespace plvcore::testing {

namespace {
// Builds a stored steering entry: type 0, a beam_config of db, theta and phi, and the description.
Value steering(const Value& db, const Value& theta, const Value& phi, const std::string& desc = "") {
  return Dict{{"beam_description", desc}, {"beam_type", 0}, {"beam_config", Dict{{"db", db}, {"theta", theta}, {"phi", phi}}}};
}
}  // namespace

class BeamAccessTest : public BeamTableTest {
 public:
  // Every test starts from a manager whose table has been loaded for 28.0.
  void SetUp() override {
    BeamTableTest::SetUp();
    m = make();
    ASSERT_TRUE(m->_load(28.0).ok());
  }
  // Reads the raw table entry, keyed by the decimal text of the id. It returns None when no entry
  // exists, which tells an unset beam apart from the defaults that getBeamPattern fills in.
  Value stored(RFMode mode, int id) const {
    const Value* v = m->beamTable()[plvcore::name(mode)].asDict().find(Value(std::to_string(id)));
    return v ? *v : Value();
  }
  // The channel beam that generateDefaultBeam builds for mode from the current ranges.
  Value defaultChannel(RFMode mode) const {
    Dict d;
    m->generateDefaultBeam(d, BeamType::CHANNEL, mode);
    return d;
  }
  // The saved table file's text; comparing it before and after a call shows whether the call wrote
  // the file.
  std::string fileText() const { return slurp(tableDir() / "Beam_Configuration_S1_28GHz.json"); }
  std::unique_ptr<BeamPatternTableManager> m;
};

TEST_F(BeamAccessTest, GetBeamPatternRangeAndDefaults) {
  // The storage holds 8 ids, so 0, 9 and -1 are refused and 1 and 8 are accepted. The refusal text
  // is compared as the code spells it. A manager that has not loaded reports that the table is not
  // ready.
  EXPECT_EQ(make()->getBeamIdStorage(), RetType::withData(8));
  for (int id : {0, 9, -1}) EXPECT_EQ(m->getBeamPattern(RFMode::TX, id), RetType(RetCode::ERROR_BF_BEAM, "Invaid beam id: " + std::to_string(id)));
  for (int id : {1, 8}) EXPECT_TRUE(m->getBeamPattern(RFMode::RX, id).ok());
  EXPECT_EQ(make()->getBeamPattern(RFMode::TX, 1), RetType(RetCode::ERROR_BF_BEAM, "BeamTable is not ready"));

  // An unset beam reads as the default channel beam of the current ranges.
  Value def = m->getBeamPattern(RFMode::TX, 3).RetData;
  const Dict& cc = def["channel_config"].asDict();
  ASSERT_EQ(cc.size(), 4u);
  EXPECT_EQ(def["beam_type"], Value(1));
  EXPECT_EQ(cc.at(Value("board_2")).repr(),
            "{'common_db': 11.0, 'channel_1': {'sw': 0, 'db': 6.0, 'deg': 0}, 'channel_2': {'sw': 0, 'db': 6.0, 'deg': 0}, "
            "'channel_3': {'sw': 0, 'db': 6.0, 'deg': 0}, 'channel_4': {'sw': 0, 'db': 6.0, 'deg': 0}}");
  EXPECT_TRUE(stored(RFMode::TX, 3).isNone());
  // After the ranges change, each group's range reads [0, 2], and the default common_db follows
  // it: board_4 reads 2 where 11.0 stood before.
  m->_updateFreq(29.0, Dict{{"TX", Value::list({0.0, 1.0})}}, Value::list({Value::list({Value::list({0, 2}), Value::list({0, 2}), Value::list({0, 2}), Value::list({0, 2})})}),
                 Value::list({Value::list({1, 1, 1, 1})}));
  EXPECT_EQ(m->getBeamPattern(RFMode::TX, 3).RetData["channel_config"]["board_4"]["common_db"], Value(2));

  // Results are copies: editing one leaves the table alone.
  RetType r = m->getBeamPattern(RFMode::TX, 3);
  r.RetData["beam_description"] = Value("edited");
  EXPECT_TRUE(stored(RFMode::TX, 3).isNone());
}

TEST_F(BeamAccessTest, DefaultChannelBeamHasOneGroupPerChip) {
  auto chips = make({1, 2, 4});
  ASSERT_TRUE(chips->_load(28.0).ok());
  Dict d;
  chips->generateDefaultBeam(d, BeamType::CHANNEL, RFMode::RX);
  const Dict& cc = d.at(Value("channel_config")).asDict();
  ASSERT_EQ(cc.keys(), (std::vector<Value>{"board_1", "board_2"}));
  EXPECT_EQ(cc.at(Value("board_2"))["common_db"], Value(9.0));
  EXPECT_EQ(cc.at(Value("board_2"))["channel_4"]["db"], Value(4.5));
  EXPECT_EQ(cc.at(Value("board_1"))["channel_1"]["db"], Value(4.0));
}

// A dual-polarisation device gives each range per polarisation. A beam of
// the table serves both, so its defaults are what both can take: the lower
// top of the ranges, the lower element limit.
TEST_F(BeamAccessTest, DualPolarisationDefaultsFitBothPolarisations) {
  // Each default takes the lower top of the two polarisations. TX beam db is min(5, 7) = 5 and RX
  // is min(10, 9) = 9. TX common_db is min(-2, -0.5) = -2 and RX is min(2.5, 1.5) = 1.5. Element
  // gains are min(7, 7.5) = 7 and min(5.5, 4) = 4.
  auto dual = make({1, 1, 4});
  auto perPolar = [](Value h, Value v) { return Value(Dict{{"HORIZON", std::move(h)}, {"VERTICAL", std::move(v)}}); };
  auto pair = [](double lo, double hi) { return Value::list({lo, hi}); };
  dual->_updateFreq(28.0,
                    Dict{{"TX", perPolar(pair(-9.5, 5.0), pair(-8.0, 7.0))},
                         {"RX", perPolar(pair(-5.0, 10.0), pair(-6.0, 9.0))}},
                    Value::list({Value::list({perPolar(pair(-9.5, -2.0), pair(-8.0, -0.5))}),
                                 Value::list({perPolar(pair(-5.0, 2.5), pair(-6.0, 1.5))})}),
                    Value::list({Value::list({perPolar(Value(7.0), Value(7.5))}),
                                 Value::list({perPolar(Value(5.5), Value(4.0))})}));
  ASSERT_TRUE(dual->_load(28.0).ok());
  struct Row {
    RFMode mode;
    BeamType type;
    const char* path[3];
    Value expected;
  } rows[] = {
      {RFMode::TX, BeamType::BEAM, {"beam_config", "db", nullptr}, Value(5.0)},
      {RFMode::RX, BeamType::BEAM, {"beam_config", "db", nullptr}, Value(9.0)},
      {RFMode::TX, BeamType::CHANNEL, {"channel_config", "board_1", "common_db"}, Value(-2.0)},
      {RFMode::RX, BeamType::CHANNEL, {"channel_config", "board_1", "common_db"}, Value(1.5)},
  };
  for (const auto& r : rows) {
    Dict d;
    dual->generateDefaultBeam(d, r.type, r.mode);
    Value v = d;
    for (const char* k : r.path)
      if (k) {
        // The inner value is copied out before assigning it to v, because v[k] refers into v
        // itself.
        Value inner = v[k];
        v = std::move(inner);
      }
    EXPECT_EQ(v, r.expected) << plvcore::name(r.mode) << " " << r.path[0];
  }
  // Every channel of an unset beam: the lower element limit.
  const Value tx = dual->getBeamPattern(RFMode::TX, 1).RetData["channel_config"]["board_1"];
  const Value rx = dual->getBeamPattern(RFMode::RX, 1).RetData["channel_config"]["board_1"];
  for (const char* ch : {"channel_1", "channel_4"}) {
    EXPECT_EQ(tx[ch]["db"], Value(7.0)) << ch;
    EXPECT_EQ(rx[ch]["db"], Value(4.0)) << ch;
  }
}

// The branches of setting one beam: the state before, the call, the result
// and the entry stored afterwards.
TEST_F(BeamAccessTest, SetBeamPatternBranches) {
  enum Before { UNSET, STEER, CHANNEL };
  struct Case {
    const char* name;
    Before before;
    Value type;
    std::optional<Dict> config;
    std::optional<std::string> desc;
    RetCode code;
    std::string msg;
    std::function<Value(BeamAccessTest&)> want;  // the entry afterwards; none: no entry
  };
  // Gives the entry that the starting state should still hold after a refused call: none, the
  // "keep" steering beam, or the default channel beam described "chan".
  auto unchanged = [](Before b) {
    return [b](BeamAccessTest& t) -> Value {
      if (b == UNSET) return Value();
      if (b == STEER) return steering(5, 10, 20, "keep");
      Value c = t.defaultChannel(RFMode::TX);
      c["beam_description"] = Value("chan");
      return c;
    };
  };
  // Phi -45 is stored as 315, and a steering beam without config gets db 20.0, theta 0 and phi 0.
  // Types may be given as ints: 0 is steering and 1 is channel. A missing description keeps the
  // stored one. A channel call without config on a steering beam removes the entry and ignores
  // "lost". Type 7 is refused.
  const Case cases[] = {
      {"steer with config and description", UNSET, BeamType::BEAM, Dict{{"db", 3.5}, {"theta", 0}, {"phi", -45}},
       "BoresightBeam", RetCode::OK, "", [](BeamAccessTest&) { return steering(3.5, 0, 315.0, "BoresightBeam"); }},
      {"steer without config takes the default", UNSET, 0, std::nullopt, std::nullopt, RetCode::OK, "",
       [](BeamAccessTest&) { return steering(20.0, 0, 0); }},
      {"steer keeps the stored description", STEER, BeamType::BEAM, Dict{{"db", 1}, {"theta", 2}, {"phi", 3}},
       std::nullopt, RetCode::OK, "", [](BeamAccessTest&) { return steering(1, 2, 3, "keep"); }},
      {"steer rechecks the stored values", STEER, BeamType::BEAM, std::nullopt, std::nullopt, RetCode::OK, "",
       unchanged(STEER)},
      {"steer without phi", STEER, BeamType::BEAM, Dict{{"db", 1}, {"theta", 2}}, std::nullopt, RetCode::ERROR_BF_BEAM,
       "SetBeamPattern exception", unchanged(STEER)},
      {"steer refused by the check", STEER, BeamType::BEAM, Dict{{"db", 1}, {"theta", 70}, {"phi", 0}}, std::nullopt,
       RetCode::ERROR_BF_BEAM, "Set BeamAngle: Invalid theta: 70", unchanged(STEER)},
      {"channel without config resets a steering beam", STEER, BeamType::CHANNEL, std::nullopt, "lost", RetCode::OK,
       "", unchanged(UNSET)},
      {"channel without config stores the default", UNSET, 1, std::nullopt, std::nullopt, RetCode::OK, "",
       [](BeamAccessTest& t) { return t.defaultChannel(RFMode::TX); }},
      {"channel config replaces one channel", UNSET, BeamType::CHANNEL,
       Dict{{"board_1", Dict{{"channel_2", Dict{{"sw", 0}, {"db", 5}, {"deg", 90}}}}}}, std::nullopt, RetCode::OK, "",
       [](BeamAccessTest& t) {
         Value c = t.defaultChannel(RFMode::TX);
         c["channel_config"]["board_1"]["channel_2"] = Value(Dict{{"sw", 0}, {"db", 5}, {"deg", 90}});
         return c;
       }},
      {"channel config on a steering beam", STEER, BeamType::CHANNEL, Dict{{"board_1", Dict{{"common_db", 1}}}},
       std::nullopt, RetCode::ERROR_BF_BEAM, "SetBeamPattern exception", unchanged(STEER)},
      {"channel config naming an unknown group", CHANNEL, BeamType::CHANNEL, Dict{{"board_9", Dict{}}}, std::nullopt,
       RetCode::ERROR_BF_BEAM, "SetBeamPattern exception", unchanged(CHANNEL)},
      {"channel without db cannot be checked", CHANNEL, BeamType::CHANNEL,
       Dict{{"board_2", Dict{{"channel_1", Dict{{"sw", 1}}}}}}, std::nullopt, RetCode::ERROR_BF_BEAM,
       "BeamID_1: Invalid channel config: KeyError: 'db'", unchanged(CHANNEL)},
      {"empty channel config on a steering beam", STEER, BeamType::CHANNEL, Dict{}, std::nullopt,
       RetCode::ERROR_BF_BEAM, "BeamID_1: Invalid channel config: KeyError: 'channel_config'", unchanged(STEER)},
      {"channel gain refused", CHANNEL, BeamType::CHANNEL,
       Dict{{"board_3", Dict{{"channel_4", Dict{{"sw", 0}, {"db", 50}, {"deg", 0}}}}}}, std::nullopt,
       RetCode::ERROR_BF_BEAM, "BeamID_1: Checking channel config failed: Checking board_3 gain list failed",
       unchanged(CHANNEL)},
      {"beam type without member", STEER, 7, std::nullopt, std::nullopt, RetCode::ERROR_BF_BEAM,
       "SetBeamPattern exception", unchanged(STEER)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m->_load(28.0).ok());
    // Deleting the file and loading again starts each case with beam 1 unset.
    fs::remove(tableDir() / "Beam_Configuration_S1_28GHz.json");
    ASSERT_TRUE(m->_load(28.0).ok());
    if (c.before == STEER) {
      ASSERT_TRUE(m->setBeamPattern(RFMode::TX, 1, BeamType::BEAM, Dict{{"db", 5}, {"theta", 10}, {"phi", 20}}, "keep").ok());
    }
    if (c.before == CHANNEL) {
      ASSERT_TRUE(m->setBeamPattern(RFMode::TX, 1, BeamType::CHANNEL, std::nullopt, "chan").ok());
    }
    // A refused call must leave the saved file byte for byte as it was.
    const std::string fileBefore = fileText();
    beamCalls.clear();
    RetType r = m->setBeamPattern(RFMode::TX, 1, c.type, c.config, c.desc);
    EXPECT_EQ(r.RetCode, c.code) << r.str();
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_EQ(stored(RFMode::TX, 1), c.want(*this)) << stored(RFMode::TX, 1).repr();
    if (c.code != RetCode::OK) {
      EXPECT_EQ(fileText(), fileBefore);
    }
    if (c.code == RetCode::OK) {
      // A second manager that loads the saved file must see the same table, which shows that a
      // successful set was saved.
      auto again = make();
      ASSERT_TRUE(again->_load(28.0).ok());
      EXPECT_EQ(again->beamTable(), m->beamTable());
    }
  }
  // The steering check sees the stored values and no polarisation.
  ASSERT_TRUE(m->setBeamPattern(RFMode::RX, 2, BeamType::BEAM, Dict{{"db", 4}, {"theta", -5}, {"phi", 7}}).ok());
  beamCalls.clear();
  ASSERT_TRUE(m->setBeamPattern(RFMode::RX, 2, BeamType::BEAM).ok());
  ASSERT_EQ(beamCalls.size(), 1u);
  EXPECT_EQ(beamCalls[0].repr(), "(<RFMode.RX: 1>, 4, -5, 7, None)");
  // An invalid id is refused before the unknown type 7 is looked at.
  EXPECT_EQ(m->setBeamPattern(RFMode::TX, 0, 7), RetType(RetCode::ERROR_BF_BEAM, "Invaid beam id: 0"));
}

TEST_F(BeamAccessTest, EveryChipGroupIsCheckedAgainstItsOwnIndex) {
  auto chips = make({1, 2, 4});
  ASSERT_TRUE(chips->_load(28.0).ok());
  icCalls.clear();
  // This layout has two groups. Each group's check receives its own index, so the second gets idx
  // 1 with default gains of 6.0 and a common gain of 11.0.
  ASSERT_TRUE(chips->setBeamPattern(RFMode::TX, 1, BeamType::CHANNEL).ok());
  ASSERT_EQ(icCalls.size(), 2u);
  EXPECT_EQ(icCalls[1].idx, 1);
  EXPECT_EQ(Value(icCalls[1].gains).repr(), "[6.0, 6.0, 6.0, 6.0]");
  EXPECT_EQ(icCalls[1].com, Value(11.0));
  RetType r = chips->setBeamPattern(RFMode::TX, 1, BeamType::CHANNEL,
                                    Dict{{"board_2", Dict{{"channel_3", Dict{{"sw", 0}, {"db", 10.5}, {"deg", 0}}}}}});
  EXPECT_EQ(r.msg(), "BeamID_1: Checking channel config failed: Checking board_2 gain list failed");
}

TEST_F(BeamAccessTest, ThrowingCheckLeavesTheStoredBeam) {
  ASSERT_TRUE(m->setBeamPattern(RFMode::TX, 4, BeamType::CHANNEL, std::nullopt, "mine").ok());
  const Value before = stored(RFMode::TX, 4);
  // Makes the channel check throw. setBeamPattern turns the throw into ERROR_BF_BEAM, logs
  // "Invalid channel config", and keeps the stored entry.
  icThrows = true;
  RetType r = m->setBeamPattern(RFMode::TX, 4, BeamType::CHANNEL);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM);
  EXPECT_EQ(stored(RFMode::TX, 4), before);
  EXPECT_TRUE(cap->contains("Invalid channel config"));
}

TEST_F(BeamAccessTest, SaveFlagDecidesWhenTheFileIsWritten) {
  const std::string before = fileText();
  // With save set to false the change stays in memory until _saveToBeamTableFile writes it.
  ASSERT_TRUE(m->setBeamPattern(RFMode::RX, 8, BeamType::BEAM, Dict{{"db", 1}, {"theta", 0}, {"phi", 0}}, "x", false).ok());
  EXPECT_EQ(fileText(), before);
  ASSERT_TRUE(m->_saveToBeamTableFile().ok());
  EXPECT_NE(fileText().find("\"8\": {"), std::string::npos);
}

TEST_F(BeamAccessTest, BatchGet) {
  ASSERT_TRUE(m->setBeamPattern(RFMode::TX, 1, BeamType::BEAM, Dict{{"db", 1}, {"theta", 0}, {"phi", 0}}).ok());
  ASSERT_TRUE(m->setBeamPattern(RFMode::TX, 2, BeamType::CHANNEL).ok());
  struct Case {
    Value filter;
    std::vector<Value> keys;
  };
  // Filter 1 selects TX, 2 selects RX and 0 selects nothing. Filter 4 raises ValueError.
  for (const Case& c : {Case{BTModeFilter::ALL, {"TX", "RX"}}, Case{1, {"TX"}}, Case{2, {"RX"}}, Case{0, {}}}) {
    RetType r = c.filter.isEnum() ? m->_getBatchBeamPattern(c.filter.asEnumOf<BTModeFilter>())
                                  : m->_getBatchBeamPattern(c.filter.asInt());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.RetData.asDict().keys(), c.keys) << c.filter.repr();
  }
  RetType all = m->_getBatchBeamPattern();
  EXPECT_EQ(all.RetData["TX"].asDict().keys(), (std::vector<Value>{"1", "2"}));
  EXPECT_TRUE(all.RetData["RX"].asDict().empty());
  EXPECT_THROW(m->_getBatchBeamPattern(4), ValueError);
  EXPECT_EQ(make()->_getBatchBeamPattern(), RetType(RetCode::ERROR_BF_BEAM, "BeamTable is not ready"));

  // With a callback the application's table is taken first.
  auto web = make({4, 1, 4}, 8, std::string("client"));
  Value appTable = Dict{{"TX", Dict{{"5", steering(1, 2, 3)}}}, {"RX", Dict{}}};
  RetType r = web->_getBatchBeamPattern(BTModeFilter::TX, [&appTable](const Args&) -> Value { return RetType::withData(appTable); });
  EXPECT_EQ(r.RetData, Value(Dict{{"TX", appTable["TX"]}}));
  EXPECT_EQ(web->beamTable(), appTable);
  RetType refused(RetCode::ERROR_BF_BEAM_FILE, "app refused");
  EXPECT_EQ(web->_getBatchBeamPattern(BTModeFilter::ALL, [&refused](const Args&) -> Value { return refused; }), refused);
}

TEST_F(BeamAccessTest, BatchSetOptions) {
  const Value chan = [this] {
    Value c = defaultChannel(RFMode::TX);
    c["channel_config"]["board_2"]["channel_1"]["db"] = Value(2.5);
    return c;
  }();
  const Value valid = Dict{{"TX", Dict{{"1", steering(3, 10, -90, "a")}, {"2", chan}}}, {"tx", Dict{{"3", steering(1, 1, 1)}}}};
  const Value badTheta = Dict{{"RX", Dict{{"1", steering(3, 80, 0)}}}};
  const Value badId = Dict{{"TX", Dict{{"1", steering(3, 10, 0)}, {"0", steering(3, 10, 0)}}}};
  const Value both = Dict{{"TX", Dict{{"9", Dict{{"anything", 1}}}}}, {"RX", Dict{}}};
  const Value onlyTx = Dict{{"TX", Dict{}}};
  struct Case {
    const char* name;
    Value batch;
    std::int64_t option;
    RetCode code;
    std::string msg;
    bool tableChanges;
    bool dataIsBatch;
  };
  // Option 0 does nothing. Option 2 returns the batch unchecked, 1 checks it without storing, and
  // 3 checks it and returns it. Option 5 checks, stores and saves. Option 13 replaces the whole
  // table without checks. A changed table always means a changed file.
  const Case cases[] = {
      {"nothing", valid, 0, RetCode::OK, "", false, false},
      {"get only", badTheta, 2, RetCode::OK, "", false, true},
      {"import refused", badTheta, 1, RetCode::ERROR_BF_BEAM, "Set BeamAngle: Invalid theta: 80", false, false},
      {"import valid", valid, 1, RetCode::OK, "", false, false},
      {"export valid", valid, 3, RetCode::OK, "", false, true},
      {"upsert", valid, 5, RetCode::OK, "", true, false},
      {"upsert refused beam", badId, 5, RetCode::ERROR_BF_BEAM, "Invaid beam id: 0", false, false},
      {"replace without checks", both, 13, RetCode::OK, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tableDir() / "Beam_Configuration_S1_28GHz.json");
    ASSERT_TRUE(m->_load(28.0).ok());
    const Value tableBefore = m->beamTable();
    const std::string fileBefore = fileText();
    beamCalls.clear();
    RetType r = m->_setBatchBeamPattern(c.batch, c.option, {});
    EXPECT_EQ(r.RetCode, c.code) << r.str();
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_EQ(m->beamTable() != tableBefore, c.tableChanges);
    EXPECT_EQ(fileText() != fileBefore, c.tableChanges);
    if (c.dataIsBatch) {
      EXPECT_EQ(r.RetData, c.batch);
    }
    if (c.tableChanges) {
      EXPECT_EQ(r.RetData, m->beamTable());
    }
    if (c.code == RetCode::OK && !c.tableChanges && !c.dataIsBatch) {
      EXPECT_TRUE(r.RetData.isNone());
    }
  }
  // The upsert stored what the checks accepted, and ignored the key "tx".
  fs::remove(tableDir() / "Beam_Configuration_S1_28GHz.json");
  ASSERT_TRUE(m->_load(28.0).ok());
  ASSERT_TRUE(m->_setBatchBeamPattern(valid, BTSetOption::UI_SAVE_UPSERT, {}).ok());
  // The stored phi -90 is normalised to 270, and the lower-case key "tx" is not read as TX.
  EXPECT_EQ(stored(RFMode::TX, 1), steering(3, 10, 270.0, "a"));
  EXPECT_EQ(stored(RFMode::TX, 2), chan);
  EXPECT_TRUE(stored(RFMode::TX, 3).isNone());

  // A replacement needs both maps; without them nothing changes.
  const Value before = m->beamTable();
  // A replacement needs both the TX and the RX map; with only one it raises KeyError and leaves
  // the table untouched.
  EXPECT_THROW(m->_setBatchBeamPattern(onlyTx, 13, {}), KeyError);
  EXPECT_EQ(m->beamTable(), before);
  // A list batch raises TypeError, option 16 raises ValueError, and the non-numeric id "x1" raises
  // ValueError before anything is stored.
  EXPECT_THROW(m->_setBatchBeamPattern(Value(List{}), 1, {}), TypeError);
  EXPECT_THROW(m->_setBatchBeamPattern(valid, 16, {}), ValueError);
  // A malformed batch is raised and leaves the table as it was.
  EXPECT_THROW(m->_setBatchBeamPattern(Value(Dict{{"TX", Dict{{"1", steering(1, 1, 1)}, {"x1", steering(1, 1, 1)}}}}), 5, {}),
               ValueError);
  EXPECT_EQ(m->beamTable(), before);
}

// Beam id texts are read as decimal integers: blanks around the number and a
// sign are allowed, anything else is refused before a beam is stored.
TEST_F(BeamAccessTest, BatchBeamIdTexts) {
  struct Case {
    const char* id;
    int stores;  // 0: refused
  };
  // Blanks around the number and a plus sign are accepted. A letter, an inner space or an empty
  // text is refused.
  const Case cases[] = {{" 1", 1}, {"2 ", 2}, {" 3 ", 3}, {"+4", 4}, {"\t5\n", 5}, {"x1", 0}, {"1 2", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.id + "'");
    fs::remove(tableDir() / "Beam_Configuration_S1_28GHz.json");
    ASSERT_TRUE(m->_load(28.0).ok());
    const Value batch = Dict{{"TX", Dict{{c.id, steering(3, 10, 20)}}}};
    if (c.stores == 0) {
      const Value before = m->beamTable();
      EXPECT_THROW(m->_setBatchBeamPattern(batch, BTSetOption::UI_SAVE_UPSERT, {}), ValueError);
      EXPECT_EQ(m->beamTable(), before);
      continue;
    }
    RetType r = m->_setBatchBeamPattern(batch, BTSetOption::UI_SAVE_UPSERT, {});
    ASSERT_TRUE(r.ok()) << r.str();
    EXPECT_EQ(stored(RFMode::TX, c.stores), steering(3, 10, 20));
    EXPECT_EQ(m->beamTable()["TX"].size(), 1u);
  }
}

TEST_F(BeamAccessTest, BatchSaveWithCallbackWritesNoLocalFile) {
  const std::string fileBefore = fileText();
  std::vector<Dict> calls;
  // Records the keyword arguments of each callback call and reports success.
  Callable cb = [&calls](const Args& a) -> Value {
    calls.push_back(a.kw);
    return RetType();
  };
  const Value batch = Dict{{"TX", Dict{{"1", steering(2, 0, 0)}}}, {"RX", Dict{}}};
  // Both the upsert and the replacement hand the new table to the callback under
  // "saveToBeamTableFile" instead of writing the local file.
  for (std::int64_t option : {5, 13}) {
    calls.clear();
    RetType r = m->_setBatchBeamPattern(batch, option, cb);
    ASSERT_TRUE(r.ok()) << r.str();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at(Value("func_name")), Value("saveToBeamTableFile"));
    EXPECT_EQ(calls[0].at(Value("new_table")), m->beamTable());
    EXPECT_EQ(fileText(), fileBefore);
  }
  // Before any load an upsert reports the first beam's refusal.
  auto fresh = make({4, 1, 4}, 8, std::nullopt, "S9");
  EXPECT_EQ(fresh->_setBatchBeamPattern(batch, 5, cb), RetType(RetCode::ERROR_BF_BEAM, "BeamTable is not ready"));
  EXPECT_THROW(fresh->_setBatchBeamPattern(batch, 13, cb), RuntimeError);
}

}  // namespace plvcore::testing
