// Remote calibration table access in web mode: request payloads built from
// a base query, optional batching of several payloads into one request, and
// replies turned into result records or VAQTableDBError.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json_value.hpp"
#include "core/logging.hpp"
#include "db/db_queryer.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"

namespace plvcore::vaqdev {

// Raised when the table database cannot be reached or refuses a request;
// `ret` is the record the caller returns.
class VAQTableDBError : public Error {
 public:
  VAQTableDBError(plvcore::RetCode code, const std::string& msg) : Error(msg), ret(code, msg) {}
  const char* typeName() const noexcept override { return "VAQTableDBError"; }
  RetType ret;
};

// The client of one table from the VAQDBQueryer library, loaded (once) by
// absolute path from the directory of this library. Throws LibraryNotFound
// (a DynLibError naming the file and the reason when loading fails).
std::unique_ptr<db::IDBQueryer> loadDBQueryer(const std::string& table_name);

class VAQTableDB {
 public:
  // `temp` must be a dict (TypeError otherwise). The client comes from
  // `maker`, or from loadDBQueryer when it is empty. A client that cannot be
  // made is logged; every later request then raises ERROR_DB_SERVER.
  VAQTableDB(const std::string& table_name, Value temp, const db::DBQueryerMaker& maker = {});

  RetType setFreq(const Value& freq);
  RetType setKelvoName(const Value& name);
  // Posts the base query with "get" + name + "List".
  RetType getTableList(const std::string& name);
  // `key`: a text (one query) or a list (a list of lists gives one dotted
  // query per inner list, a list of texts one dotted query). applySetting
  // false only queues the payload.
  RetType query(const Value& key = Value(""), const std::string& category = "GENERAL", bool applySetting = true);
  void cleanQueryCache() { queue_.clear(); }

  std::size_t queued() const { return queue_.size(); }
  const Dict& baseQuery() const { return template_; }
  bool hasClient() const { return static_cast<bool>(db_); }

 private:
  RetType returnDB(const db::DBReply& reply);
  db::DBReply send(const Json& body, const std::string& cmd);

  Logger logger_;
  std::unique_ptr<db::IDBQueryer> db_;
  Dict template_;
  std::vector<Json> queue_;  // held-back payloads, "query-<i>" is position i
};

}  // namespace plvcore::vaqdev
