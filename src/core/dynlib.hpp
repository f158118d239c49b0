// A library loaded at run time (dlopen) and closed when the object goes.
// Failures are typed: the reason, the file and the loader's own text, so a
// caller can tell "not installed" from "installed but broken".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plvcore/errors.hpp"

namespace plvcore {

enum class DynLibFailure {
  MissingFile,       // no such file (for a bare name: not on the search path)
  MissingSymbol,     // the library loaded but lacks a function we look up
  UnresolvedSymbol,  // the library needs a symbol nothing provides
  LoadFailed,        // any other refusal of the loader (bad format, a missing dependency...)
};

// "missing file", "missing symbol", "unresolved symbol", "load failed".
const char* dynLibFailureText(DynLibFailure reason);

// A library that cannot be used. It is a LibraryNotFound (and shows as one
// in logs), so callers that only ask "can we have it" need not tell the
// reasons apart; those that must, ask reason().
class DynLibError : public LibraryNotFound {
 public:
  // Text: "<path>: <reason>: <detail>".
  DynLibError(DynLibFailure reason, std::string path, std::string detail);
  // The same failure told in the caller's own words.
  DynLibError(DynLibFailure reason, std::string path, std::string detail, const std::string& message);
  DynLibFailure reason() const noexcept { return reason_; }
  // The file (or every candidate tried, joined with ", ") the failure is about.
  const std::string& path() const noexcept { return path_; }
  // The loader's own text, or the missing symbol's name.
  const std::string& detail() const noexcept { return detail_; }

 private:
  DynLibFailure reason_;
  std::string path_;
  std::string detail_;
};

class DynLib {
 public:
  // Loads the library (RTLD_NOW | RTLD_LOCAL): every symbol it needs is
  // resolved now, so a broken library fails here and not at a later call.
  // `path` with a "/" is a file; a bare name is looked up on the loader's
  // search path. Throws DynLibError.
  explicit DynLib(const std::string& path);
  // The first candidate that exists is loaded; a candidate that is missing
  // passes to the next one, any other failure ends the search. Throws
  // DynLibError (MissingFile naming every candidate when none exists).
  static DynLib openFirst(const std::vector<std::string>& candidates);

  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  ~DynLib();

  // The symbol's address, or null when the library does not define it.
  void* find(const char* name) const;
  // The symbol as a function pointer; throws DynLibError (MissingSymbol).
  template <class Fn>
  Fn symbol(const char* name) const {
    return reinterpret_cast<Fn>(require(name));
  }

  const std::string& path() const noexcept { return path_; }
  // Keeps the library loaded for the rest of the process (its code may be
  // referenced by objects that outlive this one).
  void release() noexcept { handle_ = nullptr; }

 private:
  void* require(const char* name) const;

  void* handle_ = nullptr;
  std::string path_;
};

}  // namespace plvcore
