// Antenna kit tables: parsing filters, selection and queries, saving and
// deletion round trips, refused names, write failures, kit setting and the
// time suffix of custom kit names.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs_util.hpp"
#include "support/workdir.hpp"
#include "vaqdev/tables/kelvo_table_manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plvcore;
using namespace plvcore::vaqdev;

using plvcore::testing::slurp;
using plvcore::testing::spit;
// Directory of expected files such as kelvo_saved.csv.
fs::path fixtures() { return plvcore::testing::fixtureDir("tables"); }

// A fixed local time of 29 February 2024, 13:05:09: tm_year counts from 1900 and tm_mon from 0, so
// 124 and 1 mean 2024 and February.
KelvoClockReading fixedClock(int micro, long offset) {
  KelvoClockReading r;
  r.local.tm_year = 124;
  r.local.tm_mon = 1;
  r.local.tm_mday = 29;
  r.local.tm_hour = 13;
  r.local.tm_min = 5;
  r.local.tm_sec = 9;
  r.microseconds = micro;
  r.utcOffsetSeconds = offset;
  return r;
}
// Suffix for fixedClock(127000, -5 * 3600): date and time digits, then 127000 microseconds as the
// two digits "12", then -18000 seconds as "-0500".
const std::string kSuffix = "_2024022913050912-0500";

// A kit body for device type 5 with four values per offset row, matching make()'s 5 and 4.
const std::string kKit = "DEV_TYPE,5\nTYPE,0\nSPACING,5,5.5\nSTEERING_H,-45,45\nSTEERING_V,-30,30.5\n"
                         "OFFSET_TX,1,2,3,4\nOFFSET_RX,-1,-2,-3,-4\n";

