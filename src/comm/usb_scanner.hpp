// Finds the converter modules behind USB-to-SPI bridges: every bridge whose
// description is "Ozmo-7340" is listed as "<bridge serial>-7340,<location>,23".
#pragma once

#include <string>
#include <vector>

#include "comm/dev_scanner.hpp"
#include "comm/ft4222.hpp"

namespace plvcore {

// Logged when the bridge's vendor library is missing; the hint follows CR LF.
extern const char* const kFt4222NotFound;
extern const char* const kFt4222ScanHint;

class USBScanner : public DevScanner {
 public:
  // Every scan loads the bridge library through `loader` (empty: the vendor
  // library), so a library installed later is found by the next scan.
  explicit USBScanner(ft4222::LibraryLoader loader = {}) : loader_(std::move(loader)) {}
  RetType scan(ScanMode scanMode = ScanMode::SCAN_NORMAL) override;

 private:
  ft4222::LibraryLoader loader_;
  std::vector<std::string> recvQueue_;
};

}  // namespace plvcore
