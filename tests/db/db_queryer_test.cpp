// DBQueryer against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "db/db_queryer.hpp"
#include "plvcore/errors.hpp"

using plvcore::db::DBQueryer;
using plvcore::db::DBReply;
using plvcore::db::Json;

namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* value) {
    if (const char* old = std::getenv("MONGO_DB_API_URL")) old_ = old;
    if (value)
      ::setenv("MONGO_DB_API_URL", value, 1);
    else
      ::unsetenv("MONGO_DB_API_URL");
  }
  ~EnvGuard() {
    if (old_)
      ::setenv("MONGO_DB_API_URL", old_->c_str(), 1);
    else
      ::unsetenv("MONGO_DB_API_URL");
  }

 private:
  std::optional<std::string> old_;
};

// Loopback server answering every POST from a handler; records requests.
class Peer {
 public:
  Peer() {
    svr_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
      }
      handler(req, res);
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Peer() {
    svr_.stop();
    th_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/db"; }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  std::function<void(const httplib::Request&, httplib::Response&)> handler =
      [](const httplib::Request&, httplib::Response& res) { res.set_content(R"({"code":0,"data":1})", "application/json"); };

 private:
  httplib::Server svr_;
  std::thread th_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_, bodies_;
};

TEST(DBQueryer, PostsJsonToTableCommandAddress) {
  Peer peer;
  EnvGuard env(peer.base().c_str());
  testing::internal::CaptureStdout();
  DBQueryer q("calibration");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "plvcore.db.VAQDBQueryer - URL: " + peer.base() + "/calibration/table/\n");
  EXPECT_TRUE(peer.paths().empty());  // construction sends nothing

  Json payload{{"sn", "SN1"}, {"frequency", 28.5}, {"query", Json::array({"VER"})}};
  DBReply r = q.queryDB(payload);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, Json::parse(R"({"code":0,"data":1})"));
  q.queryDB(payload, "getMultiData");
  ASSERT_EQ(peer.paths().size(), 2u);
  EXPECT_EQ(peer.paths()[0], "/api/db/calibration/table/getData");
  EXPECT_EQ(peer.paths()[1], "/api/db/calibration/table/getMultiData");
  EXPECT_EQ(Json::parse(peer.bodies()[0]), payload);
}

TEST(DBQueryer, ReplyKinds) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    DBReply::Status want;
  };
  const std::vector<Case> cases = {
      {"error status with JSON body is a reply", 500, R"({"code":1,"message":"m"})", DBReply::Status::Ok},
      {"JSON text body is a reply, not a failure", 200, R"("text")", DBReply::Status::Ok},
      {"body that is no JSON", 200, "<html>", DBReply::Status::BadBody},
      {"JSON nested past the limit", 200, std::string(20000, '[') + std::string(20000, ']'), DBReply::Status::BadBody},
      {"number no double holds", 200, R"({"code":0,"data":1e999})", DBReply::Status::BadBody},
      {"body past the cap", 200, "[" + std::string(plvcore::db::kMaxDBReplyBytes, ' ') + "]", DBReply::Status::TooLarge},
  };
  Peer peer;
  EnvGuard env(peer.base().c_str());
  DBQueryer q("t");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.handler = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    DBReply r = q.queryDB(Json::object());
    EXPECT_EQ(r.status, c.want) << r.error;
    EXPECT_EQ(r.httpStatus, c.status);
    if (c.want == DBReply::Status::Ok) {
      EXPECT_EQ(r.body, Json::parse(c.body));
    }
  }
}

TEST(DBQueryer, EndlessBodyIsCutAtTheCap) {
  // A chunked reply that never ends: the client stops taking it at the cap,
  // long before its time-out, and keeps none of it.
  Peer peer;
  EnvGuard env(peer.base().c_str());
  peer.handler = [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(64 * 1024, ' ');
      return sink.write(chunk.data(), chunk.size());
    });
  };
  DBQueryer q("t");
  DBReply r = q.queryDB(Json::object());
  EXPECT_EQ(r.status, DBReply::Status::TooLarge);
  EXPECT_NE(r.error.find("larger than"), std::string::npos) << r.error;
  EXPECT_TRUE(r.body.is_null());
}

int closedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST(DBQueryer, TransportFailures) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/api/db";
  for (const char* base : {refused.c_str(), ""}) {
    SCOPED_TRACE(base);
    EnvGuard env(base);
    DBQueryer q("t");
    EXPECT_EQ(q.url(), std::string(base) + "/t/table/");
    DBReply r = q.queryDB(Json::object());
    EXPECT_EQ(r.status, DBReply::Status::TransportError);
    EXPECT_FALSE(r.error.empty());
    EXPECT_THROW(q.uploadDB(Json::object()), plvcore::OSError);
  }
  EnvGuard unset(nullptr);
  EXPECT_EQ(DBQueryer::baseUrl(), plvcore::db::kDefaultDBBaseUrl);
  EnvGuard file("file:///etc");
  EXPECT_EQ(DBQueryer("t").queryDB(Json::object()).status, DBReply::Status::TransportError);
}

TEST(DBQueryer, SilentServerTimesOut) {
  // Accepts connections (kernel backlog) and never answers.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  EnvGuard env(("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/db").c_str());
  DBQueryer q("t");
  auto t0 = std::chrono::steady_clock::now();
  DBReply r = q.queryDB(Json::object());
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(s);
  EXPECT_EQ(r.status, DBReply::Status::TransportError);
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(20));
}

TEST(DBQueryer, CredentialsAreMaskedWhenShown) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"http://user:secret@db.local:8080/api/db/t/table/", "http://***@db.local:8080/api/db/t/table/"},
      {"https://token@db.local/api/db/", "https://***@db.local/api/db/"},
      {"http://db.local/api/db/x@y/", "http://db.local/api/db/x@y/"},
      {"http://db.local:1/api/db/", "http://db.local:1/api/db/"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DBQueryer::maskCredentials(c.url), c.shown) << c.url;
}

}  // namespace