class KelvoTest : public plvcore::testing::WorkdirTest {
 protected:
  KelvoTest() : WorkdirTest("kelvotbl_") {}
  // Device type 5 and four channels; polar picks single or dual offsets, support lists the
  // accepted device types, and the fixed clock makes every time suffix equal kSuffix.
  std::unique_ptr<KelvoTableManager> make(int polar = 1, std::vector<std::int64_t> support = {5, 6},
                                          std::optional<std::string> web = std::nullopt) {
    auto m = std::make_unique<KelvoTableManager>(5, 4, "files/", polar, support, web);
    m->setClock([] { return fixedClock(127000, -5 * 3600); });
    return m;
  }
  void kitFile(const std::string& fileName, const std::string& text) { spit(files / fileName, text); }
  // Names come from getKelvoList, which may also load the table on this call.
  std::vector<std::string> names(KelvoTableManager& m) {
    std::vector<std::string> out;
    const RetType r = m.getKelvoList();
    for (const auto& v : r.RetData.items()) out.push_back(v.asText());
    return out;
  }
  // Sorted so comparisons do not depend on directory order.
  std::vector<std::string> dir() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(files)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(KelvoTest, ParseAcceptsAndRefusesFiles) {
  struct Case {
    const char* file;
    std::string text;
    const char* log;  // the line that tells why a file was refused, or nothing
  };
  // KELVO.csv lacks the underscore and is not read, though nothing is logged; names keep trailing
  // spaces; blank lines, unknown rows and a lowercase kelvo_name row are ignored; of the two "Dup"
  // files the TYPE -1 one is kept; a missing DEV_TYPE is accepted.
  const Case cases[] = {
      {"KELVO.csv", "KELVO_NAME,NotAKit\n" + kKit, nullptr},
      {"KELVO_.csv", "KELVO_NAME,Bare\r\n" + kKit, nullptr},
      {"KELVO_A.csv", "\nKELVO_NAME,Kit A \nCOMMENT,x\n\n" + kKit + "kelvo_name,lower\n", nullptr},
      {"KELVO_B.csv", "KELVO_NAME,B\nDEV_TYPE,9\n", "Skip {dir}/KELVO_B.csv, due to dev type(9) not match"},
      {"KELVO_C.csv", "KELVO_NAME,C\nTYPE,2\n", "Unknown custom type: 2"},
      {"KELVO_D.csv", "KELVO_NAME,D\nOFFSET_TX,1,2,3\n", "OFFSET_TX: number of channel:3 not equal to 4"},
      {"KELVO_E.csv", "KELVO_NAME,E\nDEV_TYPE,9.0\n", "invalid literal for int() with base 10: '9.0'"},
      {"KELVO_F.csv", "KELVO_NAME,F\nSPACING,5\n", "error|KelvoTbl|exception"},
      {"KELVO_G.csv", kKit, "Skip {dir}/KELVO_G.csv due to unknown file"},
      {"KELVO_H.csv", "KELVO_NAME,Dup\nTYPE,0\n", nullptr},
      {"KELVO_I.csv", "KELVO_NAME,Dup\nTYPE,-1\n", nullptr},
      {"KELVO_J.csv", "KELVO_NAME,NoDevType\nTYPE,0\n", nullptr},
  };
  for (const Case& c : cases) kitFile(c.file, c.text);
  auto m = make();
  ASSERT_TRUE(m->parse().ok());
  EXPECT_EQ(names(*m), (std::vector<std::string>{"Bare", "Kit A ", "Dup", "NoDevType"}));
  for (const Case& c : cases) {
    if (!c.log) continue;
    std::string want = c.log;
    // "{dir}" stands for the files directory in the expected log text.
    if (auto p = want.find("{dir}"); p != std::string::npos) want.replace(p, 5, files.string());
    EXPECT_TRUE(cap->contains(want)) << want;
  }
  // SPACING and steering values are stored as floats, offsets as integers.
  EXPECT_EQ(Value(m->KelvoTable().at(Value("Kit A "))).repr(),
            "{'DEV_TYPE': 5, 'TYPE': 0, 'SPACING': [5.0, 5.5], 'STEERING_H': [-45.0, 45.0], 'STEERING_V': [-30.0, 30.5], "
            "'OFFSET_TX': [1, 2, 3, 4], 'OFFSET_RX': [-1, -2, -3, -4]}");
  // Only the fields in the file are stored: no DEV_TYPE is added.
  EXPECT_EQ(m->KelvoTable().at(Value("Dup")), Value(Dict{{"TYPE", -1}}));

  // Without kit files the earlier table stays; without accepted types nothing loads.
  for (const auto& e : dir()) fs::remove(files / e);
  // With all kit files removed, parse reports the empty directory but the four loaded kits remain,
  // even through a refreshing getKelvoList.
  EXPECT_EQ(m->parse(), RetType(RetCode::ERROR_BF_NO_KELVO, "'" + files.string() + "' does not exist any Kelvo table"));
  EXPECT_EQ(m->KelvoTable().size(), 4u);
  EXPECT_EQ(m->getKelvoList(true).RetData.size(), 4u);
  kitFile("KELVO_A.csv", "KELVO_NAME,A\n" + kKit);
  // With no accepted device types nothing loads, whatever the directory holds.
  EXPECT_EQ(make(1, {})->parse(), RetType(RetCode::ERROR_BF_NO_KELVO, "No available Kelvo table here"));
  // A manager with a web client parses without error but reads no files.
  auto web = make(1, {5}, std::string("client"));
  EXPECT_TRUE(web->parse().ok());
  EXPECT_TRUE(web->KelvoTable().empty());
}

TEST_F(KelvoTest, SelectionAndQueries) {
  kitFile("KELVO_A.csv", "KELVO_NAME,A\n" + kKit);
  auto m = make();
  EXPECT_EQ(m->getKelvoInfo(), RetType(RetCode::ERROR_BF_KELVO, "Fail to getKelvoInfo, please call selectKelvo() first"));
  // The table is empty before the first list or parse, so selection fails; names() loads it.
  EXPECT_EQ(m->_selectKelvo("A").RetCode, RetCode::ERROR_BF_NO_KELVO);  // not read yet
  EXPECT_EQ(names(*m), std::vector<std::string>{"A"});
  ASSERT_TRUE(m->_selectKelvo("A").ok());
  EXPECT_EQ(m->_selectKelvo("B"), RetType(RetCode::ERROR_BF_NO_KELVO, "There is NOT matched Kelvo name: B"));
  EXPECT_EQ(m->_kelvo_name(), "A");
  EXPECT_EQ(m->getKelvoInfo().RetData, m->KelvoTable().at(Value("A")));
  EXPECT_EQ(m->getKelvoInfo("B"), RetType(RetCode::ERROR_BF_KELVO, "getKelvoInfo exception"));
  EXPECT_EQ(m->getKelvoInfo(std::nullopt, true).RetData, Value(m->KelvoTable()));
  // Selecting the empty name clears the selection.
  ASSERT_TRUE(m->_selectKelvo("").ok());
  EXPECT_EQ(m->getKelvoInfo().RetCode, RetCode::ERROR_BF_KELVO);

  // Results are copies.
  RetType info = m->getKelvoInfo("A");
  info.RetData["TYPE"] = Value(1);
  EXPECT_EQ(m->KelvoTable().at(Value("A"))["TYPE"], Value(0));

  // The list callback gets (devtype, channels, accepted types) and replaces the table.
  std::vector<Args> calls;
  RetType refused(RetCode::ERROR_BF_NO_KELVO, "none for you");
  // The callback's positional arguments are device type, channel count and accepted types; an
  // error it returns is passed back and the table keeps its one kit.
  EXPECT_EQ(m->getKelvoList(false, [&](const Args& a) -> Value {
    calls.push_back(a);
    return refused;
  }),
            refused);
  EXPECT_EQ(Value(calls.at(0).pos).repr(), "[5, 4, [5, 6]]");
  EXPECT_EQ(m->KelvoTable().size(), 1u);
  // A successful callback result's dict becomes the table, and its keys the list.
  RetType r = m->getKelvoList(false, [](const Args&) -> Value {
    return RetType::withData(Dict{{"W1", Dict{{"TYPE", 0}}}, {"W2", Dict{{"TYPE", 1}}}});
  });
  EXPECT_EQ(r.RetData, Value::list({"W1", "W2"}));
}

// With polar 2 an offset given as a map must hold 4 × 2 = 8 values over all its entries: 4 + 4 and
// 8 pass, 4 + 3 = 7 fails; SPACING needs two values.
TEST_F(KelvoTest, FieldCounts) {
  auto dual = make(2);
  struct Case {
    std::string field;
    Value value;
    bool ok;
    const char* log;
  };
  const Case cases[] = {
      {"OFFSET_TX", Dict{{"HORIZON", Value::list({1, 2, 3, 4})}, {"VERTICAL", Value::list({1, 2, 3, 4})}}, true, nullptr},
      {"OFFSET_TX", Dict{{"HORIZON", Value::list({1, 2, 3, 4, 5, 6, 7, 8})}}, true, nullptr},
      {"OFFSET_RX", Dict{{"HORIZON", Value::list({1, 2, 3, 4})}, {"VERTICAL", Value::list({1, 2, 3})}}, false,
       "setKelvoInfo: Wrong counts:7 of value for dict field: OFFSET_RX"},
      {"SPACING", Value::list({1, 2, 3}), false, "setKelvoInfo: Wrong counts:3 of value for field: SPACING"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dual->checkKelvoField(c.field, c.value), c.ok) << c.value.repr();
    if (c.log) {
      EXPECT_TRUE(cap->contains(c.log)) << c.log;
    }
  }
}

TEST_F(KelvoTest, SavedKitIsByteExactAndParsesBack) {
  // Offsets 2.9 and -3.9 go in as floats; the saved file must equal kelvo_saved.csv byte for byte
  // and read back to the same table.
  auto m = make();
  RetType r = m->setKelvoInfo("Kit5", {5, 5}, {-45, 45.5}, {-30, 30}, Value::list({1, 2.9, -3.9, 4}),
                              Value::list({0, 0, 0, 1000}), 0);
  ASSERT_EQ(r, RetType::withData("Kit5"));
  ASSERT_TRUE(m->saveKelvoFile("Kit5").ok());
  EXPECT_EQ(slurp(files / "KELVO_Kit5.csv"), slurp(fixtures() / "kelvo_saved.csv"));
  auto again = make();
  ASSERT_TRUE(again->parse().ok());
  EXPECT_EQ(again->KelvoTable(), m->KelvoTable());

  // Dual polarisation: offsets in map form survive the file.
  auto dual = make(2);
  ASSERT_TRUE(dual->setKelvoInfo("Fenn", {1.5, 1.5}, {-60, 60}, {-60, 60},
                                 Dict{{"HORIZON", Value::list({1, 2, 3, 4})}, {"VERTICAL", Value::list({5, 6, 7, 8})}},
                                 Dict{{"HORIZON", Value::list({0, 0, 0, 0})}, {"VERTICAL", Value::list({-1, -2, -3, -4})}}, 0)
                  .ok());
  ASSERT_TRUE(dual->_selectKelvo("Fenn").ok());
  ASSERT_TRUE(dual->saveKelvoFile().ok());
  // Map offsets are written as one quoted field in Python dict text, and lines end with CRLF.
  EXPECT_NE(slurp(files / "KELVO_Fenn.csv").find("OFFSET_TX,\"{'HORIZON': [1, 2, 3, 4], 'VERTICAL': [5, 6, 7, 8]}\"\r\n"),
            std::string::npos);
  auto dualAgain = make(2);
  ASSERT_TRUE(dualAgain->parse().ok());
  EXPECT_EQ(dualAgain->KelvoTable().at(Value("Fenn")), dual->KelvoTable().at(Value("Fenn")));
}

TEST_F(KelvoTest, OffsetMapKeysSurviveEverySaveAndReload) {
  // Keys are the caller's: each must come back as it went in, however
  // often the kit is saved and read again.
  const std::string keys[] = {
      "HORIZON", "back\\slash", "ctl\x18\x7f", "both ' and \"", "single '", "double \"", "tab\tnl\ncr\r",
      "caf\xc3\xa9", "", "\\x41 not an escape", "{'a': [1]}, ",
  };
  // Keys cover backslashes, control bytes, both quote kinds, tab and newlines, UTF-8, the empty
  // key and text that looks like an escape or a dict.
  for (const std::string& k : keys) {
    SCOPED_TRACE(quoteText(k));
    auto m = make(2);
    const Dict tx{{k, Value::list({1, 2, 3, 4})}, {"VERTICAL", Value::list({5, 6, 7, 8})}};
    ASSERT_TRUE(m->setKelvoInfo("Keys", {1.5, 1.5}, {-60, 60}, {-60, 60}, tx, tx, 0).ok());
    ASSERT_TRUE(m->saveKelvoFile("Keys").ok());
    const std::string first = slurp(files / "KELVO_Keys.csv");
    // Two more load-and-save cycles must leave the file as first written, so quoting never adds or
    // drops escapes.
    for (int cycle = 0; cycle < 2; ++cycle) {
      auto again = make(2);
      ASSERT_TRUE(again->parse().ok());
      ASSERT_TRUE(again->KelvoTable().contains(Value("Keys")));
      EXPECT_EQ(again->KelvoTable().at(Value("Keys")).asDict().at(Value("OFFSET_TX")), Value(tx));
      ASSERT_TRUE(again->saveKelvoFile("Keys").ok());
      EXPECT_EQ(slurp(files / "KELVO_Keys.csv"), first);
    }
  }
}

TEST_F(KelvoTest, LongKitNamesSaveAndCrashLeftoversAreCleared) {
  // The longest name the file system takes for the kit file itself: its
  // temporary file must not be what breaks the limit.
  const std::string longName(255 - std::string("KELVO_.csv").size(), 'k');
  // longName's 245 'k's plus "KELVO_" and ".csv" make a 255-byte file name.
  auto m = make();
  ASSERT_TRUE(m->setKelvoInfo(longName, {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}),
                              Value::list({0, 0, 0, 0}), 0)
                  .ok());
  RetType r = m->saveKelvoFile(longName);
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_TRUE(fs::exists(files / ("KELVO_" + longName + ".csv")));
  // One name byte too many: the save fails and says why.
  const std::string tooLong = longName + "k";
  ASSERT_TRUE(m->setKelvoInfo(tooLong, {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}),
                              Value::list({0, 0, 0, 0}), 0)
                  .ok());
  r = m->saveKelvoFile(tooLong);
  EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_KELVO);
  EXPECT_NE(r.msg().find("too long"), std::string::npos) << r.msg();
  // The failed save left nothing beside the first kit's file, temporary or otherwise.
  EXPECT_EQ(dir().size(), 1u);

  // Temporary files of saves whose process was killed before the rename:
  // the next save and the next load of that kit remove them; those of a
  // live writer and of other files stay.
  const fs::path kit = files / ("KELVO_" + longName + ".csv");
  // The child exits at once and is reaped, so its pid names a process that no longer runs.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // Temporary names are the target's prefix, the writer's pid and a ".42.tmp" tail.
  auto temp = [](const fs::path& target, pid_t pid) {
    return target.parent_path() / (fsutil::temporaryPrefix(target.string()) + std::to_string(pid) + ".42.tmp");
  };
  const fs::path stale = temp(kit, gone), live = temp(kit, ::getpid()), other = temp(files / "KELVO_x.csv", gone);
  // Each round writes all three temporary files again; one save or one load of the long-named kit
  // must then remove only the dead writer's file for that kit.
  for (auto save : {true, false}) {
    SCOPED_TRACE(save ? "save" : "load");
    for (const auto& p : {stale, live, other}) spit(p, "partial");
    if (save) {
      ASSERT_TRUE(m->saveKelvoFile(longName).ok());
    } else {
      ASSERT_TRUE(make()->parse().ok());
    }
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
  }
  // The prefix leaves room within 64 bytes for pid and tail even for the 255-byte target.
  EXPECT_LE(fsutil::temporaryPrefix(kit.string()).size() + 24, 64u);  // short whatever the target
}

