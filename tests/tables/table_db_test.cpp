// The table database adapter and the web-mode look-ups, against a fake
// client that records every request and answers from a script.
#include <gtest/gtest.h>

#include <deque>

#include "support/cali_fixture.hpp"
#include "vaqdev/tables/cali_table_manager.hpp"
#include "vaqdev/tables/table_db.hpp"

using namespace plvcore;
using namespace plvcore::vaqdev;
using db::Json;

namespace {

struct Request {
  Json body;
  std::string cmd;
};

// Shared between the test and the client the adapter owns.
struct Script {
  std::vector<Request> sent;
  std::deque<db::DBReply> replies;
  std::function<db::DBReply(const Request&)> answer;  // used when replies is empty
  std::vector<std::string> tables;                    // table of each client made
};

class FakeQueryer : public db::IDBQueryer {
 public:
  explicit FakeQueryer(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  db::DBReply queryDB(const Json& payload, const std::string& cmd) override {
    s_->sent.push_back({payload, cmd});
    if (!s_->replies.empty()) {
      auto r = s_->replies.front();
      s_->replies.pop_front();
      return r;
    }
    if (s_->answer) return s_->answer(s_->sent.back());
    return ok(Json::object());
  }
  void uploadDB(const Json&) override {}
  const std::string& url() const override { return url_; }

  static db::DBReply ok(Json data) {
    db::DBReply r;
    r.httpStatus = 200;
    r.body = Json{{"code", 0}, {"data", std::move(data)}};
    return r;
  }
  static db::DBReply refused(const std::string& msg) {
    db::DBReply r;
    r.httpStatus = 400;
    r.body = Json{{"code", 1}, {"message", msg}};
    return r;
  }
  static db::DBReply down() {
    db::DBReply r;
    r.status = db::DBReply::Status::TransportError;
    r.error = "Connection refused";
    return r;
  }

 private:
  std::shared_ptr<Script> s_;
  std::string url_ = "fake://";
};

class TableDB : public ::testing::Test {
 protected:
  void SetUp() override {
    script = std::make_shared<Script>();
    maker = [s = script](const std::string& table) {
      s->tables.push_back(table);
      return std::make_unique<FakeQueryer>(s);
    };
  }
  // Builds an adapter for the "calibration" table with base fields sn and frequency. As
  // PayloadShapes shows, these fields lead every payload, ahead of category and query.
  VAQTableDB adapter() { return VAQTableDB("calibration", Value(Dict{{"sn", "SN1"}, {"frequency", 28}}), maker); }
  std::shared_ptr<Script> script;
  db::DBQueryerMaker maker;
};

// A list of names is joined with dots into one entry, so ("DR","TX") becomes "DR.TX". A lone
// string becomes a one-element array, and a list of lists gives one dotted entry each. Category
// defaults to "GENERAL".
TEST_F(TableDB, PayloadShapes) {
  auto a = adapter();
  a.query(Value::list({"DR", "TX"}));
  a.query(Value("VER"));
  a.query(Value::list({Value::list({"TX", "COMDR"}), Value::list({"TX", "ELEDR"})}), "BOARD_1");
  ASSERT_EQ(script->sent.size(), 3u);
  EXPECT_EQ(script->sent[0].body.dump(),
            R"({"sn":"SN1","frequency":28,"category":"GENERAL","query":["DR.TX"]})");
  EXPECT_EQ(script->sent[0].cmd, "getData");
  EXPECT_EQ(script->sent[1].body["query"], Json::array({"VER"}));
  EXPECT_EQ(script->sent[2].body["query"], Json::array({"TX.COMDR", "TX.ELEDR"}));
  EXPECT_EQ(script->sent[2].body["category"], "BOARD_1");

  // After setFreq(28.5), getTableList sends only the base fields, now carrying 28.5, under the
  // command "getFreqList".
  a.setFreq(28.5);
  a.getTableList("Freq");
  EXPECT_EQ(script->sent.back().body.dump(), R"({"sn":"SN1","frequency":28.5})");
  EXPECT_EQ(script->sent.back().cmd, "getFreqList");
}

// A sent payload is logged in the value text form; queued ones are not logged.
TEST_F(TableDB, SentQueriesAreLoggedAsValues) {
  // VER goes out alone and is logged. "x" is only queued. The third call sends the batch, and only
  // its own entry is logged, carrying the frequency set just before it. That makes two "[Query]: "
  // lines in all.
  plvcore::testing::LogCapture logs;
  auto a = adapter();
  a.query(Value("VER"));
  a.query(Value("x"), "BOARD_1", false);
  a.setFreq(28.5);
  a.query(Value::list({"DR", "TX"}), "BOARD_2", true);
  EXPECT_EQ(logs.count("debug|TblDB|[Query]: {'sn': 'SN1', 'frequency': 28, 'category': 'GENERAL', 'query': ['VER']}"),
            1u);
  EXPECT_EQ(logs.count("[Query]: {'sn': 'SN1', 'frequency': 28.5, 'category': 'BOARD_2', 'query': ['DR.TX']}"), 1u);
  EXPECT_EQ(logs.count("[Query]: "), 2u);
}

// Calls with the flag false send nothing. The next call with the flag true sends every held entry
// in one getMultiData, in slots query-0, query-1 and query-2 in call order.
TEST_F(TableDB, BatchSlotsFollowTheReplyKeys) {
  auto a = adapter();
  EXPECT_TRUE(a.query(Value("a"), "BOARD_1", false).ok());
  EXPECT_TRUE(a.query(Value("b"), "BOARD_2", false).ok());
  EXPECT_TRUE(script->sent.empty());
  script->replies.push_back(FakeQueryer::ok(Json{{"query-1", "B"}, {"query-0", "A"}, {"query-2", "C"}}));
  RetType r = a.query(Value("c"), "BOARD_3", true);
  ASSERT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(script->sent[0].cmd, "getMultiData");
  EXPECT_EQ(script->sent[0].body["query-0"]["category"], "BOARD_1");
  EXPECT_EQ(script->sent[0].body["query-2"]["query"], Json::array({"c"}));
  // The reply lists query-1 first, yet the result is A, B, C, so results are ordered by slot key,
  // not by the reply's key order.
  EXPECT_EQ(r.RetData, Value::list({"A", "B", "C"}));
  EXPECT_EQ(a.queued(), 0u);
}

// On success the data is unwrapped only when it is an object with a single key. On failure a
// VAQTableDBError is thrown and its RetData is none.
TEST_F(TableDB, ReplyUnwrappingAndErrors) {
  struct Case {
    const char* name;
    db::DBReply reply;
    // Set only for cases that must succeed; nullopt means the query has to throw.
    std::optional<Value> data;
    RetCode code;
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"one key unwrapped", FakeQueryer::ok(Json{{"TX.COMDR", 5}}), Value(5), RetCode::OK, ""},
      {"two keys kept", FakeQueryer::ok(Json{{"TX.COMDR", 5}, {"TX.ELEDR", 6.0}}),
       Value(Dict{{"TX.COMDR", 5}, {"TX.ELEDR", 6.0}}), RetCode::OK, ""},
      {"list kept", FakeQueryer::ok(Json::array({1, 2})), Value::list({1, 2}), RetCode::OK, ""},
      {"refusal", FakeQueryer::refused("no such table"), std::nullopt, RetCode::ERROR_DB_FEEDBACK, "no such table"},
      {"transport failure", FakeQueryer::down(), std::nullopt, RetCode::ERROR_DB_SERVER,
       "DB server connection error"},
      {"body without code",
       [] {
         db::DBReply r;
         r.body = "oops";
         return r;
       }(),
       std::nullopt, RetCode::ERROR_DB_FEEDBACK, nullptr},
      {"reply past the size cap",
       [] {
         db::DBReply r;
         r.status = db::DBReply::Status::TooLarge;
         r.error = "reply body larger than 8388608 bytes";
         return r;
       }(),
       std::nullopt, RetCode::ERROR_DB_SERVER, "DB reply too large: reply body larger than 8388608 bytes"},
      {"data nested past the limit",
       [] {
         // A number wrapped in 100 arrays; the adapter refuses data nested this deep as a feedback
         // error.
         Json deep = 1;
         for (int i = 0; i < 100; ++i) deep = Json::array({std::move(deep)});
         return FakeQueryer::ok(std::move(deep));
       }(),
       std::nullopt, RetCode::ERROR_DB_FEEDBACK, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is shared across iterations, so each case pushes exactly one reply and its single
    // query consumes it.
    auto a = adapter();
    script->replies.push_back(c.reply);
    if (c.data) {
      RetType r = a.query(Value("x"));
      EXPECT_EQ(r.RetData, *c.data);
      continue;
    }
    try {
      a.query(Value("x"));
      ADD_FAILURE() << "no error";
    } catch (const VAQTableDBError& e) {
      EXPECT_EQ(e.ret.RetCode, c.code);
      if (c.msg) {
        EXPECT_EQ(e.ret.msg(), c.msg);
      }
      EXPECT_TRUE(e.ret.RetData.isNone());
    }
  }
}

// A batch that fails still clears the queue. The next request is then not merged with stale
// entries.
TEST_F(TableDB, FailedBatchEmptiesTheQueue) {
  auto a = adapter();
  a.query(Value("a"), "BOARD_1", false);
  script->replies.push_back(FakeQueryer::down());
  // Called without the flag, this request sends the queued "a" along with it, so the batch fails
  // as a whole.
  EXPECT_THROW(a.query(Value("b"), "BOARD_2"), VAQTableDBError);
  EXPECT_EQ(a.queued(), 0u);
  // The next lone request goes out alone.
  a.query(Value("c"));
  EXPECT_EQ(script->sent.back().cmd, "getData");
}

// When the maker throws LibraryNotFound, the constructor logs the failure and keeps an adapter
// with no client. Each query on it then throws ERROR_DB_SERVER.
TEST_F(TableDB, MissingClientIsLoggedAndEveryRequestFails) {
  plvcore::testing::LogCapture logs;
  VAQTableDB a("calibration", Value(Dict{{"sn", "S"}}),
               [](const std::string&) -> std::unique_ptr<db::IDBQueryer> { throw LibraryNotFound("gone"); });
  EXPECT_FALSE(a.hasClient());
  EXPECT_TRUE(logs.contains("Dynamically import DB lib failed"));
  try {
    a.query(Value("VER"));
    ADD_FAILURE();
  } catch (const VAQTableDBError& e) {
    EXPECT_EQ(e.ret.RetCode, RetCode::ERROR_DB_SERVER);
  }
  // A none base value is rejected at construction with TypeError, even when no maker is given.
  EXPECT_THROW(VAQTableDB("calibration", Value()), TypeError);
}

// Uses the real loader, so the client library must be present at run time.
TEST_F(TableDB, RealLoaderFindsTheClientNextToTheLibrary) {
  auto q = loadDBQueryer("calibration");
  ASSERT_TRUE(q);
  EXPECT_TRUE(q->url().ends_with("/calibration/table/"));
  // Without a maker the adapter loads the same client itself.
  EXPECT_TRUE(VAQTableDB("calibration", Value(Dict{{"sn", "S"}})).hasClient());
}

// ---- web-mode look-ups through the manager ----

class WebCali : public TableDB {
 protected:
  // The board count is returned as the first element of the callback's tuple. The given maker
  // supplies the fake client.
  CalibrationTableManager make(int boards) {
    return CalibrationTableManager("SN1", 28, [=] { return std::make_tuple(boards, 1, 4); }, false,
                                   std::string("client"), true, maker);
  }
};

// Building the manager opens one client, for "calibration". checkCaliTableLocation answers true
// without any request. getFrequencyList asks again on every call, so two calls make two requests.
TEST_F(WebCali, ModeOperationsAskTheDatabase) {
  auto m = make(1);
  EXPECT_EQ(script->tables, std::vector<std::string>{"calibration"});  // the manager's client is the given one
  EXPECT_TRUE(m.checkCaliTableLocation().RetData.asBool());
  EXPECT_TRUE(script->sent.empty());
  script->answer = [](const Request&) { return FakeQueryer::ok(Json::array({27.5, 28.0})); };
  EXPECT_EQ(m.getFrequencyList().RetData, Value::list({27.5, 28.0}));
  EXPECT_EQ(m.getFrequencyList().RetData, Value::list({27.5, 28.0}));
  EXPECT_EQ(script->sent.size(), 2u);
  // parse(28.5) changes the frequency sent in later payloads.
  EXPECT_EQ(m.parse(28.5).RetCode, RetCode::OK);
  m.getFrequencyList();
  EXPECT_EQ(script->sent.back().body["frequency"], 28.5);
  // Transport failures come back as ERROR_DB_SERVER records, not as exceptions.
  script->answer = [](const Request&) { return FakeQueryer::down(); };
  EXPECT_EQ(m.getFrequencyList().RetCode, RetCode::ERROR_DB_SERVER);
  EXPECT_EQ(m.queryCaliTableVer().RetCode, RetCode::ERROR_DB_SERVER);
  EXPECT_EQ(m.getDR(0).RetCode, RetCode::ERROR_DB_SERVER);
}

TEST_F(WebCali, RangeCacheAsksOncePerBoardAndMode) {
  auto m = make(2);
  // The mode key is the first two letters of the first query entry. Board 2's COM_1 step range is
  // 2.0 to -1, and the other board's is 2.0 to -10.
  script->answer = [](const Request& r) {
    std::string b = r.body["category"];
    std::string mode = r.body["query"][0].get<std::string>().substr(0, 2);
    return FakeQueryer::ok(Json{{mode + ".COMDR", Json::array({-9.5, -2.0})},
                                {mode + ".ELEDR", Json::array({7.5})},
                                {mode + ".COMSTEPDR", Json{{"COM_1", Json::array({"2.0", b == "BOARD_2" ? "-1" : "-10"})}}}});
  };
  EXPECT_EQ(m.getELEDR().RetData, Value::list({Value::list({7.5, 7.5}), Value::list({7.5, 7.5})}));
  // Two boards and two modes make four requests.
  EXPECT_EQ(script->sent.size(), 4u);
  EXPECT_EQ(m._getBoardCOMDR(1, 0), Value::list({-9.5, -2.0}));
  // -3 lies inside board 1's range of -10 to 2 but outside board 2's range of -1 to 2. The search
  // finds COM_1 on board 1 only, and these look-ups are answered from the cache.
  EXPECT_EQ(m._searchComStepDR(1, "RX", -3, 1), (std::vector<std::string>{"COM_1"}));
  EXPECT_TRUE(m._searchComStepDR(2, "RX", -3, 1).empty());
  EXPECT_EQ(script->sent.size(), 4u);
}

TEST_F(WebCali, OffsetsOneBatchPerModeAndKeyedByRequest) {
  auto m = make(4);
  script->answer = [](const Request& r) {
    // CHANNEL_1 is the board number taken from the category: substr(6) of "BOARD_4" is "4". This
    // shows which board filled each slot.
    auto one = [](const Json& p) {
      std::string q = p["query"][0];
      std::string b = p["category"];
      return Json{{q, Json{{"CHANNEL_1", std::stoi(b.substr(6))}, {"CHANNEL_2", 0}}}};
    };
    if (r.cmd == "getData") return FakeQueryer::ok(one(r.body));
    Json data = Json::object();
    for (auto& [k, p] : r.body.items()) data[k] = one(p);
    return FakeQueryer::ok(data);
  };
  Value off = m._getBoardsOffset({1, 2, 3, 4}, "RX", 1);
  EXPECT_EQ(script->sent.size(), 2u);
  // All four boards go in one getMultiData, one slot each.
  EXPECT_EQ(script->sent[1].cmd, "getMultiData");
  EXPECT_EQ(script->sent[1].body["query-3"]["query"], Json::array({"RX.OFFSET_CHIP_1"}));
  EXPECT_EQ(off, Value::list({Value::list({1, 0}), Value::list({2, 0}), Value::list({3, 0}), Value::list({4, 0})}));
  // Same request: cache. Other boards: asked again, not answered with the first boards.
  m._getBoardsOffset({1, 2, 3, 4}, "TX", 1);
  EXPECT_EQ(script->sent.size(), 2u);
  // A different board set is asked again: two more requests, the last a lone getData for board 3.
  EXPECT_EQ(m._getBoardsOffset({3}, "TX", 1), Value::list({Value::list({3, 0})}));
  EXPECT_EQ(script->sent.size(), 4u);
  EXPECT_EQ(script->sent[3].cmd, "getData");
}

// A transport failure here is returned as a record value, not thrown. The queue is emptied and the
// failure is not cached, so the next call asks again and succeeds.
TEST_F(WebCali, OffsetFailureReturnsRecordAndBuildsAgainLater) {
  auto m = make(2);
  script->replies.push_back(FakeQueryer::down());
  Value r = m._getBoardsOffset({1, 2}, "TX", 1);
  ASSERT_TRUE(r.isRecord());
  EXPECT_EQ(r.asRecord().RetCode, RetCode::ERROR_DB_SERVER);
  EXPECT_EQ(m.tableDB()->queued(), 0u);
  script->answer = [](const Request& req) {
    Json data = Json::object();
    for (auto& [k, p] : req.body.items()) data[k] = Json{{p["query"][0], Json{{"CHANNEL_1", 5}}}};
    return FakeQueryer::ok(data);
  };
  EXPECT_EQ(m._getBoardsOffset({1, 2}, "TX", 1), Value::list({Value::list({5}), Value::list({5})}));
}

TEST_F(WebCali, ComDataOneRequestThenCache) {
  auto m = make(3);
  script->answer = [](const Request& req) {
    Json data = Json::object();
    for (auto& [slot, p] : req.body.items()) {
      Json board = Json::object();
      for (auto& q : p["query"]) board[q.get<std::string>()] = Json::array({1, 2, 0.5, 0.25});
      data[slot] = board;
    }
    return FakeQueryer::ok(data);
  };
  // Three boards, channels 1 and 2, and per-board gains, phases and COM names.
  List chans{1, 2};
  List gains(3, Value::list({-3.55, 2}));
  List phases(3, Value::list({90, 0}));
  List coms(3, Value::list({"COM_1", "COM_2"}));
  // Each board's entries run through its coms and, within each com, through the channels. That
  // gives 2 × 2 = 4 query keys per board, all sent in one getMultiData.
  List r = m._getComData("TX", 3, 1, chans, gains, phases, coms);
  ASSERT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(script->sent[0].cmd, "getMultiData");
  // Key form is mode.DATA_CHIP_n.com.channel_gain_phase. Gain -3.55 appears as -35 and gain 2 as
  // 20.
  EXPECT_EQ(script->sent[0].body["query-0"]["query"][0], "TX.DATA_CHIP_1.COM_1.1_-35_90");
  EXPECT_EQ(script->sent[0].body["query-2"]["query"][3], "TX.DATA_CHIP_1.COM_2.2_20_0");
  ASSERT_EQ(r.size(), 3u);
  // Each com maps to one entry per channel, so COM_2 on the third board has two.
  EXPECT_EQ(r[2]["COM_2"].size(), 2u);
  // Repeating the same call is served from the cache; the request count stays at one.
  EXPECT_EQ(m._getComData("TX", 3, 1, chans, gains, phases, coms), r);
  EXPECT_EQ(script->sent.size(), 1u);
  EXPECT_EQ(m.tableDB()->queued(), 0u);
}

TEST_F(WebCali, ComDataSingleBoardAndSingleKey) {
  auto m = make(1);
  // A single board sends a plain getData with its own category. The one-key reply is unwrapped,
  // yet the result still lists it per com.
  script->replies.push_back(FakeQueryer::ok(Json{{"TX.DATA_CHIP_1.COM_1.1_0_0", Json::array({1, 2, 0.5, 0.25})}}));
  List r = m._getComData("TX", 1, 1, List{1}, List{Value::list({0})}, List{Value::list({0})},
                         List{Value::list({"COM_1"})});
  EXPECT_EQ(script->sent.at(0).cmd, "getData");
  EXPECT_EQ(script->sent.at(0).body["category"], "BOARD_1");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["COM_1"], Value::list({Value::list({1, 2, 0.5, 0.25})}));
}

TEST_F(WebCali, ComDataFailureRaisesAndLeavesNoQueue) {
  auto m = make(2);
  script->replies.push_back(FakeQueryer::refused("busy"));
  List g(2, Value::list({0}));
  try {
    // A refused reply throws ERROR_DB_FEEDBACK, and the queue is left empty.
    m._getComData("TX", 2, 1, List{1}, g, g, List(2, Value::list({"COM_1"})));
    ADD_FAILURE();
  } catch (const VAQTableDBError& e) {
    EXPECT_EQ(e.ret.RetCode, RetCode::ERROR_DB_FEEDBACK);
  }
  EXPECT_EQ(m.tableDB()->queued(), 0u);
  // Zero boards returns an empty list without sending anything.
  EXPECT_TRUE(m._getComData("TX", 0, 1, List{}, List{}, List{}, List{}).empty());
  EXPECT_EQ(script->sent.size(), 1u);
}

}  // namespace
