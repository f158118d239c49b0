// Finds power detectors on serial ports: probes the ports whose USB ids are
// those of the detector's serial bridges with the identification query and
// lists each detector as "SN,port,dev_type".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "comm/dev_scanner.hpp"
#include "comm/serial_port.hpp"

namespace plvcore {

class ComPortScanner : public DevScanner {
 public:
  explicit ComPortScanner(std::shared_ptr<IPortLister> lister = defaultPortLister(),
                          SerialPortFactory makePort = defaultSerialPortFactory());

  // The mode is not used: every candidate port is probed the same way.
  RetType scan(ScanMode scanMode = ScanMode::SCAN_NORMAL) override;

  static constexpr int BAUDRATE = 115200;
  static constexpr double PROBE_TIMEOUT = 0.5;

 private:
  // Probes one port; appends a record when a detector answers.
  void probe(const PortInfo& info, RetType& ret);

  std::shared_ptr<IPortLister> lister_;
  SerialPortFactory makePort_;
  std::vector<std::string> recvQueue_;
};

}  // namespace plvcore
