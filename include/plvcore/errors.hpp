// The failures that PLVCore raises to its callers. Catch sites that tell kinds
// apart catch these types; every error carries the backtrace of its throw site.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace plvcore {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what);
  // The kind's name as messages and logs show it ("ValueError", ...).
  virtual const char* typeName() const noexcept { return "Error"; }
  // Symbolised frames of the throw site, innermost first.
  const std::vector<std::string>& backtrace() const noexcept { return frames_; }
  std::string backtraceText() const;

 private:
  std::vector<std::string> frames_;
};

#define PLVCORE_ERROR_KIND(Name, Base)                                   \
  class Name : public Base {                                             \
   public:                                                               \
    using Base::Base;                                                    \
    const char* typeName() const noexcept override { return #Name; }     \
  };

PLVCORE_ERROR_KIND(ValueError, Error)
PLVCORE_ERROR_KIND(TypeError, Error)
PLVCORE_ERROR_KIND(KeyError, Error)
PLVCORE_ERROR_KIND(IndexError, Error)
// An operation looked up by name that the object does not have.
PLVCORE_ERROR_KIND(AttributeError, Error)
PLVCORE_ERROR_KIND(SerialError, Error)
PLVCORE_ERROR_KIND(LibraryNotFound, Error)
PLVCORE_ERROR_KIND(RuntimeError, Error)

class OSError : public Error {
 public:
  OSError(int err, const std::string& what);
  explicit OSError(const std::string& what) : OSError(0, what) {}
  const char* typeName() const noexcept override { return "OSError"; }
  int errnum() const noexcept { return errno_; }

 private:
  int errno_;
};
PLVCORE_ERROR_KIND(TimeoutError, OSError)
PLVCORE_ERROR_KIND(PermissionError, OSError)

#undef PLVCORE_ERROR_KIND

// "Kind: text" for any exception, as log lines and messages use it.
std::string describeException(const std::exception& e);
// Kind, text and backtrace (when the exception carries one), for error logs.
std::string describeExceptionWithTrace(const std::exception& e);

}  // namespace plvcore
