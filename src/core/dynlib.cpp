/*
 * Opens shared libraries with dlopen and turns each loader failure into a DynLibError whose reason
 * separates an absent file, an unresolved symbol and any other refusal. The constructor classifies
 * the loader's text, openFirst tries candidates in order and moves on only past MissingFile, and
 * require backs the header's symbol template by throwing MissingSymbol. A DynLib owns its handle:
 * a move takes it and nulls the source, and the destructor closes only a non-null handle, so
 * release leaves the library loaded.
 */
#include "core/dynlib.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <utility>

namespace plvcore {

const char* dynLibFailureText(DynLibFailure reason) {
  switch (reason) {
    case DynLibFailure::MissingFile: return "missing file";
    case DynLibFailure::MissingSymbol: return "missing symbol";
    case DynLibFailure::UnresolvedSymbol: return "unresolved symbol";
    case DynLibFailure::LoadFailed: return "load failed";
  }
  // Reached only for a value outside the four enumerators, such as an integer cast to the enum; it
  // gets the generic text.
  return "load failed";
}

DynLibError::DynLibError(DynLibFailure reason, std::string path, std::string detail, const std::string& message)
    : LibraryNotFound(message), reason_(reason), path_(std::move(path)), detail_(std::move(detail)) {}

// Path and detail are passed on as copies, not moved, because the message is built from them in
// the same call. Example: path "libx.so", MissingSymbol, detail "init" gives "libx.so: missing
// symbol: init"; an empty detail drops the last ": ".
DynLibError::DynLibError(DynLibFailure reason, std::string path, std::string detail)
    : DynLibError(reason, path, detail,
                  path + ": " + dynLibFailureText(reason) + (detail.empty() ? "" : ": " + detail)) {}

namespace {

// Whether a failed dlopen of `path` means the library itself is absent (as
// opposed to a library that is there but refers to a missing dependency,
// whose name then leads the loader's text).
bool isMissing(const std::string& path, const std::string& err) {
  // A path with a slash names one file, so stat decides: if the file is there, the failure is
  // something else.
  if (path.find('/') != std::string::npos) {
    struct stat st{};
    return ::stat(path.c_str(), &st) != 0;
  }
  // For a bare name, only a text that starts with "<name>:" and reports no such file counts as
  // absent.
  return err.rfind(path + ":", 0) == 0 && err.find("No such file or directory") != std::string::npos;
}

}  // namespace

DynLib::DynLib(const std::string& path) : path_(path) {
  ::dlerror();
  // dlerror was cleared just before, so the text read after a failure belongs to this dlopen.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_) return;
  // dlerror can return null; the fallback text keeps detail non-empty.
  const char* e = ::dlerror();
  std::string err = e ? e : "unknown loader error";
  // Absence is checked before the undefined-symbol text, so a missing file is never reported as
  // UnresolvedSymbol.
  if (isMissing(path, err)) throw DynLibError(DynLibFailure::MissingFile, path, err);
  if (err.find("undefined symbol") != std::string::npos)
    throw DynLibError(DynLibFailure::UnresolvedSymbol, path, err);
  throw DynLibError(DynLibFailure::LoadFailed, path, err);
}

DynLib DynLib::openFirst(const std::vector<std::string>& candidates) {
  std::string tried;
  std::string lastErr;
  for (const auto& c : candidates) {
    try {
      return DynLib(c);
    } catch (const DynLibError& e) {
      // Only a missing candidate passes to the next one; any other failure is rethrown unchanged
      // and ends the search.
      if (e.reason() != DynLibFailure::MissingFile) throw;
      tried += (tried.empty() ? "" : ", ") + c;
      lastErr = e.detail();
    }
  }
  // Example: "a.so" and "b.so" both missing gives path "a.so, b.so" with b.so's loader text; an
  // empty list gives "(no candidate)" and an empty detail.
  throw DynLibError(DynLibFailure::MissingFile, tried.empty() ? "(no candidate)" : tried, lastErr);
}

DynLib::DynLib(DynLib&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    // The handle this object already holds is closed before it takes the other's, so it is not
    // left open.
    if (handle_) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

DynLib::~DynLib() {
  if (handle_) ::dlclose(handle_);
}

void* DynLib::find(const char* name) const {
  if (!handle_) return nullptr;
  ::dlerror();
  // On a released or moved-from object find returns null without calling the loader; dlerror is
  // cleared first so a later dlerror reports only this lookup.
  return ::dlsym(handle_, name);
}

void* DynLib::require(const char* name) const {
  void* p = find(name);
  // The symbol's name becomes the error's detail.
  if (!p) throw DynLibError(DynLibFailure::MissingSymbol, path_, name);
  return p;
}

}  // namespace plvcore
