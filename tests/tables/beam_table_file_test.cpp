// Beam table files: names, exact layout, upgrade of the older list forms,
// loading, generation and saving, locally and through callbacks.
#include "beam_test_support.hpp"

#include "core/json_value.hpp"

namespace plvcore::testing {

// beamTableFileName joins the prefix, the frequency and an optional kit. Both 28.0 and 28 print as
// "28GHz", while 28.5 and 39.125 keep their digits. A non-empty kit is added after an underscore
// with its spaces kept ("Kit A"), and an empty kit adds no suffix.
TEST(BeamTableFileName, FrequencyAndKitParts) {
  struct Case {
    Value freq;
    std::string kit, want;
  };
  for (const Case& c : {Case{28.0, "", "Beam_Configuration_S_28GHz.json"},
                        Case{28, "", "Beam_Configuration_S_28GHz.json"},
                        Case{28.5, "K", "Beam_Configuration_S_28.5GHz_K.json"},
                        Case{39.125, "Kit A", "Beam_Configuration_S_39.125GHz_Kit A.json"}}) {
    // repr() labels a failing case with the frequency as it was given, so the 28 case and the 28.0
    // case can be told apart.
    EXPECT_EQ(BeamPatternTableManager::beamTableFileName("S", c.freq, c.kit), c.want) << c.freq.repr();
  }
}

// With no table folder present, _load generates a table and writes it. The file must match the
// fixture byte for byte and the returned data must equal the manager's table. No "Loaded ... from"
// line may appear, because nothing was read.
TEST_F(BeamTableTest, NewTableIsWrittenInTheExactLayout) {
  auto m = make();
  // The working directory starts without BeamTable, so the load itself has to create the folder.
  ASSERT_FALSE(fs::exists(tableDir()));
  RetType r = m->_load(28.0);
  ASSERT_TRUE(r.ok()) << r.str();
  const fs::path file = tableDir() / "Beam_Configuration_S1_28GHz.json";
  EXPECT_EQ(slurp(file), slurp(fixtures() / "beam_new_table.json"));
  EXPECT_EQ(r.RetData, m->beamTable());
  // The log shows the frequency in its repr form (28.0) and the empty kit as ''.
  EXPECT_TRUE(cap->contains("Loading Beam Table by: 28.0GHz, KELVO_NAME: ''"));
  EXPECT_FALSE(cap->contains("Loaded Beam Table from"));

  // An integer frequency is kept an integer in a new file.
  fs::remove(file);
  // Regenerating with the integer 28 must write the FREQ entry as 28 rather than 28.0.
  ASSERT_TRUE(m->_load(28).ok());
  EXPECT_NE(slurp(file).find("\"FREQ\": 28,\n"), std::string::npos);
}

// setBeamPattern writes the table through to the file. Each fresh manager that reloads it must
// read it as v2.0.0 without an upgrade, get the description back and leave the file
// byte-identical. So loading a current table never rewrites its text differently.
TEST_F(BeamTableTest, ReloadKeepsNonAsciiTextAndRewritesCurrentTables) {
  auto m = make();
  ASSERT_TRUE(m->_load(28.0, "K").ok());
  const std::string desc = "Strahl \xC3\xBC\xE2\x86\x92 \"1\"";
  ASSERT_TRUE(m->setBeamPattern(RFMode::TX, 2, BeamType::BEAM, Dict{{"db", 3}, {"theta", 10}, {"phi", -90}}, desc).ok());
  const fs::path file = tableDir() / "Beam_Configuration_S1_28GHz_K.json";
  const std::string text = slurp(file);
  // Non-ASCII bytes must stay raw in the file while the embedded quotes are escaped.
  EXPECT_NE(text.find("\xC3\xBC\xE2\x86\x92 \\\"1\\\""), std::string::npos) << text;
  // A second round proves that whatever the first reload wrote was itself stable.
  for (int i = 0; i < 2; ++i) {
    auto again = make();
    // The capture is cleared so the log checks see only this load.
    cap->clear();
    RetType r = again->_load(28.0, "K");
    ASSERT_TRUE(r.ok()) << r.str();
    EXPECT_TRUE(cap->contains("Beam Table version: v2.0.0"));
    EXPECT_TRUE(cap->contains("Loaded Beam Table from: " + file.string()));
    EXPECT_FALSE(cap->contains("Upgrade Beam Table version"));
    EXPECT_EQ(again->getBeamPattern(RFMode::TX, 2).RetData["beam_description"], Value(desc));
    EXPECT_EQ(slurp(file), text);
  }
}

// Each older fixture is copied in place of the table, upgraded on load and rewritten to match its
// golden file. The v1.0 input is checked with and without a kit, since the kit changes both the
// file name and the expected result.
TEST_F(BeamTableTest, OlderTablesAreUpgradedToTheCurrentLayout) {
  struct Case {
    const char* input;
    std::string kit;
    const char* golden;
  };
  for (const Case& c : {Case{"beam_v1.0_input.json", "K", "beam_v1.0_upgraded_kit.json"},
                        Case{"beam_v1.0_input.json", "", "beam_v1.0_upgraded_nokit.json"},
                        Case{"beam_v1.1_input.json", "", "beam_v1.1_upgraded.json"}}) {
    SCOPED_TRACE(c.golden);
    // One board with two chips of two channels: groups are chips.
    auto m = make({1, 2, 2});
    fs::create_directories(tableDir());
    // The path is built with the manager's own naming function, so the copy lands exactly where
    // _load will look.
    const fs::path file = tableDir() / BeamPatternTableManager::beamTableFileName("S1", 28.0, c.kit);
    // The two no-kit cases share one file name, and the fixture keeps the earlier copy between
    // iterations, so overwriting is required.
    fs::copy_file(fixtures() / c.input, file, fs::copy_options::overwrite_existing);
    cap->clear();
    RetType r = m->_load(28.0, c.kit);
    ASSERT_TRUE(r.ok()) << r.str();
    EXPECT_EQ(slurp(file), slurp(fixtures() / c.golden));
    EXPECT_TRUE(cap->contains("Upgrade Beam Table version to 2.0.0"));
  }
}

// Each case writes broken text as the table. The load must fail with the listed code and message
// and leave the file bytes untouched, and a later save must also fail.
TEST_F(BeamTableTest, FaultyOlderTablesFailTheLoadAndLeaveTheFile) {
  const std::string good = slurp(fixtures() / "beam_v1.1_input.json");
  struct Case {
    const char* name;
    std::string text;
    bool feedRanges;
    RetCode code;
    std::string msg;
  };
  // Only the first occurrence in the v1.1 fixture is replaced. EXPECT_NE flags fixture text that
  // lacks the pattern, because a position of npos would make replace throw.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string s = good;
    auto p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    return s.replace(p, from.size(), to);
  };
  // This is the fourth channel record of a beam; removing it leaves the 3 of 4 records named in
  // the first message.
  const std::string lastRecord = ",\n        {\"channel\": 4, \"sw\": 0, \"db\": 30.5, \"deg\": 270}";
  // "no ranges yet" shows that a valid v1.1 file still fails to load when the look-ups that feed
  // supplies were never given.
  const Case cases[] = {
      {"one record short", replaced(lastRecord, ""), true, RetCode::ERROR_BF_BEAM_FILE,
       "TX BeamID:2: count of channel_config(3) not match with channel count(4)"},
      {"channel missing", replaced("\"channel\": 3,", "\"channel\": 9,"), true, RetCode::ERROR_BF_BEAM_FILE,
       "Can not find channel seq: 3"},
      {"no ranges yet", good, false, RetCode::ERROR_BF_BEAM, "BeamTable loading exception"},
      {"not json", "{\"version\": ", true, RetCode::ERROR_BF_BEAM, "BeamTable loading exception"},
      {"no version at all", "{\"SN\": \"S1\"}", true, RetCode::ERROR_BF_BEAM, "BeamTable loading exception"},
      {"not utf-8", "{\"VERSION\": \"v2\xff\"}", true, RetCode::ERROR_BF_BEAM, "BeamTable loading exception"},
      // Nested lists far past any real table: refused, not loaded (and saved
      // back blown up) nor allowed to overflow the stack.
      {"nested 100 deep", "{\"VERSION\": \"v2\", \"x\": " + std::string(100, '[') + std::string(100, ']') + "}", true,
       RetCode::ERROR_BF_BEAM, "BeamTable loading exception"},
      {"nested 20000 deep", "{\"VERSION\": \"v2\", \"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}",
       true, RetCode::ERROR_BF_BEAM, "BeamTable loading exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager is built directly rather than through make() so that feed can be skipped per
    // case. Layout {1, 2, 2} gives the 4 channels the messages count.
    auto m = std::make_unique<BeamPatternTableManager>("S1", 5, 8, RFLayout{1, 2, 2}, checks());
    if (c.feedRanges) feed(*m);
    fs::create_directories(tableDir());
    const fs::path file = tableDir() / "Beam_Configuration_S1_28GHz.json";
    spit(file, c.text);
    RetType r = m->_load(28.0);
    EXPECT_EQ(r.RetCode, c.code);
    EXPECT_EQ(r.msg(), c.msg);
    EXPECT_EQ(slurp(file), c.text);
    // Nothing half-read is kept, so no later save can overwrite the file.
    EXPECT_TRUE(m->beamTable().isNone());
    // No table is held after the failed load, so the save is refused instead of writing over the
    // bad file.
    EXPECT_EQ(m->_saveToBeamTableFile().RetCode, RetCode::ERROR_BF_BEAM_FILE);
    EXPECT_EQ(slurp(file), c.text);
  }
}

// An unknown VERSION is accepted. The upgrade line is still logged, but the contents are written
// back unchanged, only re-indented by two spaces with key order kept and no trailing newline.
TEST_F(BeamTableTest, OtherVersionIsTakenUnchanged) {
  auto m = make();
  fs::create_directories(tableDir());
  const fs::path file = tableDir() / "Beam_Configuration_S1_28GHz.json";
  spit(file, R"({"VERSION": "v9.1.0", "SN": "other", "TX": {}, "RX": {}, "extra": [1, 2.5, null]})");
  RetType r = m->_load(28.0);
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_TRUE(cap->contains("Upgrade Beam Table version to 2.0.0"));
  EXPECT_EQ(slurp(file),
            "{\n  \"VERSION\": \"v9.1.0\",\n  \"SN\": \"other\",\n  \"TX\": {},\n  \"RX\": {},\n  \"extra\": [\n    1,\n"
            "    2.5,\n    null\n  ]\n}");
}

// The third make() argument turns on web mode. _load then hands every argument to the callback as
// keywords and returns the callback's result as is, so no table is set from it.
TEST_F(BeamTableTest, CallbacksReceiveTheNamedArguments) {
  auto m = make({4, 1, 4}, 8, std::string("client"));
  std::vector<Dict> calls;
  Callable cb = [&calls](const Args& a) -> Value {
    calls.push_back(a.kw);
    return RetType(RetCode::WARNING, "from app");
  };
  RetType r = m->_load(28.0, "K", cb);
  EXPECT_EQ(r, RetType(RetCode::WARNING, "from app"));
  EXPECT_TRUE(m->beamTable().isNone());
  ASSERT_EQ(calls.size(), 1u);
  // The forwarded dict lists check_funcs and web_client_id as None even though the manager was
  // built with both.
  EXPECT_EQ(Value(calls[0]).repr(),
            "{'func_name': '_load', 'freq': 28.0, 'kelvo': 'K', 'devtype': 5, 'num_beam': 8, 'rf_layout': (4, 1, 4), "
            "'check_funcs': None, 'web_client_id': None}");

  // A save without a table sends only func_name; passing a table adds it as 'new_table'.
  m->_saveToBeamTableFile(cb);
  m->_saveToBeamTableFile(cb, Value(Dict{{"TX", Dict{}}}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Value(calls[1]).repr(), "{'func_name': 'saveToBeamTableFile'}");
  EXPECT_EQ(Value(calls[2]).repr(), "{'func_name': 'saveToBeamTableFile', 'new_table': {'TX': {}}}");

  // Web mode has no local file: both operations fail without a callback.
  EXPECT_EQ(m->_load(28.0), RetType(RetCode::ERROR_BF_BEAM, "BeamTable loading exception"));
  EXPECT_EQ(m->_saveToBeamTableFile(), RetType(RetCode::ERROR_BF_BEAM_FILE, "BeamFile saving exception"));
  // In web mode no table folder is ever created.
  EXPECT_FALSE(fs::exists(tableDir()));
}

// A serial or kit containing "..", a slash, a NUL or a newline is rejected on load with
// ERROR_BF_BEAM. The later save fails too, and nothing is created under root.
TEST_F(BeamTableTest, NamesThatWouldLeaveTheFolderAreRefused) {
  struct Case {
    std::string sn, kit;
  };
  // The length argument keeps the embedded NUL; a plain literal would end the string at it.
  for (const Case& c : {Case{"../S1", ""}, Case{"S1", "../../x"}, Case{"S1", "a/b"}, Case{"S1", std::string("a\0b", 3)},
                        Case{"S1", "x\ny"}}) {
    auto m = make({4, 1, 4}, 8, std::nullopt, c.sn);
    RetType r = m->_load(28.0, c.kit);
    EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM) << c.sn << "|" << c.kit;
    EXPECT_NE(r.msg().find("is not a valid file name part"), std::string::npos) << r.msg();
    EXPECT_EQ(m->_saveToBeamTableFile().RetCode, RetCode::ERROR_BF_BEAM_FILE);
  }
  EXPECT_FALSE(fs::exists(tableDir()));
  // The root directory holds exactly one entry, the files/ folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);  // only files/
}

TEST_F(BeamTableTest, WriteFailuresAreReported) {
  // Generation: a file name too long for the file system cannot be written.
  auto longSn = make({4, 1, 4}, 8, std::nullopt, std::string(240, 'S'));
  RetType r = longSn->_load(28.0);
  EXPECT_EQ(r, RetType(RetCode::ERROR_BF_BEAM_FILE, "BeamFile saving exception"));
  // A name just short enough is written: the temporary name stays short.
  auto nearLimit = make({4, 1, 4}, 8, std::nullopt, std::string(225, 'S'));
  EXPECT_TRUE(nearLimit->_load(28.0).ok());

  // Setting a beam: a directory stands where the table file should be.
  auto m = make();
  ASSERT_TRUE(m->_load(28.0).ok());
  const fs::path file = tableDir() / "Beam_Configuration_S1_28GHz.json";
  fs::remove(file);
  // The save must fail without removing the directory that stands in the file's place.
  fs::create_directory(file);
  r = m->setBeamPattern(RFMode::TX, 1, BeamType::BEAM, Dict{{"db", 3}, {"theta", 0}, {"phi", 0}});
  EXPECT_EQ(r, RetType(RetCode::ERROR_BF_BEAM_FILE, "BeamFile saving exception"));
  EXPECT_TRUE(fs::is_directory(file));

  // Loading a readable table that cannot be written back.
  fs::remove(file);
  auto other = make();
  ASSERT_TRUE(other->_load(28.0).ok());
  // With the final false the call still succeeds while the invalid byte sits in the held table;
  // the explicit save that follows is what fails.
  ASSERT_TRUE(other->setBeamPattern(RFMode::TX, 1, BeamType::BEAM, Dict{{"db", 3}, {"theta", 0}, {"phi", 0}},
                                    std::string("bad \xff text"), false)
                  .ok());
  r = other->_saveToBeamTableFile();
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_BEAM_FILE);
  EXPECT_EQ(slurp(file), slurp(fixtures() / "beam_new_table.json"));  // old content whole
}