TEST_F(KelvoTest, SaveAndDeleteRefusals) {
  // Off has type 0, an official kit; Mine takes the default type, which deleteKelvoInfo treats as
  // customized.
  auto m = make();
  ASSERT_TRUE(m->setKelvoInfo("Off", {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0}), 0).ok());
  ASSERT_TRUE(m->setKelvoInfo("Mine", {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0})).ok());
  EXPECT_EQ(m->saveKelvoFile(), RetType(RetCode::ERROR_BF_KELVO, "Fail to save, please call selectKelvo() first or assign kelvo name"));
  EXPECT_EQ(m->saveKelvoFile("Nope"), RetType(RetCode::ERROR_BF_KELVO, "Nope not exist in list"));
  EXPECT_EQ(m->deleteKelvoInfo("Nope"), RetType(RetCode::ERROR_BF_KELVO, "Nope not exist in list"));
  EXPECT_EQ(m->deleteKelvoInfo("Off"), RetType(RetCode::ERROR_BF_KELVO, "Off must be customized Kelvo for deletion"));

  // Names that cannot be file names inside the files directory.
  for (const std::string& bad : std::vector<std::string>{"../x", "a/b", "..", std::string("a\0b", 3)}) {
    // Each name is accepted into the table, but save and delete both refuse it and write nothing.
    ASSERT_TRUE(m->setKelvoInfo(bad, {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0})).ok());
    for (const RetType& r : {m->saveKelvoFile(bad), m->deleteKelvoInfo(bad)}) {
      EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_KELVO);
      EXPECT_NE(r.msg().find("is not a valid file name part"), std::string::npos) << r.msg();
    }
    EXPECT_TRUE(m->KelvoTable().contains(Value(bad)));
  }
  EXPECT_TRUE(dir().empty());
  // root holds only the files directory, so nothing was written outside it either.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // A directory where the kit file should be: the write fails and the directory stays.
  fs::create_directory(files / "KELVO_Mine.csv");
  {
    // The failed save says why, not just that it failed.
    RetType r = m->saveKelvoFile("Mine");
    // With a directory at the kit's path the save fails, and its message starts with "exception: "
    // and names the file.
    EXPECT_EQ(r.RetCode, RetCode::ERROR_BF_KELVO);
    EXPECT_TRUE(r.msg().starts_with("exception: ")) << r.msg();
    EXPECT_NE(r.msg().find("KELVO_Mine.csv"), std::string::npos) << r.msg();
  }
  // Delete also fails on the directory and keeps the entry.
  EXPECT_EQ(m->deleteKelvoInfo("Mine"), RetType(RetCode::ERROR_BF_KELVO, "exception"));
  EXPECT_TRUE(fs::is_directory(files / "KELVO_Mine.csv"));
  EXPECT_TRUE(m->KelvoTable().contains(Value("Mine")));  // its file is not gone
}

