// Client of one table of the remote table database: JSON requests posted
// over HTTP(S), JSON replies decoded. The calibration tables load this
// library at run time (web mode only) through the C entry point below, so
// the interface is header-only and the library is never linked directly.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db_queryer_maker.hpp"

namespace plvcore::db {

using Json = nlohmann::ordered_json;

// One reply: either the decoded body (whatever the HTTP status) or why no
// body could be had. A body that is a JSON text is a body, not a failure.
struct DBReply {
  enum class Status { Ok, TransportError, BadBody, TooLarge };
  Status status = Status::Ok;
  std::string error;     // failure text (TransportError / BadBody / TooLarge)
  long httpStatus = 0;   // 0 when no reply arrived
  Json body;             // the decoded body (Status::Ok)
  bool ok() const { return status == Status::Ok; }
};

class IDBQueryer {
 public:
  virtual ~IDBQueryer() = default;
  virtual DBReply queryDB(const Json& payload, const std::string& queryCmd = "getData") = 0;
  // Posts to "setData"; throws plvcore::OSError when the request fails.
  virtual void uploadDB(const Json& payload) = 0;
  virtual const std::string& url() const = 0;
};

// The built-in base address when MONGO_DB_API_URL is not set.
inline constexpr const char* kDefaultDBBaseUrl = "http://localhost:5000/api/db";
// Largest reply body kept; a longer one is cut off and is Status::TooLarge.
// Real replies are a few KiB; the bound keeps a broken or hostile server from
// filling memory.
inline constexpr std::size_t kMaxDBReplyBytes = std::size_t{8} << 20;
// Seconds a request may take.
inline constexpr long kDBTimeoutSeconds = 10;

// HTTP(S) client over libcurl. Peer certificates are verified; only http
// and https are accepted as schemes.
class DBQueryer : public IDBQueryer {
 public:
  // Address: base + "/" + table_name + "/table/". Prints the module name and
  // the address (credentials masked) on standard output; sends nothing.
  explicit DBQueryer(const std::string& table_name);
  DBReply queryDB(const Json& payload, const std::string& queryCmd = "getData") override;
  void uploadDB(const Json& payload) override;
  const std::string& url() const override { return url_; }

  // Base address from MONGO_DB_API_URL (set, even empty) or the default.
  static std::string baseUrl();
  // The address with any user and password part replaced by "***".
  static std::string maskCredentials(const std::string& url);

 private:
  std::string url_;
};

}  // namespace plvcore::db

// Entry point looked up by the run-time loader; the caller owns the object.
inline constexpr const char* kDBQueryerMakeSymbol = "plvcore_db_make_queryer";
extern "C" plvcore::db::IDBQueryer* plvcore_db_make_queryer(const char* table_name);
