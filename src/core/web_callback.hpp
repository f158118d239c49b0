// Calling a web back end's callback. Devices in web mode hand their commands
// to it and the table managers their loads and saves; each answers with a
// result record.
#pragma once

#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"

namespace plvcore {

// What an answer that is not a record means to the caller.
enum class PlainAnswer {
  AsReplyData,  // the reply data of an OK record (a relayed device command)
  Refused,      // TypeError: the caller reads the answer's code and data
};

// Calls `cb` with `args`. A record answer is returned as it is; any other
// answer is handled as `plain` says. A failure inside the callback reaches
// the caller unchanged.
RetType callWebCallback(const Callable& cb, Args args, PlainAnswer plain = PlainAnswer::AsReplyData);

}  // namespace plvcore