TEST_F(KelvoTest, DeleteRemovesEntryOnlyWhenTheFileIsGone) {
  auto m = make();
  ASSERT_TRUE(m->setKelvoInfo("Mine", {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0})).ok());
  ASSERT_TRUE(m->saveKelvoFile("Mine").ok());
  // The third argument false removes only the file and keeps the entry.
  ASSERT_TRUE(m->deleteKelvoInfo("Mine", {}, false).ok());  // file only
  EXPECT_TRUE(dir().empty());
  EXPECT_TRUE(m->KelvoTable().contains(Value("Mine")));
  // Deleting when the file is already missing succeeds and removes the entry.
  ASSERT_TRUE(m->deleteKelvoInfo("Mine").ok());  // already missing
  EXPECT_FALSE(m->KelvoTable().contains(Value("Mine")));

  // Forwarded to the application: the entry goes only when it agrees.
  ASSERT_TRUE(m->setKelvoInfo("Web", {5, 5}, {-45, 45}, {-30, 30}, Value::list({0, 0, 0, 0}), Value::list({0, 0, 0, 0})).ok());
  std::vector<Dict> calls;
  RetType answer(RetCode::ERROR, "busy");
  // Records the keyword arguments; the test sets answer before each call.
  Callable cb = [&](const Args& a) -> Value {
    calls.push_back(a.kw);
    return answer;
  };
  EXPECT_EQ(m->deleteKelvoInfo("Web", cb), answer);
  EXPECT_TRUE(m->KelvoTable().contains(Value("Web")));
  answer = RetType();
  EXPECT_TRUE(m->deleteKelvoInfo("Web", cb).ok());
  EXPECT_FALSE(m->KelvoTable().contains(Value("Web")));
  EXPECT_EQ(Value(calls.at(0)).repr(), "{'func_name': 'deleteKelvoInfo', 'kitName': 'Web', 'check': False}");
}

