/*
 * Calls a web back end's callback and turns its answer into a RetType. Record answers pass
 * through; any other answer is either wrapped as reply data or refused with a TypeError.
 */
#include "core/web_callback.hpp"

#include <string>
#include <utility>

namespace plvcore {

RetType callWebCallback(const Callable& cb, Args args, PlainAnswer plain) {
  Value r = cb(args);
  // The record is moved out of the local answer, which is discarded right after.
  if (r.isRecord()) return std::move(r.asRecord());
  if (plain == PlainAnswer::Refused)
    throw TypeError(std::string("web callback returned ") + r.kindName() + ", not a result record");
  // A non-record answer such as a string becomes the data of an OK result.
  return RetType::withData(std::move(r));
}

}  // namespace plvcore
