// The controller of a reconfigurable intelligent surface (RISController)
// and its research-and-development tool board (RISRdtool): module
// information, network settings, steering by angle and pattern upload.
//
// A controller on the LAN drives up to four surface modules on numbered
// ports; a module is keyed by its port number as text ("1" to "4") in the
// configuration and in the stored patterns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plvcore/version.hpp"
#include "vaqdev/device.hpp"
#include "vaqdev/surface/ris_protocol.hpp"

namespace plvcore::vaqdev {

class RISController : public Device {
 public:
  PLVCORE_OPS()

  void construct(const DeviceArgs& a) override;

  // ---- module information ----
  virtual RetType getRISModuleInfo();
  // The default record of a 28000 or 4700 MHz module, under module id "1"
  // when `package_include_mod_id`; none (with an error line) otherwise.
  Value _createDefaultModuleInfo(const Value& f_mhz = Value(28000), bool package_include_mod_id = true);
  // Rebuilds the configuration from module information and edits the map
  // into its reported form. The configuration is replaced only when every
  // module converted; a failure leaves the previous one and is thrown.
  void _updateFreqConfig(Dict& mod_info);

  // ---- network settings ----
  virtual RetType getNetInfo();
  RetType setIPMode(const Value& ip_mode);
  RetType setSubnetMsk(const std::string& mask);
  RetType setGateway(const std::string& gateway);

  // ---- steering and upload ----
  RetType setRISAngle(const Value& incident, const Value& reflection, const Value& module_config, bool save = false);
  RetType setRISPattern(const Value& module_pattern);
  RetType getRISPattern(const Value& module = Value(1));

  // ---- state read by tests and tools ----
  const std::optional<VER>& fwVer() const { return _fw_ver; }
  const std::optional<VER>& hwVer() const { return _hw_ver; }
  const ris::FreqConfig& freqConfig() const { return freq_config_; }
  const ris::BandTable& freqRange() const { return freq_range_; }
  // Module id -> stored pattern, in the order the modules were stored.
  const std::vector<std::pair<std::string, ris::Pattern>>& patterns() const { return pattern_; }

  std::optional<VER> _fw_ver;
  std::optional<VER> _hw_ver;

 protected:
  void _initDevCmd() override;

  // The block "header #dN<words>ending", sent with a list reply.
  RetType sendCMDBytes(const std::string& header, const std::vector<std::uint32_t>& payload = {});
  // A new all-zero pattern of [rows, columns].
  ris::Pattern getDefaultPattern(const std::array<std::int64_t, 2>& size) const;
  // The scaled pattern, with the scaling lines logged; none when the
  // pattern has the physical size already and is taken as it is.
  std::optional<ris::Pattern> scalePattern(const ris::Pattern& orip, const std::array<std::int64_t, 2>& dri_size, int phy_size);
  // The record of a refused request: logged at error level.
  RetType reject(RetCode code, const std::string& msg);

 private:
  void storePattern(const std::string& id, ris::Pattern p);
  const ris::Pattern* storedPattern(const std::string& id) const;
  // One module of setRISPattern: none when uploaded, else its record;
  // `hardStop` tells whether the loop must end with it.
  std::optional<RetType> uploadModule(const Value& port, const Value& pattern, bool& hardStop);

  ris::FreqConfig freq_config_;
  std::vector<std::pair<std::string, ris::Pattern>> pattern_;
  int size_ = ris::kSize;
  int row_bytes_ = ris::kRowBytes;
  ris::BandTable freq_range_;
};

// The research-and-development tool board: fixed 28 GHz module information,
// no network information, no firmware update.
class RISRdtool : public RISController {
 public:
  PLVCORE_OPS()

  void construct(const DeviceArgs& a) override;
  RetType getRISModuleInfo() override;
  RetType getNetInfo() override;

 protected:
  void _initDevCmd() override;
};

}  // namespace plvcore::vaqdev
