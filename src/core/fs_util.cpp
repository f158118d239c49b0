/*
 * File helpers built on POSIX calls and std::filesystem. atomicWrite writes a temporary beside the
 * target, syncs it, renames it over the target and syncs the directory. Temporaries are named
 * prefix + process id + random number + ".tmp", so removeStaleTemporaries can find those whose
 * writing process no longer exists and delete them; atomicWrite calls it before each write. The
 * name checks, lexical containment test, one-directory wildcard listing and module directory
 * lookup stand apart from the write path.
 */
#include "core/fs_util.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "plvcore/errors.hpp"

namespace fs = std::filesystem;

namespace plvcore::fsutil {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(errno, "cannot read '" + path + "'");
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only a hard read error (badbit) throws; an empty file yields an empty string.
  if (in.bad()) throw OSError(errno, "cannot read '" + path + "'");
  return ss.str();
}

namespace {

// A bare name such as "f.json" gives ".", so the temporary still lands in the target's directory.
fs::path dirOf(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// "." + 16 hex digits of the FNV-1a hash of the target's file name + ".".
std::string prefixOf(const fs::path& target) {
  // Only the file name is hashed, so the prefix does not depend on how the directory is spelled.
  // The prefix is always 18 characters, which fits buf with its terminating NUL.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : target.filename().string()) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, ".%016llx.", static_cast<unsigned long long>(h));
  return buf;
}
constexpr std::string_view kTemporarySuffix = ".tmp";

void syncDirectory(const fs::path& dir, const std::string& path) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw OSError(errno, "cannot sync the directory of '" + path + "'");
  int rc;
  // fsync interrupted by a signal is retried.
  do {
    rc = ::fsync(dfd);
  } while (rc != 0 && errno == EINTR);
  // errno is saved because close may overwrite it.
  int e = errno;
  ::close(dfd);
  // Some file systems cannot sync a directory; there is nothing more to do.
  if (rc != 0 && e != EINVAL && e != ENOTSUP) throw OSError(e, "cannot sync the directory of '" + path + "'");
}

}  // namespace

std::string temporaryPrefix(const std::string& path) { return prefixOf(fs::path(path)); }

void removeStaleTemporaries(const std::string& path) {
  const fs::path target(path);
  const std::string prefix = prefixOf(target);
  std::error_code ec;
  // A missing or unreadable directory leaves nothing to clean; the function returns quietly.
  fs::directory_iterator it(dirOf(target), ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // Both the target's prefix and the ".tmp" suffix must match, so other files in the directory
    // are never touched.
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) continue;
    // prefix, then "<pid>.<random>.tmp"
    const char* p = name.c_str() + prefix.size();
    char* end = nullptr;
    // errno is reset so that an out-of-range number can be detected after strtol.
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    // Example: prefix + "4321.987.tmp" yields pid 4321 with end at '.'; a name with no digits or
    // with a pid of 0 or less is skipped.
    if (errno != 0 || end == p || *end != '.' || pid <= 0) continue;
    // A writer of this process may be writing it now; a live process too.
    if (pid == self || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // kill(pid, 0) failing with ESRCH is the only proof the writer is gone; a failed removal is
    // ignored.
    std::error_code ec2;
    fs::remove(e.path(), ec2);
  }
}

void atomicWrite(const std::string& path, std::string_view content) {
  fs::path target(path);
  fs::path dir = dirOf(target);
  removeStaleTemporaries(path);
  std::random_device rd;
  // The path looks like "<dir>/.<16 hex>.<pid>.<random>.tmp", so the name is short however long
  // the target's name is.
  std::string tmp = (dir / (prefixOf(target) + std::to_string(::getpid()) + "." + std::to_string(rd()) +
                            std::string(kTemporarySuffix)))
                        .string();
  // O_EXCL makes open fail instead of reusing a file that already has this name; the 0644 mode is
  // reduced by the umask.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw OSError(errno, "cannot write '" + path + "'");
  const char* p = content.data();
  std::size_t left = content.size();
  // write may accept only part of the buffer, so the loop advances by what was written; EINTR
  // retries the same part.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw OSError(e, "cannot write '" + path + "'");
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // The data is flushed before the rename, so the new name never points at unsynced content. A
  // close error counts only when fsync succeeded, so the first error's errno is the one reported.
  int rc = ::fsync(fd);
  int e = rc != 0 ? errno : 0;
  if (::close(fd) != 0 && rc == 0) {
    rc = -1;
    e = errno;
  }
  if (rc != 0) {
    ::unlink(tmp.c_str());
    throw OSError(e, "cannot write '" + path + "'");
  }
  // The rename replaces the target in one step. On failure the temporary is removed and the old
  // file stays as it was.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    e = errno;
    ::unlink(tmp.c_str());
    throw OSError(e, "cannot replace '" + path + "'");
  }
  // The directory sync makes the rename itself durable; if it throws, the new content is already
  // in place.
  syncDirectory(dir, path);
}

bool isPlainFileNamePart(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  // Any "..", even inside a name such as "a..b", is refused.
  if (s.find("..") != std::string_view::npos) return false;
  // Both slash kinds, every control character below 0x20 (NUL included) and DEL are refused.
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

void requirePlainFileNamePart(std::string_view s, std::string_view what) {
  if (!isPlainFileNamePart(s))
    throw ValueError(std::string(what) + " '" + std::string(s) + "' is not a valid file name part");
}

bool isInside(const std::string& dir, const std::string& path) {
  // Containment is purely lexical: symlinks are not resolved and the file need not exist.
  fs::path base = fs::path(dir).lexically_normal();
  fs::path p = fs::path(path);
  if (p.is_relative()) p = fs::path(dir) / p;
  p = p.lexically_normal();
  auto rel = p.lexically_relative(base);
  // The check works on the normalized path relative to dir. An empty result means the paths share
  // no common base; "." means path is dir itself, and neither counts as inside. Example: dir
  // "/data", path "x/../../etc" becomes "/etc", relative "../etc", so false; "sub/f" gives
  // "sub/f", so true.
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != ".." && first != ".";
}

bool wildcardMatch(std::string_view pattern, std::string_view name) {
  // Iterative '*' matching with backtracking to the last star.
  std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end of the pattern match the empty rest.
  return p == pattern.size();
}

std::vector<std::string> matchFiles(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code ec2;
    // Directories and entries whose status cannot be read are skipped.
    if (!e.is_regular_file(ec2)) continue;
    std::string name = e.path().filename().string();
    if (wildcardMatch(pattern, name)) out.push_back(std::move(name));
  }
  // Directory order is unspecified, so the result is sorted to be stable.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> libraryDirectory(const void* symbol) {
  Dl_info info{};
  // dladdr returns 0 when the address lies in no loaded module.
  if (!dladdr(symbol, &info) || !info.dli_fname) return std::nullopt;
  std::string p = info.dli_fname;
  auto slash = p.rfind('/');
  // A module name without a slash gives no directory rather than ".".
  if (slash == std::string::npos) return std::nullopt;
  return p.substr(0, slash);
}

}  // namespace plvcore::fsutil