TEST_F(KelvoTest, SetKelvoInfo) {
  auto m = make();
  const List two{1, 2};
  const Value four = Value::list({0, 0, 0, 0});
  // The failed checks are listed in this order; STEERING_V with one value is not among them.
  EXPECT_EQ(m->setKelvoInfo("K", {1, 2, 3}, two, {1}, Value::list({1}), Value::list({1, 2, 3})),
            RetType(RetCode::ERROR_BF_KELVO, "Kelvo field checking failed: ['SPACING', 'OFFSET_TX', 'OFFSET_RX']"));
  EXPECT_EQ(m->setKelvoInfo("K", two, two, two, four, four, 2), RetType(RetCode::ERROR_BF_KELVO, "Unknown custom type: 2"));
  // Offsets that are not a list fail with "exception"; none of these three calls stored a kit.
  EXPECT_EQ(m->setKelvoInfo("K", two, two, two, Value("text"), four), RetType(RetCode::ERROR_BF_KELVO, "exception"));
  EXPECT_TRUE(m->KelvoTable().empty());

  // With a device type given no count is tested.
  ASSERT_TRUE(m->setKelvoInfo("Any", {1}, two, two, Value::list({1}), four, 1, {}, 7).ok());
  EXPECT_EQ(m->KelvoTable().at(Value("Any"))["DEV_TYPE"], Value(7));

  // A new custom kit gets the time suffix only when a callback is present.
  EXPECT_EQ(m->setKelvoInfo("Plain", two, two, two, four, four).RetData, Value("Plain"));
  Callable cb = [](const Args&) -> Value { return RetType(); };
  EXPECT_EQ(m->setKelvoInfo("Web", two, two, two, four, four, 1, cb).RetData, Value("Web" + kSuffix));

  // Updating merges; an official name already held is left alone.
  ASSERT_TRUE(m->setKelvoInfo("Off", two, two, two, four, four, 0).ok());
  // An existing official kit stays unchanged, SPACING still [1.0, 2.0]; a custom kit is updated
  // and keeps its name without a suffix.
  EXPECT_EQ(m->setKelvoInfo("Off", {9, 9}, two, two, four, four, 0).RetData, Value("Off"));
  EXPECT_EQ(m->KelvoTable().at(Value("Off"))["SPACING"], Value::list({1.0, 2.0}));
  EXPECT_EQ(m->setKelvoInfo("Plain", {3, 4}, two, two, four, four).RetData, Value("Plain"));
  EXPECT_EQ(m->KelvoTable().at(Value("Plain"))["SPACING"], Value::list({3.0, 4.0}));
}

