// One scanner per interface; the communication service calls scan() each
// time the application asks for a scan of that interface.
#pragma once

#include "core/logging.hpp"
#include "plvcore/ret_type.hpp"

namespace plvcore {

class DevScanner {
 public:
  DevScanner() : _logger(getLogger("Comm")) {}
  virtual ~DevScanner() = default;
  DevScanner(const DevScanner&) = delete;
  DevScanner& operator=(const DevScanner&) = delete;

  // Trigger a scan for specific interface. RetData of a success is the list
  // of scan records found (possibly empty). Only the LAN scan uses the mode.
  virtual RetType scan(ScanMode scanMode = ScanMode::SCAN_NORMAL) = 0;

 protected:
  Logger _logger;
};

}  // namespace plvcore
