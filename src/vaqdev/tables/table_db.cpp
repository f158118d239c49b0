/*
 * Implements remote table access. The client factory is resolved once from a shared library beside
 * this one and kept for the whole process. Each VAQTableDB holds one client and a base query dict
 * that setFreq and setKelvoName edit. query copies the base query, adds "category" and a "query"
 * array, and then either queues the payload or sends it. When payloads are queued, the next
 * applied query sends them together with its own as one "getMultiData" batch keyed "query-<i>".
 * returnDB turns every reply into a result record or a VAQTableDBError.
 */
#include "vaqdev/tables/table_db.hpp"

#include <mutex>

#include "core/dynlib.hpp"
#include "core/fs_util.hpp"
#include "core/numbers.hpp"

namespace plvcore::vaqdev {
namespace {

std::string ownDirectory() {
  // The address of a function of this library finds the library that holds it, so the path does
  // not depend on the working directory.
  auto dir = fsutil::libraryDirectory(reinterpret_cast<const void*>(&ownDirectory));
  if (!dir) throw LibraryNotFound("cannot locate the directory of the table manager library");
  return *dir;
}

using MakeFn = db::IDBQueryer* (*)(const char*);

MakeFn loadQueryerLibrary() {
  static std::mutex m;
  static MakeFn fn = nullptr;
  // The mutex lets only one caller load the library; every later call returns the cached factory.
  std::lock_guard lk(m);
  if (fn) return fn;
  // Throws DynLibError (a LibraryNotFound) naming the file and the reason.
  DynLib lib(ownDirectory() + "/libVAQDBQueryer.so");
  fn = lib.symbol<MakeFn>(kDBQueryerMakeSymbol);
  // The factory pointer kept in fn stays callable only while the library remains mapped after lib
  // goes out of scope.
  lib.release();  // the library stays loaded for the life of the process
  return fn;
}

}  // namespace

std::unique_ptr<db::IDBQueryer> loadDBQueryer(const std::string& table_name) {
  MakeFn fn = loadQueryerLibrary();
  std::unique_ptr<db::IDBQueryer> q(fn(table_name.c_str()));
  if (!q) throw LibraryNotFound("the table database client could not be made");
  return q;
}

VAQTableDB::VAQTableDB(const std::string& table_name, Value temp, const db::DBQueryerMaker& maker)
    : logger_(getLogger("TblDB")) {
  if (!temp.isDict()) throw TypeError(std::string("base query must be a dict, got ") + temp.kindName());
  try {
    // A failure here is caught below and leaves db_ empty. Construction still succeeds, and each
    // later request throws ERROR_DB_SERVER.
    db_ = maker ? maker(table_name) : loadDBQueryer(table_name);
    template_ = std::move(temp.asDict());
  } catch (const std::exception& e) {
    db_.reset();
    logger_.exception("Dynamically import DB lib failed", e);
  }
}

RetType VAQTableDB::setFreq(const Value& freq) {
  if (!db_) throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB client not available");
  template_.set("frequency", freq);
  return RetType();
}

RetType VAQTableDB::setKelvoName(const Value& name) {
  if (!db_) throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB client not available");
  template_.set("KELVO_NAME", name);
  return RetType();
}

db::DBReply VAQTableDB::send(const Json& body, const std::string& cmd) {
  if (!db_) throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB client not available");
  return db_->queryDB(body, cmd);
}

RetType VAQTableDB::returnDB(const db::DBReply& reply) {
  if (reply.status == db::DBReply::Status::TooLarge)
    throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB reply too large: " + reply.error);
  if (!reply.ok()) throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB server connection error");
  const Json& b = reply.body;
  if (!b.is_object() || !b.contains("code"))
    throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed DB reply: " + b.dump());
  // A reply nested past any real one is refused as the malformed reply it is.
  auto value = [](const Json& j) {
    try {
      return fromJson(j);
    } catch (const ValueError& e) {
      throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, std::string("Malformed DB reply: ") + e.what());
    }
  };
  if (value(b["code"]) == Value(0)) {
    Value d = b.contains("data") ? value(b["data"]) : Value();
    // A data dict with exactly one key is unwrapped to its value: a "data" of {"x": 5} returns 5.
    if (d.isDict() && d.asDict().size() == 1) return RetType::withData(d.asDict().begin()->second);
    return RetType::withData(std::move(d));
  }
  std::string msg;
  if (b.contains("message")) msg = b["message"].is_string() ? b["message"].get<std::string>() : b["message"].dump();
  throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, msg);
}

RetType VAQTableDB::getTableList(const std::string& name) {
  if (!db_) throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB client not available");
  return returnDB(send(toJson(Value(template_)), "get" + name + "List"));
}

RetType VAQTableDB::query(const Value& key, const std::string& category, bool applySetting) {
  if (!db_) throw VAQTableDBError(RetCode::ERROR_DB_SERVER, "DB client not available");
  Json payload = toJson(Value(template_));
  payload["category"] = category;
  Json q = Json::array();
  if (!key.isList()) {
    q.push_back(toJson(key));
  } else {
    // Joins the parts with dots, so ["TX", "beam_0"] gives "TX.beam_0".
    auto dotted = [](const List& parts) {
      std::string s;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) s += '.';
        s += parts[i].str();
      }
      return s;
    };
    for (const auto& el : key.asList()) {
      if (el.isList()) {
        q.push_back(dotted(el.asList()));
      } else {
        q.push_back(dotted(key.asList()));
        break;
      }
    }
  }
  payload["query"] = std::move(q);
  if (!applySetting) {
    queue_.push_back(std::move(payload));
    return RetType();
  }
  if (logger_.debugEnabled()) logger_.debug("[Query]: " + fromJson(payload).repr());
  // With nothing queued, the payload goes alone as "getData".
  if (queue_.empty()) return returnDB(send(payload, "getData"));

  queue_.push_back(std::move(payload));
  Json batch = Json::object();
  for (std::size_t i = 0; i < queue_.size(); ++i) batch["query-" + std::to_string(i)] = queue_[i];
  // A failed batch is dropped whole: its payloads must not lead the next
  // request, whose caller expects only its own answers.
  try {
    RetType r = returnDB(send(batch, "getMultiData"));
    if (!r.RetData.isDict())
      throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed DB batch reply: " + r.RetData.repr());
    const Dict& d = r.RetData.asDict();
    // Slots start as 0 and are filled by the index in each reply key. Reply keys "query-1" and
    // "query-0" land at positions 1 and 0. An index outside the reply's size is refused.
    List slots(d.size(), Value(0));
    for (const auto& [k, v] : d) {
      std::string ks = k.isText() ? k.asText() : k.str();
      auto idx = num::parseInt(num::replaceAll(ks, "query-", ""));
      if (!idx || *idx < 0 || static_cast<std::size_t>(*idx) >= slots.size())
        throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed DB batch reply key: " + ks);
      slots[static_cast<std::size_t>(*idx)] = v;
    }
    queue_.clear();
    return RetType::withData(Value(std::move(slots)));
  } catch (...) {
    queue_.clear();
    throw;
  }
}

}  // namespace plvcore::vaqdev
