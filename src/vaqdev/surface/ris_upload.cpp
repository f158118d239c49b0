// Pattern upload and read-back: size checks, scaling to the 32 x 32 drive,
// row words, channel selection and the binary pattern block.
#include <cstdio>

#include "vaqdev/surface/ris_controller.hpp"

namespace plvcore::vaqdev {

namespace {

// Firmware version from which a module channel is selected before its pattern block is sent; a
// controller below it receives the block with no channel step.
const VER kChannelFw("0.0.0.4");

// "Ptn  1" / "Row 12": the number right-aligned in two characters.
std::string numbered(const char* label, std::size_t n) {
  // 32 bytes hold the short label, a number right-aligned in two places and " = ": numbered("Row",
  // 3) gives "Row  3 = ", and a number of three digits simply widens the field.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2zu = ", label, n);
  return buf;
}

}  // namespace

// Packs the row words behind the header into the binary block, using the controller's command
// ending and row width, and sends it expecting a list reply.
RetType RISController::sendCMDBytes(const std::string& header, const std::vector<std::uint32_t>& payload) {
  return _sendCMD(Value(ris::patternBlock(header, payload, _cmd_ending, row_bytes_)), RspType::RSP_LIST);
}

// Returns nullopt when the pattern is already phy x phy, so the caller keeps using its own
// pattern; otherwise it logs the column ratio and every scaled row, then returns those rows.
std::optional<ris::Pattern> RISController::scalePattern(const ris::Pattern& orip,
                                                        const std::array<std::int64_t, 2>& dri_size, int phy_size) {
  const auto phy = static_cast<std::size_t>(phy_size);
  // The emptiness test guards orip[0]; a pattern with phy rows but another width is still scaled.
  if (orip.size() == phy && !orip.empty() && orip[0].size() == phy) {
    _logger.info("Skip scaling");
    return std::nullopt;
  }
  ris::Scaled s = ris::scalePattern(orip, dri_size, phy_size);
  _logger.debug("Driver size: " + Value(List{Value(dri_size[0]), Value(dri_size[1])}).str() +
                ", pattern columns: " + std::to_string(orip.empty() ? 0 : orip[0].size()));
  _logger.info("Scaling pattern from the ratio: (x" + std::to_string(s.ratio_x) + ", x1)");
  for (std::size_t i = 0; i < s.rows.size(); ++i) _logger.info(numbered("Row", i + 1) + Value(s.rows[i]).str());
  return std::move(s.rows);
}

// Uploads one module's pattern and returns nullopt on success. Each refusal sets hardStop, which
// makes setRISPattern stop at once, and only a failed send leaves it false so the remaining
// modules still go out. Checks run in this order: known port, size against the antenna, packable
// values, scalable shape, known firmware, channel, and then the send.
std::optional<RetType> RISController::uploadModule(const Value& port, const Value& pattern, bool& hardStop) {
  hardStop = false;
  const std::string id = port.str();
  const ris::ModuleConfig* cfg = ris::findModule(freq_config_, id);
  if (!cfg) throw KeyError(quoteText(id));
  if (!pattern.isList()) throw TypeError(std::string("a pattern must be a list of rows, not ") + pattern.kindName());
  const List& rowsV = pattern.asList();
  // Row 0 is read just below, so an empty pattern is refused first.
  if (rowsV.empty()) throw IndexError("list index out of range");
  if (!rowsV[0].isList()) throw TypeError(std::string("a pattern row must be a list, not ") + rowsV[0].kindName());
  const std::size_t rows = rowsV.size();
  const std::size_t columns = rowsV[0].asList().size();
  const auto& ant = cfg->antenna_size;

  // The message gives columns first, then rows.
  if (static_cast<std::int64_t>(columns) != ant[1] || static_cast<std::int64_t>(rows) != ant[0]) {
    hardStop = true;
    return reject(RetCode::ERROR_CMD_PARAM, "Module " + id + "'s Pattern size: " + std::to_string(columns) + " x " +
                                                std::to_string(rows) + " is NOT equal to antenna size: " +
                                                std::to_string(ant[1]) + " x " + std::to_string(ant[0]));
  }
  // A pattern that cannot be packed into 32 words of its own is refused
  // before anything reaches the controller.
  std::string problem;
  std::optional<ris::Pattern> typed = ris::readPattern(pattern, problem);
  if (!typed) {
    hardStop = true;
    return reject(RetCode::ERROR_CMD_PARAM, "Module " + id + "'s pattern cannot be uploaded: " + problem);
  }
  // Checked before scaling, so the words sent are always built from a size_ x size_ pattern.
  if (auto p = ris::scaleProblem(rows, columns, cfg->driver_size, size_)) {
    hardStop = true;
    return reject(RetCode::ERROR_CMD_PARAM, "Module " + id + "'s pattern cannot be brought to " +
                                                std::to_string(size_) + " x " + std::to_string(size_) + ": " + *p);
  }

  const std::optional<ris::Pattern> stretched = scalePattern(*typed, cfg->driver_size, size_);
  const ris::Pattern& scaled = stretched ? *stretched : *typed;
  const bool dbg = _logger.debugEnabled();
  if (dbg) {
    _logger.debug("Module " + id + "'s pattern:");
    // Only as many scaled rows are logged as the given pattern has.
    for (std::size_t i = 0; i < rows; ++i) _logger.debug(numbered("Ptn", i + 1) + Value(scaled[i]).str());
  }
  const std::vector<std::uint32_t> words = ris::rowWords(scaled);
  if (dbg) _logger.debug("Hex Pattern: " + ris::hexWords(words));

  if (!_fw_ver) {
    hardStop = true;
    return reject(RetCode::ERROR_FW_NOT_SUPPORT, "Firmware version unknown");
  }
  // A channel failure stops everything, because the block would otherwise reach whichever channel
  // was selected before.
  if (*_fw_ver >= kChannelFw) {
    RetType ch = invokeCmd("_setRISchannel", Value(id));
    if (!ch.ok()) {
      hardStop = true;
      return ch;
    }
  }

  RetType up = sendCMDBytes(ris::kPatternHeader, words);
  if (up.ok()) {
    // The unscaled pattern is what gets stored, so read-back returns the caller's shape, not the
    // drive's.
    storePattern(id, std::move(*typed));
    return std::nullopt;
  }
  // After a failed send the module's stored pattern falls back to the default for its antenna
  // size, so read-back no longer shows the earlier pattern.
  storePattern(id, getDefaultPattern(cfg->antenna_size));
  up.RetMsg = "Module " + id + ": " + up.msg();
  return up;
}

RetType RISController::setRISPattern(const Value& module_pattern) {
  // (port, pattern) in order; the patterns stay where the caller has them.
  std::vector<std::pair<Value, const Value*>> entries;
  if (module_pattern.isList()) {
    // A bare list is taken as the pattern of port 1.
    entries.emplace_back(Value(1), &module_pattern);
  } else if (module_pattern.isDict()) {
    for (const auto& [port, pattern] : module_pattern.asDict()) entries.emplace_back(port, &pattern);
  } else {
    throw TypeError(std::string("module_pattern must be a pattern or a map of patterns, not ") +
                    module_pattern.kindName());
  }
  if (entries.empty()) return reject(RetCode::ERROR_CMD_PARAM, "No module pattern given");

  // Every module is handled; the first failed upload is the result, so a
  // later success does not hide it.
  std::optional<RetType> firstFailure;
  for (const auto& [port, pattern] : entries) {
    bool hardStop = false;
    std::optional<RetType> r = uploadModule(port, *pattern, hardStop);
    // Every hardStop path returns a value, so r is set here; modules earlier in the order stay
    // uploaded.
    if (hardStop) return *r;
    if (r && !firstFailure) firstFailure = std::move(r);
  }
  if (firstFailure) return *firstFailure;
  return RetType();
}

// An integer port must have a stored pattern, or KeyError. A nested list of ports is flattened and
// sorted first; ports with no stored pattern or an empty one are left out silently, and keys are
// the port texts.
RetType RISController::getRISPattern(const Value& module) {
  if (module.isInt()) {
    const std::string id = module.str();
    const ris::Pattern* p = storedPattern(id);
    if (!p) throw KeyError(quoteText(id));
    return RetType::withData(surface::toValue(*p));
  }
  if (!module.isList()) throw TypeError(std::string("module must be a port or a list of ports, not ") + module.kindName());
  Dict out;
  for (const Value& port : ris::traverseList(module)) {
    const std::string id = port.str();
    const ris::Pattern* p = storedPattern(id);
    if (p && !p->empty()) out.set(Value(id), surface::toValue(*p));
  }
  return RetType::withData(Value(std::move(out)));
}

}  // namespace plvcore::vaqdev
