// Module information: from the controller on newer firmware, from built-in
// records on older firmware, and its conversion into the per-module
// configuration that steering and upload read.
#include <nlohmann/json.hpp>

#include "core/json_value.hpp"
#include "core/numbers.hpp"
#include "vaqdev/surface/ris_controller.hpp"

namespace plvcore::vaqdev {

namespace {

// These are thresholds compared with VER ordering: firmware from kFeInfoFw up queries the
// controller, and firmware up to kBandDefaultsFw may substitute built-in records.
const VER kFeInfoFw("0.0.0.4");
const VER kBandDefaultsFw("0.0.0.5");
const VER kHw28("0.0.0.0");
const VER kHw47("0.0.0.1");

std::string verText(const std::optional<VER>& v) { return v ? v->str() : std::string("None"); }

}  // namespace

// Only 28000 and 4700 have records. For example, 3500 logs the error line and returns None. With
// the id flag set, the record is wrapped as {"1": record}.
Value RISController::_createDefaultModuleInfo(const Value& f_mhz, bool package_include_mod_id) {
  Value record = ris::defaultModuleRecord(f_mhz);
  if (record.isNone()) {
    _logger.error("Not support create module info for this freq:" + f_mhz.str() + "MHz!");
    return Value();
  }
  if (!package_include_mod_id) return record;
  return Value(Dict{{Value("1"), std::move(record)}});
}

void RISController::_updateFreqConfig(Dict& mod_info) {
  // The map is moved into a Value because convertModuleInfo edits it in place. It is moved back on
  // success and on failure alike, so the caller always holds the edited form.
  Value info(std::move(mod_info));
  try {
    ris::FreqConfig fresh = ris::convertModuleInfo(info, freq_range_);
    // Assigned only after every module converted, so a failure leaves the old configuration.
    freq_config_ = std::move(fresh);
  } catch (...) {
    mod_info = std::move(info.asDict());
    throw;
  }
  mod_info = std::move(info.asDict());
}

RetType RISController::getRISModuleInfo() {
  if (!_fw_ver) return reject(RetCode::ERROR_FW_NOT_SUPPORT, "Firmware version unknown");
  const VER& fw = *_fw_ver;

  Value modInfo;
  if (fw >= kFeInfoFw) {
    RetType r = _invoke("_getModuleInfo");
    if (!r.ok()) return r;
    // Single quotes are swapped for double quotes so the reply parses as JSON.
    const std::string text = num::replaceAll(r.RetData.str(), "'", "\"");
    try {
      modInfo = fromJson(Json::parse(text));
    } catch (const Json::exception& e) {
      throw ValueError(std::string("module information is not JSON: ") + e.what());
    }
    if (!modInfo.truthy())
      return RetType(RetCode::ERROR_RIS_MODULE, "No module information found, please check module connection");
  }

  if (fw <= kBandDefaultsFw) {
    if (_hw_ver && *_hw_ver == kHw28) {
      modInfo = _createDefaultModuleInfo();
    } else if (_hw_ver && *_hw_ver == kHw47) {
      modInfo = _createDefaultModuleInfo(Value(4700));
    } else if (fw == kBandDefaultsFw) {
      if (!modInfo.isDict())
        throw TypeError(std::string("module information must be a map of module records, not ") + modInfo.kindName());
      for (auto& [id, record] : modInfo.asDict()) {
        if (!record.isDict())
          throw TypeError("module " + id.str() + ": the record must be a map, not " + record.kindName());
        // at() throws when a record has no "freq".
        const Value freq = record.asDict().at(Value("freq"));
        Value def = _createDefaultModuleInfo(freq, false);
        if (def.isNone()) {
          _logger.warning("Module " + id.str() + ": no default information for " + freq.str() +
                          "MHz, keeping the reported record");
          continue;
        }
        record = std::move(def);
      }
    } else if (fw < kFeInfoFw) {
      return reject(RetCode::ERROR_RIS_MODULE,
                    "No module information source for HW " + verText(_hw_ver) + " on FW " + fw.str());
    }
  }

  _logger.info("mymod: " + modInfo.str());
  if (!modInfo.isDict())
    throw TypeError(std::string("module information must be a map of module records, not ") + modInfo.kindName());
  _updateFreqConfig(modInfo.asDict());
  return RetType::withData(std::move(modInfo));
}

// Ignores both versions and always reports the 28 GHz default under module "1".
RetType RISRdtool::getRISModuleInfo() {
  Value modInfo = _createDefaultModuleInfo();
  _updateFreqConfig(modInfo.asDict());
  return RetType::withData(std::move(modInfo));
}

}  // namespace plvcore::vaqdev
