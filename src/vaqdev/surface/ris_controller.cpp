// Construction, command tables, operation tables and the module's
// registration of the surface controller classes.
#include "vaqdev/surface/ris_controller.hpp"

#include <cstdio>

#include "vaqdev/registry.hpp"

namespace plvcore::vaqdev {

// Each def binds an operation name to a member function with its parameter names and defaults. For
// example, getRISPattern called with no argument receives module 1.
PLVCORE_DEFINE_OPS(RISController, Device) {
  ops.def("getRISModuleInfo", &RISController::getRISModuleInfo);
  ops.def("_createDefaultModuleInfo", &RISController::_createDefaultModuleInfo,
          {arg("f_mhz", Value(28000)), arg("package_include_mod_id", Value(true))});
  ops.def("_updateFreqConfig", &RISController::_updateFreqConfig, {arg("mod_info")});
  ops.def("getNetInfo", &RISController::getNetInfo);
  ops.def("setIPMode", &RISController::setIPMode, {arg("ip_mode")});
  ops.def("setSubnetMsk", &RISController::setSubnetMsk, {arg("mask")});
  ops.def("setGateway", &RISController::setGateway, {arg("gateway")});
  ops.def("setRISAngle", &RISController::setRISAngle,
          {arg("incident"), arg("reflection"), arg("module_config"), arg("save", Value(false))});
  ops.def("setRISPattern", &RISController::setRISPattern, {arg("module_pattern")});
  ops.def("getRISPattern", &RISController::getRISPattern, {arg("module", Value(1))});
}

// The tool board's replacements are virtual overrides of the controller's
// operations: the inherited entries already reach them.
PLVCORE_DEFINE_OPS(RISRdtool, RISController) {}

// The base entries go in first, and these are then added by key, so a key the base also defines
// takes this command. Each entry pairs the command text sent with the reply type expected.
// _setGateway expects an integer reply; the others expect text.
void RISController::_initDevCmd() {
  Device::_initDevCmd();
  const std::pair<const char*, CmdEntry> entries[] = {
      {"_querySN", {Value("GET_SN"), RspType::RSP_STRING}},
      {"_qFWVer", {Value("GET_FW_VER"), RspType::RSP_STRING}},
      {"_qHWVer", {Value("GET_HW_VER"), RspType::RSP_STRING}},
      {"_qIPMode", {Value("GET_IP_MODE"), RspType::RSP_STRING}},
      {"_setIPMode", {Value("SET_IP_MODE"), RspType::RSP_STRING}},
      {"_qSubnetMsk", {Value("GET_SUBNET_MASK"), RspType::RSP_STRING}},
      {"_setSubnetMsk", {Value("SET_SUBNET_MASK"), RspType::RSP_STRING}},
      {"_qGateway", {Value("GET_GATEWAY"), RspType::RSP_STRING}},
      {"_setGateway", {Value("SET_GATEWAY"), RspType::RSP_INT}},
      {"_getModuleInfo", {Value("GET_FE_INFO"), RspType::RSP_STRING}},
      {"_setRISchannel", {Value("SET_RIS_CHANNEL"), RspType::RSP_STRING}},
  };
  for (const auto& [key, entry] : entries) _cmd_list[key] = entry;
}

// The base construction runs first. The fields below are then reset, so a repeated construct
// starts with no configuration and no patterns.
void RISController::construct(const DeviceArgs& a) {
  Device::construct(a);
  _logger.debug("DevSurface init");

  _dfu_support = true;
  freq_config_.clear();
  pattern_.clear();
  size_ = ris::kSize;
  // Bits per row packed into bytes: a size of 32 gives 4.
  row_bytes_ = size_ / 8;
  freq_range_ = ris::defaultBands();

  // A failed query leaves _fw_ver empty, and getRISModuleInfo then rejects with
  // ERROR_FW_NOT_SUPPORT.
  RetType fw = queryFWVer();
  if (fw.ok()) _fw_ver = VER(fw.RetData.str());

  RetType hw = queryHWVer();
  // Without a hardware version, construction ends here with no module information, no patterns and
  // no summary log.
  if (!hw.ok()) return;
  _hw_ver = VER(hw.RetData.str());

  // This is a virtual call, so a RISRdtool gets its own version here.
  getRISModuleInfo();  // a failure leaves the controller without modules

  _logger.info("RIS controller: HW:" + (_hw_ver ? _hw_ver->str() : std::string("None")) +
               ", FW: " + (_fw_ver ? _fw_ver->str() : std::string("None")));
  // Each configured module gets an all-zero pattern of its antenna size. For example, [32, 32]
  // gives 32 rows of 32 zeros.
  for (const auto& [id, cfg] : freq_config_) {
    char ghz[64];
    std::snprintf(ghz, sizeof ghz, "%.1f", cfg.freq_hz * 1e-9);
    _logger.info("\t-[" + id + "] " + ghz + " GHz");
    storePattern(id, getDefaultPattern(cfg.antenna_size));
  }
}

ris::Pattern RISController::getDefaultPattern(const std::array<std::int64_t, 2>& size) const {
  return ris::zeroPattern(size[0], size[1]);
}

// Replacing in place keeps a module's first position; a new id is appended. This preserves the
// order that patterns() reports.
void RISController::storePattern(const std::string& id, ris::Pattern p) {
  for (auto& [key, stored] : pattern_)
    if (key == id) {
      stored = std::move(p);
      return;
    }
  pattern_.emplace_back(id, std::move(p));
}

// The pointer refers into pattern_, and a later storePattern that appends can invalidate it.
const ris::Pattern* RISController::storedPattern(const std::string& id) const {
  for (const auto& [key, stored] : pattern_)
    if (key == id) return &stored;
  return nullptr;
}

RetType RISController::reject(RetCode code, const std::string& msg) {
  _logger.error(msg);
  return RetType(code, msg);
}

// ---- the tool board ------------------------------------------------------

void RISRdtool::_initDevCmd() {
  RISController::_initDevCmd();
  // The board's loader cannot be queried; a table without the entry means
  // the controller's table changed under us, which must not pass unnoticed.
  if (_cmd_list.erase("_qLoaderVer") == 0) throw KeyError("'_qLoaderVer'");
}

void RISRdtool::construct(const DeviceArgs& a) {
  // The full controller construction runs first, then _dfu_support is set back to false after it
  // was set to true there.
  RISController::construct(a);
  const Value info = _getCurrentDevClassInfo();
  // at(1) throws when the class info holds fewer than two items.
  _logger.debug(info.items().at(1).str() + " init");
  _dfu_support = false;
}

}  // namespace plvcore::vaqdev

// Registers both classes under the names that builtinTable lists for module DevSurface.
PLVCORE_DEVICE_MODULE(r) {
  r.add<plvcore::vaqdev::RISController>("RISController");
  r.add<plvcore::vaqdev::RISRdtool>("RISRdtool");
}