// Saving an explicitly passed table writes only that table and leaves the manager's own table as
// it was.
TEST_F(BeamTableTest, SaveOfAnotherTableLeavesTheManagersTable) {
  auto m = make();
  ASSERT_TRUE(m->_load(28.0).ok());
  const Value own = m->beamTable();
  ASSERT_TRUE(m->_saveToBeamTableFile({}, Value(Dict{{"VERSION", "x"}})).ok());
  EXPECT_EQ(slurp(tableDir() / "Beam_Configuration_S1_28GHz.json"), "{\n  \"VERSION\": \"x\"\n}");
  EXPECT_EQ(m->beamTable(), own);

  // Saving before any load writes nothing.
  auto fresh = make({4, 1, 4}, 8, std::nullopt, "S2");
  EXPECT_EQ(fresh->_saveToBeamTableFile().RetCode, RetCode::ERROR_BF_BEAM_FILE);
}

// The layout may come from a function, which is called exactly once during construction, or from a
// triple. Both give 2 × 2 × 4 = 16 channels.
TEST_F(BeamTableTest, LayoutGivenAsCallableOrTriple) {
  int calls = 0;
  BeamPatternTableManager byFn("S", 1, 4, std::function<RFLayout()>([&calls] {
                                 ++calls;
                                 return RFLayout{2, 2, 4};
                               }),
                               std::nullopt);
  BeamPatternTableManager byTriple("S", 1, 4, RFLayout{2, 2, 4}, std::nullopt);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(byFn.totalChannels(), 16);
  EXPECT_EQ(byTriple.totalChannels(), 16);
}

}  // namespace plvcore::testing
