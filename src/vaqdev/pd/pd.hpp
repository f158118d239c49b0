// The power detector: an RF power meter on a serial port that takes one
// JSON frame per command and answers with one JSON line. It reads voltage
// and power at a frequency, takes calibration values, and, when a reading
// finds its serial link gone, reopens the port with a reboot, starts the
// detector again and gives it back every calibration value it was sent.
#pragma once

#include <cstdint>
#include <string>

#include "vaqdev/device.hpp"

namespace plvcore::vaqdev {

class PD : public Device {
 public:
  PLVCORE_OPS()

  void construct(const DeviceArgs& a) override;

  // Starts the detector (command 0).
  RetType _instanceInit() override;

  // Voltage in mV at `freq` GHz (an integer or a real).
  RetType getVoltageValue(const Value& freq);
  // Power in dBm at `freq` GHz.
  RetType getPowerValue(const Value& freq);
  // Sends calibration values {"20GHz": {"lowPower": ..., ...}, ...} in one
  // frame; they are kept and sent again after every recovery.
  RetType setCaliConfig(const Dict& config);
  // Reopens the port with a reboot, starts the detector and recalibrates it.
  RetType _reboot();

  static constexpr const char* kModuleName = "DevPowerSense";

 protected:
  void _initDevCmd() override;

 private:
  std::string genCmd(std::int64_t cmdId, const Value& data = Value(""));
  RetType getPDValue(int cmd_id, const Value& freq);
  RetType recoverInitAndCali();
  RetType reCaliConfig();
  // True when commands go over a serial connection of the device's own
  // (not through a web back end).
  bool hasOwnLink() const;
  bool hasWebClientId() const { return _web_client_id.has_value() && !_web_client_id->empty(); }

  // Calibration values sent so far, in the order their keys were first sent.
  Dict cali_cache;
};

}  // namespace plvcore::vaqdev