TEST_F(KelvoTest, RenameWritesTheNewFileBeforeDeletingTheOld) {
  auto m = make();
  const List two{1, 2};
  const Value four = Value::list({0, 0, 0, 0});
  ASSERT_TRUE(m->setKelvoInfo("Mine", two, two, two, four, four).ok());
  ASSERT_TRUE(m->saveKelvoFile("Mine").ok());
  // Renaming to "Renamed" adds the time suffix; only the new file remains and the old entry goes.
  RetType r = m->setKelvoInfo("Mine", {7, 7}, two, two, four, four, 1, {}, Value(), "Renamed");
  ASSERT_TRUE(r.ok()) << r.str();
  EXPECT_EQ(r.RetData, Value("Renamed" + kSuffix));
  EXPECT_EQ(dir(), std::vector<std::string>{"KELVO_Renamed" + kSuffix + ".csv"});
  EXPECT_FALSE(m->KelvoTable().contains(Value("Mine")));

  // The new file cannot be written: the old kit and its file stay.
  ASSERT_TRUE(m->setKelvoInfo("Keep", two, two, two, four, four).ok());
  ASSERT_TRUE(m->saveKelvoFile("Keep").ok());
  // A directory at the new name's path blocks the write, so the old kit and its file stay.
  fs::create_directory(files / ("KELVO_Blocked" + kSuffix + ".csv"));
  EXPECT_EQ(m->setKelvoInfo("Keep", two, two, two, four, four, 1, {}, Value(), "Blocked").RetCode, RetCode::ERROR_BF_KELVO);
  EXPECT_TRUE(fs::exists(files / "KELVO_Keep.csv"));
  EXPECT_TRUE(m->KelvoTable().contains(Value("Keep")));

  // Official kits cannot be renamed.
  ASSERT_TRUE(m->setKelvoInfo("Off", two, two, two, four, four, 0).ok());
  // Renaming an official kit is refused with the deletion message.
  EXPECT_EQ(m->setKelvoInfo("Off", two, two, two, four, four, 1, {}, Value(), "New"),
            RetType(RetCode::ERROR_BF_KELVO, "Off must be customized Kelvo for deletion"));
  EXPECT_TRUE(m->KelvoTable().contains(Value("Off")));
}

