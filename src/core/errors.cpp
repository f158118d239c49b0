/*
 * Gives every library Error a backtrace captured when it is constructed, and formats exceptions
 * for logs. captureFrames runs inside Error's constructor, so frames_ holds the call stack at the
 * throw site, and backtraceText renders it. OSError adds the errno number and text to its message
 * unless the message already carries that number. describeException names library errors by
 * typeName and any other exception by its demangled type.
 */
#include "plvcore/errors.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace plvcore {

namespace {
std::vector<std::string> captureFrames() {
  // At most 48 frames are taken; a deeper stack loses its outermost frames.
  void* addrs[48];
  int n = ::backtrace(addrs, 48);
  std::vector<std::string> out;
  // backtrace_symbols returns one malloc'd block, freed by the unique_ptr; if it fails, the error
  // has no frames.
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(addrs, n), &std::free);
  if (!syms) return out;
  // Skip this function and the Error constructor.
  for (int i = 2; i < n; ++i) {
    std::string line = syms.get()[i];
    // Demangle "module(mangled+off) [addr]" where possible.
    auto open = line.find('(');
    // The '+' is searched for after '(', so a '+' in the module path is not taken for the offset.
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // The name between '(' and '+' must be non-empty; a line like "lib.so(+0x40) [..]" has no
    // symbol and is kept as it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                      &std::free);
      // Example: "m(_Z3foov+0x10) [..]" becomes "m(foo()+0x10) [..]"; a name that fails to
      // demangle stays mangled.
      if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
    }
    out.push_back(std::move(line));
  }
  return out;
}
}  // namespace

Error::Error(const std::string& what) : std::runtime_error(what), frames_(captureFrames()) {}

std::string Error::backtraceText() const {
  std::string out = "Traceback (most recent call first):";
  for (const auto& f : frames_) out += "\n  " + f;
  return out;
}

namespace {
// The text of an OS error carries its number once: a text that already
// starts with "[Errno <n>]" is taken as it is.
std::string osErrorText(int err, const std::string& what) {
  // Errno 0 adds nothing, and the message is kept as given.
  if (!err) return what;
  const std::string tag = "[Errno " + std::to_string(err) + "]";
  // Example: err 2 and "cannot read 'f'" give "cannot read 'f' [Errno 2] " followed by
  // strerror(2); a message already starting with "[Errno 2]" is not tagged twice.
  if (what.rfind(tag, 0) == 0) return what;
  return what + " " + tag + " " + std::strerror(err);
}
}  // namespace

OSError::OSError(int err, const std::string& what) : Error(osErrorText(err, what)), errno_(err) {}

std::string describeException(const std::exception& e) {
  if (auto* pe = dynamic_cast<const Error*>(&e)) return std::string(pe->typeName()) + ": " + pe->what();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> dem(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                  &std::free);
  // When demangling fails, the raw type name from typeid is used.
  return std::string(status == 0 && dem ? dem.get() : typeid(e).name()) + ": " + e.what();
}

std::string describeExceptionWithTrace(const std::exception& e) {
  std::string out = describeException(e);
  // Only library Errors carry frames; other exceptions get the one-line description alone.
  if (auto* pe = dynamic_cast<const Error*>(&e)) out += "\n" + pe->backtraceText();
  return out;
}

}  // namespace plvcore
