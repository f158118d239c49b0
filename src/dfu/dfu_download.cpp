// Web addresses of images: reading them by the generic URI syntax, and the
// download into a private temporary file that is gone before the image is
// parsed.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "dfu/dfu_internal.hpp"
#include "plvcore/errors.hpp"

namespace plvcore::dfu {

namespace {

// Holds the pieces parseUri splits out. hasAuthority tells "//" followed by an empty authority
// apart from no "//" at all.
struct UriParts {
  std::string scheme;
  bool hasAuthority = false;
  std::string authority;
  std::string path;
};

// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":", then
// "//" authority up to the next "/", "?" or "#", then the path up to "?"
// or "#".
UriParts parseUri(std::string_view s) {
  UriParts u;
  std::size_t i = 0;
  // A scheme needs a leading letter, allowed characters and a ':'. "image.bin" has none, so i
  // stays 0. "c:/img.bin" gets scheme "c" but no authority.
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    std::size_t j = 1;
    while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '+' || s[j] == '-' || s[j] == '.'))
      ++j;
    if (j < s.size() && s[j] == ':') {
      u.scheme = std::string(s.substr(0, j));
      i = j + 1;
    }
  }
  if (s.substr(i, 2) == "//") {
    u.hasAuthority = true;
    const std::size_t end = s.find_first_of("/?#", i + 2);
    u.authority = std::string(s.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2));
    // With no later '/', '?' or '#', the authority runs to the end and the path is empty.
    i = end == std::string_view::npos ? s.size() : end;
  }
  const std::size_t pend = s.find_first_of("?#", i);
  u.path = std::string(s.substr(i, pend == std::string_view::npos ? std::string_view::npos : pend - i));
  return u;
}

std::once_flag curlOnce;

// Owns the download's directory, file and descriptor. The destructor closes the descriptor, then
// removes the file before the directory, which must be empty to be removed. It runs on every exit
// from downloadToMemory, including throws and success.
struct TempDir {
  std::string dir;
  std::string file;
  int fd = -1;
  std::size_t written = 0;
  std::size_t maxBytes = 0;
  bool tooLong = false;
  ~TempDir() {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    if (!file.empty()) std::filesystem::remove(file, ec);
    if (!dir.empty()) std::filesystem::remove(dir, ec);
  }
};

// Taking less than was offered makes curl fail the transfer, so a body past
// the bound is not read any further.
std::size_t writeToFd(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto& tmp = *static_cast<TempDir*>(userdata);
  const int fd = tmp.fd;
  std::size_t total = size * nmemb, done = 0;
  // Comparing with the room left avoids overflow, and written never exceeds maxBytes. Example:
  // with maxBytes 1000, 900 written and a 200-byte chunk, tooLong is set.
  if (total > tmp.maxBytes - tmp.written) {
    tmp.tooLong = true;
    return 0;
  }
  // written is counted before the write; if the write then fails, 0 is returned and the transfer
  // fails anyway.
  tmp.written += total;
  while (done < total) {
    const ssize_t n = ::write(fd, ptr + done, total - done);
    if (n < 0) {
      // A write cut short by a signal is retried rather than failing the download.
      if (errno == EINTR) continue;
      return 0;  // makes curl fail the transfer with a write error
    }
    done += static_cast<std::size_t>(n);
  }
  return total;
}

}  // namespace

bool isUrl(std::string_view text) {
  const UriParts u = parseUri(text);
  return !u.scheme.empty() && u.hasAuthority && !u.authority.empty();
}

std::string urlPath(std::string_view url) { return parseUri(url).path; }

// Reads the whole file in 64 KiB chunks until end of file. The fstat size only reserves space, so
// a file reporting size 0 is still read in full.
Bytes readBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(errno, "cannot read '" + path + "': " + std::strerror(errno));
  struct stat st {};
  Bytes out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      throw OSError(err, "cannot read '" + path + "': " + std::strerror(err));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Steps: make a private directory, create the file, stream the body into it within maxBytes, close
// it, then read it back. An oversize body throws ValueError; file and transfer errors throw
// OSError.
Bytes downloadToMemory(const std::string& url, std::size_t maxBytes) {
  std::call_once(curlOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  TempDir tmp;
  tmp.maxBytes = maxBytes;
  // mkdtemp replaces the X's in place and creates the directory readable only by its owner.
  std::string pattern = (std::filesystem::temp_directory_path() / "plvcore-dfu-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw OSError(errno, std::string("cannot make a temporary directory: ") + std::strerror(errno));
  tmp.dir = pattern;
  tmp.file = tmp.dir + "/image";
  // O_EXCL and O_NOFOLLOW refuse any existing file or symlink at this path. Mode 0600 keeps the
  // file private.
  tmp.fd = ::open(tmp.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (tmp.fd < 0) throw OSError(errno, std::string("cannot create the download file: ") + std::strerror(errno));

  CURL* h = curl_easy_init();
  // A throw here still removes the directory and file through TempDir.
  if (!h) throw RuntimeError("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may only lead to http or https, and at most five are followed.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 15L);
  // No time limit on the whole download (its size is bounded); only one
  // that stalls is given up.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  // A length announced past the bound is refused before the body is read.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
  // An HTTP error status fails the transfer, so an error page is never kept as an image.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeToFd);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &tmp);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode code = curl_easy_perform(h);
  // The handle is freed before either throw below, so it never leaks.
  curl_easy_cleanup(h);
  // A refusal by writeToFd shows up as a write error code, so the flag is checked before the code.
  if (tmp.tooLong || code == CURLE_FILESIZE_EXCEEDED)
    throw ValueError("download of " + url + " stopped: the body exceeds the bound of " + std::to_string(maxBytes) +
                     " bytes on an image");
  if (code != CURLE_OK)
    throw OSError("download of " + url + " failed: " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(code)));
  ::close(tmp.fd);
  // Resetting fd keeps the destructor from closing the descriptor a second time.
  tmp.fd = -1;
  // The bytes are read into memory first. The TempDir destructor then removes the file and
  // directory as this returns.
  return readBytes(tmp.file);
}

// Example: stars 3 gives "\r\n***\r\n".
std::string banner(int stars) { return "\r\n" + std::string(static_cast<std::size_t>(stars), '*') + "\r\n"; }

// The runtime's own clock and stream are used when set; otherwise the object realClock() returns
// and std::cout.
Clock& clockOf(const DfuRuntime& rt) { return rt.clock ? *rt.clock : *realClock(); }
std::ostream& outOf(const DfuRuntime& rt) { return rt.out ? *rt.out : std::cout; }

}  // namespace plvcore::dfu