TEST_F(KelvoTest, ParseRenamesOldFormatCustomKits) {
  // Custom kits (TYPE 1) without a time suffix are renamed at parse: the suffix is added, the kit
  // is written under the new name and the file it was read from is removed.
  std::string custom = kKit;
  custom.replace(custom.find("TYPE,0"), 6, "TYPE,1");
  kitFile("KELVO_Old.csv", "KELVO_NAME,Old\n" + custom);
  kitFile("KELVO_X.csv", "KELVO_NAME,Y\n" + custom);
  kitFile("KELVO_Y.csv", "KELVO_NAME,Official\nTYPE,0\n");
  kitFile("KELVO_Ok" + kSuffix + ".csv", "KELVO_NAME,Ok" + kSuffix + "\nTYPE,1\n");
  kitFile("KELVO_Z.csv", "KELVO_NAME,Part\nTYPE,1\n");  // too incomplete to be written again
  auto m = make();
  ASSERT_TRUE(m->parse().ok());
  // Part cannot be rewritten, so it keeps its name and file and the log says the rename failed;
  // Official keeps its name.
  EXPECT_EQ(names(*m), (std::vector<std::string>{"Ok" + kSuffix, "Old" + kSuffix, "Y" + kSuffix, "Official", "Part"}));
  // The file read for Y (KELVO_X.csv) goes; KELVO_Y.csv belongs to another kit and stays.
  EXPECT_EQ(dir(), (std::vector<std::string>{"KELVO_Ok" + kSuffix + ".csv", "KELVO_Old" + kSuffix + ".csv",
                                             "KELVO_Y.csv", "KELVO_Y" + kSuffix + ".csv", "KELVO_Z.csv"}));
  // The rewritten file uses CRLF and writes SPACING and steering values as floats.
  EXPECT_EQ(slurp(files / ("KELVO_Old" + kSuffix + ".csv")),
            "KELVO_NAME,Old" + kSuffix +
                "\r\nDEV_TYPE,5\r\nTYPE,1\r\nSPACING,5.0,5.5\r\nSTEERING_H,-45.0,45.0\r\nSTEERING_V,-30.0,30.5\r\n"
                "OFFSET_TX,1,2,3,4\r\nOFFSET_RX,-1,-2,-3,-4\r\n");
  EXPECT_EQ(slurp(files / "KELVO_Y.csv"), "KELVO_NAME,Official\nTYPE,0\n");
  EXPECT_TRUE(cap->contains("Rename file failed"));
}

