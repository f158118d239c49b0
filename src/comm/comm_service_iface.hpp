// What the service facade needs of the communication service: its scan.
#pragma once

#include "plvcore/ret_type.hpp"

namespace plvcore {

class ICommService {
 public:
  virtual ~ICommService() = default;
  // Scans the given interfaces; RetData is always a list of scan records
  // ("SN,address,dev_type" or "SN,address,dev_type,DFU"), possibly empty,
  // also with a failure code (the records of the interfaces that worked).
  virtual RetType scanDevices(ScanMode scanMode, DevInterface interface) = 0;
};

}  // namespace plvcore
