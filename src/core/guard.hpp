// One way for an operation that reports failures in its result record to
// turn a thrown failure into that record: the trace is logged once, at error
// level, and the caller gets the given code and message.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "core/logging.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore {

template <class F>
RetType guarded(const Logger& log, RetCode code, const std::string& msg, F&& fn) {
  try {
    return std::forward<F>(fn)();
  } catch (const std::exception& e) {
    log.exception(msg, e);
    return RetType(code, msg);
  }
}

}  // namespace plvcore