TEST_F(KelvoTest, TimeSuffix) {
  auto m = make();
  struct Clock {
    int micro;
    long offset;
    const char* suffix;
  };
  // Microseconds give two digits without rounding, 999999 becomes "99", and the offset is sign,
  // hours and minutes: -12600 seconds becomes "-0330".
  for (const Clock& c : {Clock{127000, 8 * 3600, "_2024022913050912+0800"}, Clock{999999, 0, "_2024022913050999+0000"},
                         Clock{0, -(3 * 3600 + 30 * 60), "_2024022913050900-0330"}}) {
    m->setClock([c] { return fixedClock(c.micro, c.offset); });
    const std::string full = m->computeKelvoFullName("K");
    EXPECT_EQ(full, std::string("K") + c.suffix);
    // substr(2) drops "K_", leaving the suffix text the checker takes.
    EXPECT_TRUE(KelvoTableManager::checkKelvoTimeFormat(full.substr(2))) << full;
  }
  // An empty clock falls back to the real time, which must still pass the format check.
  m->setClock({});
  EXPECT_TRUE(KelvoTableManager::checkKelvoTimeFormat(m->computeKelvoFullName("K").substr(2)));

  struct Case {
    const char* text;
    bool ok;
  };
  // Accepted: a colon in the offset and any two characters in the hundredths place; rejected: no
  // offset, month 13, 29 February 2023, 30 February, hour 24, offset minutes 60, a 15-character
  // time part and a two-digit offset.
  for (const Case& c : {Case{"2024022913050912+08:00", true}, Case{"20240229130509xx-0130", true},
                        Case{"2024022913050912", false}, Case{"2024132913050912+0800", false},
                        Case{"2023022913050912+0800", false}, Case{"2024023013050912+0800", false},
                        Case{"2024022924050912+0800", false}, Case{"2024022913050912+0860", false},
                        Case{"202402291305091+0800", false}, Case{"2024022913050912+08", false}}) {
    EXPECT_EQ(KelvoTableManager::checkKelvoTimeFormat(c.text), c.ok) << c.text;
  }
}

}  // namespace
