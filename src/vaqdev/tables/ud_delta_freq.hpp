// Delta frequency of an older up/down converter box: the margin that the
// difference of LO and IF frequencies must keep, read from "<SN>.csv" in
// the working files directory.
#pragma once

#include <cstdint>
#include <string>

#include "core/logging.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore::vaqdev {

class UDDeltaFreqTableManager {
 public:
  // Reads nothing. The serial number names a file: ValueError when it is
  // not a plain file-name part.
  explicit UDDeltaFreqTableManager(std::string sn);
  // OK when a delta frequency was read; WARNING when there is no file or no
  // delta row; ERROR when the file cannot be read or the value is no integer.
  RetType parse();
  RetType getUDDeltaFreq() const { return RetType::withData(Value(delta_freq_)); }

 private:
  Logger logger_;
  std::string sn_;
  std::string defaultDir_;
  std::int64_t delta_freq_ = 0;
};

}  // namespace plvcore::vaqdev
