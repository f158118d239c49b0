/*
 * Talks to one remote table over HTTP(S) with libcurl. post() is the single transport step: it
 * sends a JSON body and gathers a size-bounded reply into a Post without throwing. queryDB turns
 * that Post into a DBReply status, and uploadDB turns a transport failure into an OSError. Every
 * request first runs the process-wide curl setup once. The C entry point at the end builds a
 * DBQueryer for the run-time loader.
 */
#include "db/db_queryer.hpp"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include <curl/curl.h>

#include "core/json_value.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::db {
namespace {

// call_once runs curl_global_init exactly once, even when several threads issue their first
// request together.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Holds the outcome of one request. status stays 0 unless it is read after the transfer. tooLarge
// is set either by collect or by curl's own size check.
struct Post {
  CURLcode code = CURLE_OK;
  std::string error;
  long status = 0;
  std::string body;
  bool tooLarge = false;
};

// Keeps the body up to kMaxDBReplyBytes; past that, taking less than was
// offered makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<Post*>(user);
  const std::size_t len = size * n;
  // This compares the chunk with the room left rather than summing, so nothing can overflow;
  // body.size() never exceeds the bound. Example: with 100 bytes of room and a 200-byte chunk, the
  // whole chunk is refused.
  if (len > kMaxDBReplyBytes - out->body.size()) {
    out->tooLarge = true;
    return 0;
  }
  out->body.append(data, len);
  return len;
}

// Failures are reported in the returned Post, never thrown. The easy handle and the header list
// are freed on every path after the handle is created.
Post post(const std::string& url, const std::string& body, long timeoutSeconds) {
  globalInit();
  Post out;
  CURL* h = curl_easy_init();
  if (!h) {
    out.code = CURLE_FAILED_INIT;
    out.error = "curl_easy_init failed";
    return out;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // curl keeps a pointer to the body rather than a copy, so the body must outlive
  // curl_easy_perform. The explicit size means bytes after a NUL are still sent.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  // An announced length past the bound fails with CURLE_FILESIZE_EXCEEDED before any body is read.
  // collect covers replies with no announced length.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDBReplyBytes));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // This stops curl from using signals for timeouts, which a multithreaded process cannot
  // tolerate.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  out.code = curl_easy_perform(h);
  if (out.code == CURLE_FILESIZE_EXCEEDED) out.tooLarge = true;
  // A partial body is dropped so nothing cut off is ever parsed.
  if (out.tooLarge) out.body.clear();
  if (out.code != CURLE_OK) {
    out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(out.code));
  }
  // The HTTP status is also read for a too-large reply, because a reply did arrive. After a
  // transport failure it stays 0.
  if (out.code == CURLE_OK || out.tooLarge) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

std::string DBQueryer::baseUrl() {
  // A set variable wins even when it is empty, which yields an address starting with "/".
  if (const char* env = std::getenv("MONGO_DB_API_URL")) return env;
  return kDefaultDBBaseUrl;
}

std::string DBQueryer::maskCredentials(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  // The search starts just before the authority's end, so an '@' in the path or query is never
  // taken.
  auto at = url.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return url;
  return url.substr(0, start) + "***" + url.substr(at);
}

// The address ends in "/table/", so a command is appended directly, as in ".../t/table/getData".
DBQueryer::DBQueryer(const std::string& table_name) : url_(baseUrl() + "/" + table_name + "/table/") {
  std::cout << "plvcore.db.VAQDBQueryer - URL: " << maskCredentials(url_) << std::endl;
}

// Transport and decoding problems become statuses and are not thrown. Checks run in this order:
// encoding, size, transport, parsing. A body is parsed whatever its HTTP status.
DBReply DBQueryer::queryDB(const Json& payload, const std::string& queryCmd) {
  DBReply r;
  std::string body;
  try {
    // dump throws on strings that are not valid UTF-8. The request is then never sent.
    body = payload.dump();
  } catch (const std::exception& e) {
    r.status = DBReply::Status::TransportError;
    r.error = std::string("payload cannot be encoded: ") + e.what();
    return r;
  }
  Post p = post(url_ + queryCmd, body, kDBTimeoutSeconds);
  // This is checked before the curl code because a cut-off transfer also reports a non-OK code.
  if (p.tooLarge) {
    r.status = DBReply::Status::TooLarge;
    r.httpStatus = p.status;
    r.error = "reply body larger than " + std::to_string(kMaxDBReplyBytes) + " bytes";
    return r;
  }
  if (p.code != CURLE_OK) {
    r.status = DBReply::Status::TransportError;
    r.error = p.error;
    return r;
  }
  // The status is set before parsing, so a BadBody reply still carries it.
  r.httpStatus = p.status;
  try {
    r.body = parseJson(p.body);
  } catch (const std::exception& e) {
    r.status = DBReply::Status::BadBody;
    r.error = e.what();
  }
  return r;
}

void DBQueryer::uploadDB(const Json& payload) {
  // Only a transport failure throws here; the HTTP status and the reply body are not examined.
  Post p = post(url_ + "setData", payload.dump(), kDBTimeoutSeconds);
  if (p.code != CURLE_OK) throw OSError("DB upload failed: " + p.error);
}

}  // namespace plvcore::db

// A null name is treated as an empty table name. The object is allocated with new, and the caller
// must delete it.
extern "C" plvcore::db::IDBQueryer* plvcore_db_make_queryer(const char* table_name) {
  return new plvcore::db::DBQueryer(table_name ? table_name : "");
}
