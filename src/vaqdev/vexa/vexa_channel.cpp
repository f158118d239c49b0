// Channel control of the beamformer box: the device-control conversion, the
// chain command builder and phase grid, channel numbering, the configuration
// setter, channel switches, read-back and the gain/phase setters.
#include <cmath>
#include <optional>

#include "core/utils.hpp"
#include "vaqdev/tables/table_db.hpp"
#include "vaqdev/vexa/vexa.hpp"
#include "vaqdev/vexa/vexa_values.hpp"

namespace plvcore::vaqdev {

using namespace vexavals;

namespace {

// (chain, chip within the chain) of device-wide chip index k.
std::optional<std::pair<int, int>> chainOfChip(const std::vector<int>& chainMap, std::int64_t k) {
  // The running sum counts the chips of each chain in turn. The first chain whose running total
  // exceeds k holds chip k, and the position inside it is k minus the chips of the earlier chains.
  // Example: a map {2,3} with k=3 gives a sum of 2 and then 5, so the result is chain 1, chip
  // 3-(5-3)=1.
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < chainMap.size(); ++i) {
    sum += chainMap[i];
    if (k < sum) return std::make_pair(static_cast<int>(i), static_cast<int>(k - (sum - chainMap[i])));
  }
  // If k equals or exceeds the total chip count of every chain, there is no chain to report.
  return std::nullopt;
}

// A command value: disable flags as 1/0, everything else as a whole number,
// exact at any size: the device judges the value.
std::string cmdValue(const Value& v, bool flag) {
  // Flags reduce to truthiness only. Any other value goes out through wholeText as an integer
  // string, with no range check here.
  if (flag) return v.truthy() ? "1" : "0";
  return wholeText(v);
}

Value polarOf(const std::string& key) {
  // "NONE" is the key that setChannelParam uses on single-polarisation devices, so it maps to an
  // empty Value. Every other key is read as a POLARIZATION name.
  if (key == "NONE") return Value();
  return Value(*enumFromName<POLARIZATION>(key));
}

// Builds the message used by the length checks of the gain setters, e.g. "The length of gain list
// should be 32 not 30".
std::string lengthMsg(const char* what, std::size_t need, std::size_t got) {
  return std::string("The length of ") + what + " should be " + std::to_string(need) + " not " + std::to_string(got);
}

}  // namespace

// ---- operations by name --------------------------------------------------------

void Vexa::defineChannelOps(OpTable& ops) {
  // DUAL is the shared default polar of the read-back and gain setters registered below.
  const Value dual(POLARIZATION::DUAL);
  // Raw entry: the arguments are bound and converted by hand because the method takes a pointer to
  // a list of ChainConfig. A None refConfigList is passed on as nullptr, which makes the steps
  // build their reference from the UI configuration and only for beam 0.
  ops.defRaw("_setDeviceControl", [](Invocable& self, Args& args) -> Value {
    auto b = bindArguments("_setDeviceControl", {arg("mode"), arg("beamID", Value(0)), arg("refConfigList", Value())},
                           args);
    auto& dev = dynamic_cast<Vexa&>(self);
    std::vector<ChainConfig> refs;
    if (!b[2].isNone())
      for (const auto& c : FromValue<List>::get(b[2])) refs.push_back(dev.chainConfigFromValue(c));
    return Value(dev._setDeviceControl(FromValue<ICMode>::get(b[0]), FromValue<std::int64_t>::get(b[1]),
                                       b[2].isNone() ? nullptr : &refs));
  });
  // The default config_list is an empty list, and for an empty list _setChainConfig sends the
  // current device configuration of the mode.
  ops.defRaw("_setChainConfig", [](Invocable& self, Args& args) -> Value {
    auto b = bindArguments("_setChainConfig",
                           {arg("mode"), arg("chain_idx"), arg("beamId", Value(0)), arg("config_list", Value(List{}))},
                           args);
    auto& dev = dynamic_cast<Vexa&>(self);
    std::vector<ChainConfig> list;
    for (const auto& c : FromValue<List>::get(b[3])) list.push_back(dev.chainConfigFromValue(c));
    return Value(dev._setChainConfig(FromValue<ICMode>::get(b[0]), FromValue<std::int64_t>::get(b[1]),
                                     FromValue<std::int64_t>::get(b[2]), list));
  });
  ops.def("_phaseDegShift", &Vexa::_phaseDegShift, {arg("deg"), arg("step", Value(5)), arg("divide", Value(true))});
  // The (chain, chip, position) triple comes back to callers as a three-value tuple.
  ops.defRaw("_convertChainICCh", [](Invocable& self, Args& args) -> Value {
    auto b = bindArguments("_convertChainICCh", {arg("channel"), arg("board")}, args);
    auto [c, i, k] = dynamic_cast<Vexa&>(self)._convertChainICCh(FromValue<std::int64_t>::get(b[0]),
                                                                 FromValue<std::int64_t>::get(b[1]));
    return Value::tuple({Value(c), Value(i), Value(k)});
  });
  ops.defRaw("_convertBoard", [](Invocable& self, Args& args) -> Value {
    auto b = bindArguments("_convertBoard", {arg("board")}, args);
    auto [c, i] = dynamic_cast<Vexa&>(self)._convertBoard(FromValue<std::int64_t>::get(b[0]));
    return Value::tuple({Value(c), Value(i)});
  });
  ops.def("_setDevConfig", &Vexa::_setDevConfig, {arg("board"), arg("channel"), arg("field"), arg("value")});
  ops.def("getBoardCount", &Vexa::getBoardCount);
  ops.def("getChannelCount", &Vexa::getChannelCount, {arg("inBoard", Value(false))});
  ops.def("switchChannel", &Vexa::switchChannel, {arg("channel"), arg("disable"), arg("board", Value(-1))});
  ops.def("getChannelSwitch", &Vexa::getChannelSwitch, {arg("mode"), arg("polar", Value()), arg("chain", Value(1))});
  ops.def("getBeamGainList", &Vexa::getBeamGainList, {arg("polar", dual)});
  ops.def("getBeamPhaseList", &Vexa::getBeamPhaseList, {arg("polar", dual)});
  ops.def("setChannelGainPhase", &Vexa::setChannelGainPhase,
          {arg("channel"), arg("gain_db"), arg("phase_deg"), arg("polar", dual), arg("board", Value(-1)),
           arg("applySetting", Value(true))});
  ops.def("setIcChannelGain", &Vexa::setIcChannelGain,
          {arg("board"), arg("ch_gain"), arg("common_gain", Value()), arg("polar", dual),
           arg("applySetting", Value(true))});
  ops.def("setBeamAngle", &Vexa::setBeamAngle,
          {arg("gain_db"), arg("theta"), arg("phi"), arg("polar", dual), arg("mode", Value())});
  ops.def("_checkBeam", &Vexa::_checkBeam, {arg("mode"), arg("gain_db"), arg("theta"), arg("phi"), arg("polar")});
  ops.def("_convertAngleToPhaseMatrix", &Vexa::_convertAngleToPhaseMatrix, {arg("theta"), arg("phi")});
  ops.def("_syncBeamPatternTable", &Vexa::_syncBeamPatternTable, {arg("mode"), arg("beamId"), arg("step")});
  ops.def("_checkDR", &Vexa::_checkDR, {arg("mode"), arg("gain"), arg("polar", Value())});
  ops.def("_checkCommonGain", &Vexa::_checkCommonGain,
          {arg("mode"), arg("board_idx"), arg("user_com_gain"), arg("polar", Value())});
  ops.def("_checkIcChannelGain", &Vexa::_checkIcChannelGain,
          {arg("mode"), arg("board_idx"), arg("gain"), arg("user_com_gain", Value()), arg("polar", Value())});
  ops.def("setFastParallelMode", &Vexa::setFastParallelMode, {arg("toEnable")});
  ops.def("getFastParallelMode", &Vexa::getFastParallelMode);
}

// ---- device-control conversion ----------------------------------------------------

ChainConfig Vexa::chainConfigFromValue(const Value& c) const {
  // A dual-polarisation device expects c to be indexed by both names in kPolarNames, in that
  // order, and builds a two-part ChainConfig. Otherwise c itself is one part.
  if (dualPolarisation()) return {configFromValue(c[kPolarNames[0]]), configFromValue(c[kPolarNames[1]])};
  return {configFromValue(c)};
}

RetType Vexa::_setDeviceControl(ICMode mode, std::int64_t beamID, std::vector<ChainConfig>* refConfigList) {
  // When the call comes through the library entry, the function name is set to "DevCtrl" so that
  // log lines and the unknown-exception message below carry it.
  if (Utils::fromLib()) Utils::_setFuncName("DevCtrl");
  try {
    return setDeviceControlSteps(mode, beamID, refConfigList);
  } catch (const VAQTableDBError& e) {
    _logger.exception("Table exception", e);
    return e.ret;
  } catch (const std::exception& e) {
    _logger.exception("exception", e);
    return RetType(RetCode::ERROR_BF_BEAM, "Unknown exception at " + Utils::_getFuncName());
  }
}

RetType Vexa::setDeviceControlSteps(ICMode mode, std::int64_t beamID, std::vector<ChainConfig>* refConfigList) {
  const std::string mname = name(mode);
  const bool debug = _logger.debugEnabled();
  const int nch = _num_channel_per_ic;

  // The Kelvo offsets start as one zero per device channel. They are replaced by the table's
  // OFFSET_<mode> list only when the Kelvo table state is set and its lookup succeeds. They are
  // later indexed as chip-in-chain times channels per chip plus the channel.
  List kitOffsets(static_cast<std::size_t>(std::max(0, totalChannels())), Value(0));
  if (_checkState(DevInitState::ST_KELVO_TABLE)) {
    RetType kit = kelvoMgr("getKelvoInfo").getKelvoInfo();
    if (kit.ok()) {
      kitOffsets = kit.RetData["OFFSET_" + mname].items();
      _logger.info("Update offset from Kelvo table");
    } else {
      _logger.warning("Skip Kelvo table -> phiA mode");
    }
  }

  std::vector<ChainConfig> own;
  std::vector<ChainConfig>* refs = refConfigList;
  // With no reference list, only beam 0 may be converted. The reference is then the current UI
  // configuration of this mode, wrapped as a single one-part ChainConfig.
  if (!refs) {
    if (beamID != 0) throw ValueError("beam id " + std::to_string(beamID) + " needs its beam configurations");
    own.push_back(ChainConfig{_ui_config.at(mname)});
    refs = &own;
  }

  CalibrationTableManager& cali = caliMgr("_getBoardsOffset");
  List channels;
  // The channel numbers 1..nch handed to _getComData are the same for every chip.
  for (int c = 1; c <= nch; ++c) channels.push_back(Value(c));

  RetType last;
  // Each chain is converted and sent on its own. Every reference config is turned from UI gains
  // and phases in degrees into device steps, and all of them go to _setChainConfig together. The
  // first chain that fails stops the loop, and earlier chains stay sent.
  for (std::size_t chain = 0; chain < _chain_ic_map.size(); ++chain) {
    const int n = _chain_ic_map[chain];
    std::vector<std::int64_t> boards;
    for (int b = 1; b <= n; ++b) boards.push_back(b);
    std::vector<ChainConfig> converted;
    for (std::size_t j = 0; j < refs->size(); ++j) {
      // Only the first part of each reference is converted. cfg is a reference, so the
      // step-snapped phases computed below are written back into the reference configuration
      // itself.
      ChannelConfig& cfg = (*refs)[j].at(0);
      // The device copy starts from the stored device configuration of the mode. Every field this
      // loop does not overwrite keeps its stored value.
      ChannelConfig dev = _dev_config.at(mname);
      const Value offsets = cali._getBoardsOffset(boards, mname, 1);
      // A table database failure comes back as its record.
      if (offsets.isRecord()) return offsets.asRecord();

      List gainLists, phaseLists, comLists;
      for (int i = 0; i < n; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        const List& chipOffsets = offsets[ui].items();
        // The calibration offsets must hold exactly one entry per channel for each chip. A
        // mismatch stops the conversion before anything is sent.
        if (chipOffsets.size() != static_cast<std::size_t>(nch)) {
          RetType r(RetCode::ERROR_BF_BEAM, "Channel count:" + std::to_string(chipOffsets.size()) +
                                                " not match with calibration table:" + std::to_string(nch));
          _logger.error(r.msg());
          return r;
        }
        auto& phases = cfg.PHASE.at(chain).at(ui);
        const auto& gains = cfg.GAIN.at(chain).at(ui);
        // The sentinels 99 and -99 are replaced by the first gain. Example: gains {3.0, -1.5, 0.5}
        // give the COMSTEPDR search range -1.5 ~ 3.0.
        double lo = 99, hi = -99;
        for (int c = 0; c < nch; ++c) {
          const auto uc = static_cast<std::size_t>(c);
          // The phase is the UI phase plus the Kelvo offset plus the calibration offset, snapped
          // by _phaseDegShift to its default 5-degree grid. Example: 40 + 3 + 0 = 43 gives 43 % 5
          // = 3 >= 2.5, so the phase becomes 45.
          const Value sum = addPhase(addPhase(phases.at(uc), kitOffsets.at(static_cast<std::size_t>(i * nch + c))),
                                     chipOffsets.at(uc));
          phases.at(uc) = _phaseDegShift(sum);
          const double g = number(gains.at(uc));
          if (g < lo) lo = g;
          if (g > hi) hi = g;
        }
        if (debug)
          _logger.debug(Utils::_getFuncName() + "-cfg" + std::to_string(j) + ": " + mname + " " + std::to_string(chain) +
                        "/" + std::to_string(i) + ", finding COMSTEPDR range {" + f1(lo) + " ~ " + f1(hi) + "}");
        // The chip number is 1-based here. An empty result means no common-step range covers this
        // chip's gains.
        const auto coms = cali._searchComStepDR(i + 1, mname, lo, hi);
        if (coms.empty()) {
          RetType r(RetCode::ERROR_BF_BEAM, Utils::_getFuncName() + ": Failed to find matched COMSTEPDR in cali table");
          _logger.error(r.msg());
          return r;
        }
        comLists.push_back(Value(List(coms.begin(), coms.end())));
        gainLists.push_back(Value(List(gains.begin(), gains.end())));
        phaseLists.push_back(Value(List(phases.begin(), phases.end())));
      }

      // For each chip, the result maps "COM_<n>" keys to per-channel entries. Per the debug text
      // below, e[0] is the gain step and e[1] the phase step.
      const List data = cali._getComData(mname, n, 1, channels, gainLists, phaseLists, comLists);
      for (int i = 0; i < n; ++i) {
        const auto ui = static_cast<std::size_t>(i);
        // The cost of each candidate COM is the sum over channels of e[2] + 0.1*e[3], and None
        // entries are skipped. The lowest cost wins, and a tie keeps the earlier key. best starts
        // at 100, so a candidate costing 100 or more is never chosen and leads to the failure
        // below.
        double best = 100;
        std::optional<std::int64_t> bestCom;
        const List* bestData = nullptr;
        for (const auto& [com, entries] : data.at(ui).asDict()) {
          const List& es = entries.items();
          if (es.empty()) continue;
          double sum = 0;
          for (const auto& e : es) {
            if (e.isNone()) continue;
            sum += number(e[2]) + 0.1 * number(e[3]);
          }
          if (sum < best) {
            best = sum;
            // The key text minus "COM_" is parsed as the step, e.g. "COM_3" gives 3.
            bestCom = num::intFromText(num::replaceAll(com.asText(), "COM_", ""));
            bestData = &es;
          }
        }
        if (!bestCom) {
          RetType r(RetCode::ERROR_BF_BEAM, Utils::_getFuncName() + ": Failed to find min COMdata in cali table");
          _logger.error(r.msg());
          return r;
        }
        for (int c = 0; c < nch; ++c) {
          const auto uc = static_cast<std::size_t>(c);
          const Value& e = bestData->at(uc);
          if (debug)
            _logger.debug("[" + mname + "] idx:" + std::to_string(chain) + "/" + std::to_string(i) + "/" +
                          std::to_string(c) + ", gain/phase step: " + e[0].str() + "/" + e[1].str() +
                          " from gain/phase/COM: " + f1(number(cfg.GAIN.at(chain).at(ui).at(uc))) + "/" +
                          cfg.PHASE.at(chain).at(ui).at(uc).str() + "/" + std::to_string(*bestCom));
          // DISABLE flags come from the reference unchanged. Only gain and phase are replaced by
          // the chosen entry's steps, and the chip's COM_STEP by the winning step.
          dev.DISABLE.at(chain).at(ui).at(uc) = cfg.DISABLE.at(chain).at(ui).at(uc);
          dev.GAIN.at(chain).at(ui).at(uc) = e[0];
          dev.PHASE.at(chain).at(ui).at(uc) = e[1];
        }
        dev.COM_STEP.at(chain).at(ui) = Value(*bestCom);
      }
      converted.push_back(ChainConfig{std::move(dev)});
    }

    last = _setChainConfig(mode, static_cast<std::int64_t>(chain), beamID, converted);
    if (!last.ok()) {
      _logger.error(Utils::_getFuncName() + ": chain_" + std::to_string(chain) + " failed");
      return last;
    }
    // The device configuration holds only what the device accepted.
    if (beamID == 0) _dev_config.at(mname) = converted.front().front();
  }
  // This returns the result of the last chain sent. With an empty chain map, it is a default
  // RetType.
  return last;
}

// ---- chain command builder and phase grid -------------------------------------------

RetType Vexa::_setChainConfig(ICMode mode, std::int64_t chain_idx, std::int64_t beamId,
                              const std::vector<ChainConfig>& config_list) {
  // When the call comes through the library entry, the function name is set to "SetChainConfig".
  if (Utils::fromLib()) Utils::_setFuncName("SetChainConfig");
  const std::string label = Utils::_getFuncName();
  // A chain index must lie inside the chain map, and a beam id must not be negative.
  if (chain_idx < 0 || static_cast<std::size_t>(chain_idx) >= _chain_ic_map.size())
    throw IndexError("chain index " + std::to_string(chain_idx) + " is outside the chain map");
  if (beamId < 0) throw ValueError("beam id " + std::to_string(beamId) + " is negative");
  const auto chain = static_cast<std::size_t>(chain_idx);
  const int n = _chain_ic_map[chain];
  const std::string mname = name(mode);
  // The numeric value of the mode is what goes into every command header.
  const std::string mv = std::to_string(value(mode));

  struct Command {
    const char* word;
    std::vector<ChField> fields;
  };
  std::vector<Command> cmds;
  std::string header;
  // Beam 0 drives the chips directly with one command. On dual-polarisation devices that command
  // is CH_MODULE_CTRL with only the mode in its header. Otherwise it is MODULE_CTRL_ with chip
  // count, mode and chain in the header. The two use different field orders.
  if (beamId == 0) {
    if (dualPolarisation()) {
      cmds.push_back({"CH_MODULE_CTRL ", {ChField::DISABLE, ChField::GAIN, ChField::COM_STEP, ChField::PHASE}});
      header = mv;
    } else {
      cmds.push_back({"MODULE_CTRL_ ", {ChField::DISABLE, ChField::PHASE, ChField::GAIN, ChField::COM_STEP}});
      header = std::to_string(n) + "," + mv + "," + std::to_string(chain_idx);
    }
  } else {
    // A stored beam is split into two commands, and the second carries the phases. The header slot
    // is beamId / _beam_saving_count in integer division, e.g. beam 7 with a count of 4 goes to
    // slot 1.
    if (_beam_saving_count < 1) throw ValueError("beam saving count must be at least 1");
    cmds.push_back({"BEAM_PATTERN_STORE_TDBS_ ", {ChField::DISABLE, ChField::GAIN, ChField::COM_STEP}});
    cmds.push_back({"BEAM_PATTERN_STORE_FBS_ ", {ChField::PHASE}});
    header = mv + "," + std::to_string(chain_idx) + "," + std::to_string(beamId / _beam_saving_count);
  }

  std::vector<ChainConfig> own;
  const std::vector<ChainConfig>* list = &config_list;
  // An empty list means the current device configuration of the mode. On dual-polarisation devices
  // both parts are taken, in kPolarNames order.
  if (config_list.empty()) {
    _logger.debug("[" + label + "] Take dev_config");
    ChainConfig cur;
    if (dualPolarisation())
      for (const char* p : kPolarNames) cur.push_back(_dev_config.at(mname, p));
    else
      cur.push_back(_dev_config.at(mname));
    own.push_back(std::move(cur));
    list = &own;
  }

  // A reply counts as accepted only when it is ok and its data equals 0. Anything else is logged
  // with the device serial and returned as ERROR_BF_BEAM.
  auto refused = [&](const RetType& r, const char* word) -> std::optional<RetType> {
    if (r.ok() && r.RetData == Value(0)) return std::nullopt;
    std::string msg = "[" + sn + "] SCPI cmd:" + word + " with " + mname + " mode return: (" + r.str() + ")";
    _logger.error(msg);
    return RetType(RetCode::ERROR_BF_BEAM, msg);
  };

  std::string text;
  // Each command is the word, then the header, then comma-separated values. The values run chip by
  // chip in _ic_order; within a chip, config by config and part by part; within a part, field by
  // field in the command's field order. COM_STEP adds one value per chip, and every other field
  // adds one value per channel. Example: single polarisation, one chip, two channels gives
  // "MODULE_CTRL_ 1,<mode>,0,d1,d2,p1,p2,g1,g2,com".
  for (const Command& cmd : cmds) {
    text = cmd.word + header;
    for (int p = 0; p < n; ++p) {
      // The first n entries of _ic_order give the chip sent at each position of the chain.
      const auto chip = static_cast<std::size_t>(_ic_order.at(static_cast<std::size_t>(p)));
      for (const ChainConfig& cfg : *list)
        for (const ChannelConfig& part : cfg)
          for (ChField f : cmd.fields) {
            if (f == ChField::COM_STEP) {
              text += "," + cmdValue(part.COM_STEP.at(chain).at(chip), false);
              continue;
            }
            for (const Value& v : part.grid(f).at(chain).at(chip)) text += "," + cmdValue(v, f == ChField::DISABLE);
          }
    }
    _logger.debug("[" + label + "] SCPI cmd: " + text);
    // Every store of a group is checked: a refused one ends the group.
    if (beamId > 0) {
      if (auto e = refused(_sendCMD(Value(text), RspType::RSP_INT, false), cmd.word)) return *e;
    }
  }
  // For beam 0, the single command is sent only here. For the beam equal to _beam_storage_limit -
  // 1, the text of the last built command (the phase store) is sent again here with the default
  // _sendCMD arguments. Other stored beams return after the loop.
  if (beamId == 0 || beamId == _beam_storage_limit - 1) {
    if (auto e = refused(_sendCMD(Value(text), RspType::RSP_INT), cmds.back().word)) return *e;
  }
  return RetType();
}

Value Vexa::_phaseDegShift(const Value& deg, std::int64_t step, bool divide) {
  // A step below 1 has no grid. It logs a warning and yields 0.
  if (step < 1) {
    _logger.warning("Invalid step:" + std::to_string(step));
    return Value(0);
  }
  const double half = static_cast<double>(step) / 2.0;
  if (deg.isInt() || deg.isBool() || deg.isEnum()) {
    // Integer path: wrap into 0..359 with floorMod, then round to the nearest multiple of step,
    // with halves going up. The result is wrapped again. Example: 358 with step 5 gives 358 / 5 =
    // 71 with remainder 3 >= 2.5, so 72 * 5 = 360, which wraps to 0.
    const std::int64_t d = num::floorMod(toInt(deg), std::int64_t{360});
    // Without divide, only the wrapped value is returned, and it keeps its integer type.
    if (!divide) return Value(d);
    std::int64_t base = d / step;
    if (static_cast<double>(d % step) >= half) ++base;
    return Value(num::floorMod(base * step, std::int64_t{360}));
  }
  if (!deg.isFloat()) throw TypeError(std::string("phase must be a number, got ") + deg.kindName());
  if (!std::isfinite(deg.asFloat())) throw ValueError("phase " + deg.repr() + " is not a finite number");
  // Float path: round to one decimal, wrap into [0, 360), then snap as in the integer path, so the
  // snapped result is an integer. Example: -7.5 wraps to 352.5; with step 5 this gives 70 and a
  // remainder of 2.5, so 71 * 5 = 355.
  const double d = num::floorMod(num::roundTo(deg.asFloat(), 1), 360.0);
  if (!divide) return Value(d);
  auto base = static_cast<std::int64_t>(d / static_cast<double>(step));
  if (num::floorMod(d, static_cast<double>(step)) >= half) ++base;
  return Value(num::floorMod(base * step, std::int64_t{360}));
}

// ---- channel numbering and configuration setter ---------------------------------------

std::tuple<int, int, int> Vexa::_convertChainICCh(std::int64_t channel, std::int64_t board) {
  const std::int64_t total = totalChannels();
  // board -1 means that channel counts across the whole device. Any other board must lie in
  // 1.._num_board, and channel then counts within that board.
  if (total <= 0 || _num_channel_per_ic <= 0) throw ValueError("the device has no channels");
  if (channel < 0) throw ValueError("channel " + std::to_string(channel) + " is not a channel of the device");
  if (board != -1 && (board < 1 || board > _num_board))
    throw ValueError("board " + std::to_string(board) + " is outside 1 to " + std::to_string(_num_board));
  // Only numbers above the total are wrapped, so channel == total is kept. Example: with 64
  // channels, 70 becomes 6.
  if (channel > total) {
    const std::int64_t wrapped = channel % total;
    _logger.warning("Assign WRONG channel: " + std::to_string(channel) + " -> mod it -> " + std::to_string(wrapped));
    channel = wrapped;
  }
  const std::int64_t perBoard = static_cast<std::int64_t>(_num_ic_per_board) * _num_channel_per_ic;
  // Example: with 4 channels per chip and 2 chips per board, board 2 channel 3 gives wide = 8 + 3
  // = 11, chip k = 10 / 4 = 2 and position 10 % 4 = 2. With a chain map {2,2}, that is chain 1,
  // chip 0.
  const std::int64_t wide = board == -1 ? channel : (board - 1) * perBoard + channel;
  // Truncation toward zero: a device-wide number of 0 is chip 0.
  const std::int64_t k = (wide - 1) / _num_channel_per_ic;
  const auto loc = chainOfChip(_chain_ic_map, k);
  if (!loc)
    throw ValueError("channel " + std::to_string(channel) + " of board " + std::to_string(board) +
                     " lies beyond the chips of the chain map");
  // floorMod keeps the position in 0..nch-1 even for a device-wide number of 0, which gives nch-1.
  const auto pos = static_cast<int>(num::floorMod(wide - 1, static_cast<std::int64_t>(_num_channel_per_ic)));
  _logger.debug("BoardCh->ChainICCh: board:" + std::to_string(board) + ", ch:" + std::to_string(channel) +
                " -> chain:" + std::to_string(loc->first) + ", ic:" + std::to_string(loc->second) +
                ", ch:" + std::to_string(pos) + " for FW");
  return {loc->first, loc->second, pos};
}

std::pair<int, int> Vexa::_convertBoard(std::int64_t board) {
  if (board < 1 || board > _num_board)
    throw ValueError("board " + std::to_string(board) + " is outside 1 to " + std::to_string(_num_board));
  // A board resolves to its last chip, board * _num_ic_per_board - 1. Example: with 2 chips per
  // board, board 1 is chip 1.
  const auto loc = chainOfChip(_chain_ic_map, board * _num_ic_per_board - 1);
  if (!loc) throw ValueError("board " + std::to_string(board) + " lies beyond the chips of the chain map");
  return *loc;
}

RetType Vexa::_setDevConfig(std::int64_t board, std::int64_t channel, ChField field, const Value& value) {
  // The location is checked before anything changes. The RF mode name then picks which UI and
  // device configuration entry gets edited.
  auto [chain, chip, pos] = _convertChainICCh(channel, board);
  RetType m = getRFMode();
  if (!m.ok()) return m;
  const std::string mname = m.RetData.asEnum().name;
  const std::string fname = name(field);
  // Both configurations are snapshotted. The edits are kept only when the chain is sent
  // successfully below.
  ConfigRestore uiBack(_ui_config);
  ConfigRestore devBack(_dev_config);
  ChannelConfig& ui = _ui_config.at(mname);
  ChannelConfig& dev = _dev_config.at(mname);
  // wholeValue is applied to the value before it is stored in either configuration.
  const Value v = wholeValue(value);

  // COM_STEP is held per chip, not per channel. With channel 0, a board from 1 up selects that
  // board's chip through _convertBoard, and board -1 selects chain 0, chip 0.
  if (field == ChField::COM_STEP) {
    if (channel == 0) {
      if (board >= 1) {
        std::tie(chain, chip) = _convertBoard(board);
      } else if (board == -1) {
        chain = 0;
        chip = 0;
      } else {
        throw ValueError("board " + std::to_string(board) + " has no common arm");
      }
    }
    const auto c = static_cast<std::size_t>(chain), i = static_cast<std::size_t>(chip);
    ui.COM_STEP.at(c).at(i) = v;
    dev.COM_STEP.at(c).at(i) = v;
    _logger.debug("Set device config['" + mname + "']['" + fname + "'][" + std::to_string(chain) + "][" +
                  std::to_string(chip) + "] = " + v.str());
  } else if (channel == 0) {
    // For channel 0, only the DISABLE switch can be set on every channel of every chip at once.
    if (field != ChField::DISABLE)
      throw ValueError("channel 0 (all channels) takes no single " + fname + " value");
    for (std::size_t c = 0; c < _chain_ic_map.size(); ++c) {
      for (std::size_t i = 0; i < static_cast<std::size_t>(_chain_ic_map[c]); ++i)
        for (std::size_t k = 0; k < static_cast<std::size_t>(_num_channel_per_ic); ++k) {
          ui.DISABLE.at(c).at(i).at(k) = v;
          dev.DISABLE.at(c).at(i).at(k) = v;
        }
      chain = static_cast<int>(c);
    }
    _logger.debug("Set all ui/device config['" + mname + "']['" + fname + "'] = " + value.str());
  } else {
    const auto c = static_cast<std::size_t>(chain), i = static_cast<std::size_t>(chip),
               k = static_cast<std::size_t>(pos);
    ui.grid(field).at(c).at(i).at(k) = v;
    dev.grid(field).at(c).at(i).at(k) = v;
    _logger.debug("Set ui/device config['" + mname + "']['" + fname + "'][" + std::to_string(chain) + "][" +
                  std::to_string(chip) + "][" + std::to_string(pos) + "] = " + value.str());
  }
  // The chain is sent with the IC RF mode through the remaining default arguments of
  // _setChainConfig.
  RetType r = _setChainConfig(_getICRFMode(), chain);
  if (r.ok()) {
    uiBack.keep();
    devBack.keep();
  }
  return r;
}

RetType Vexa::getBoardCount() { return RetType::withData(Value(_num_board)); }

RetType Vexa::getChannelCount(bool inBoard) {
  // With inBoard set, the count is the channels of one board. Otherwise it is every channel of the
  // device.
  return RetType::withData(Value(inBoard ? _num_ic_per_board * _num_channel_per_ic : totalChannels()));
}

// ---- channel switches ------------------------------------------------------------------

RetType Vexa::switchChannel(std::int64_t channel, const Value& disable, std::int64_t board) {
  // disable is reduced to a plain bool before it is stored.
  return _setDevConfig(board, channel, ChField::DISABLE, Value(disable.truthy()));
}

RetType Vexa::getChannelSwitch(const Value& mode, const Value& polar, std::int64_t chain) {
  const ChannelConfig* cfg = nullptr;
  // Without a polar, only single-polarisation devices are accepted, and mode is read as RFMode.
  // With a polar, mode is read as FennicRFMode and the configuration is looked up by both mode and
  // polarisation.
  if (polar.isNone()) {
    if (dualPolarisation()) {
      RetType r(RetCode::ERROR_CMD, "Dual polarity device must assign polarity");
      _logger.error(r.msg());
      return r;
    }
    cfg = &_dev_config.at(name(mode.asEnumOf<RFMode>()));
  } else {
    cfg = &_dev_config.at(name(mode.asEnumOf<FennicRFMode>()), name(polar.asEnumOf<POLARIZATION>()));
  }
  // chain is 1-based here. The result holds one list of DISABLE flags per chip of that chain,
  // taken from the device configuration.
  if (chain < 1 || static_cast<std::size_t>(chain) > cfg->DISABLE.size())
    throw IndexError("chain " + std::to_string(chain) + " is outside 1 to " + std::to_string(cfg->DISABLE.size()));
  List chips;
  for (const auto& chip : cfg->DISABLE[static_cast<std::size_t>(chain - 1)]) chips.push_back(Value(List(chip.begin(), chip.end())));
  return RetType::withData(Value(std::move(chips)));
}

// ---- read-back -----------------------------------------------------------------------------

RetType Vexa::getBeamGainList(const Value& polar) {
  // Gains are returned as plain numbers.
  return getBeamAttr("GAIN", polar, [](const Value& v) { return Value(number(v)); });
}

RetType Vexa::getBeamPhaseList(const Value& polar) {
  // Phases are returned snapped to the default 5-degree grid.
  return getBeamAttr("PHASE", polar, [this](const Value& v) { return _phaseDegShift(v); });
}

// Reads come from the UI configuration of the current RF mode. attr_name must name a ChField,
// otherwise a KeyError is thrown. Dual-polarisation devices need one polarisation, and DUAL itself
// is refused.
RetType Vexa::getBeamAttr(const std::string& attr_name, const Value& polar,
                          const std::function<Value(const Value&)>& func) {
  RetType m = getRFMode();
  if (!m.ok()) return m;
  const std::string mname = m.RetData.asEnum().name;
  const auto field = enumFromName<ChField>(attr_name);
  if (!field) throw KeyError("'" + attr_name + "'");
  if (dualPolarisation()) {
    if (polar.isNone()) {
      RetType r(RetCode::ERROR_CMD, "Please assign polarization");
      _logger.error(r.msg());
      return r;
    }
    const POLARIZATION p = polar.asEnumOf<POLARIZATION>();
    if (p == POLARIZATION::DUAL) {
      RetType r(RetCode::ERROR_CMD, "Not allow to get dual polarization");
      _logger.error(r.msg());
      return r;
    }
    return convertDictToList(_ui_config.at(mname, name(p)).grid(*field), func);
  }
  return convertDictToList(_ui_config.at(mname).grid(*field), func);
}

// The chain and chip levels are flattened into one list of chips in chain order, and each chip is
// a list of func results per channel. Example: a map {2,1} gives 3 chip lists. Any exception,
// including a too-short grid, becomes ERROR_BF_BEAM.
RetType Vexa::convertDictToList(const ChannelConfig::Grid& config, const std::function<Value(const Value&)>& func) {
  try {
    List out;
    for (std::size_t c = 0; c < _chain_ic_map.size(); ++c)
      for (std::size_t i = 0; i < static_cast<std::size_t>(_chain_ic_map[c]); ++i) {
        List chip;
        for (std::size_t k = 0; k < static_cast<std::size_t>(_num_channel_per_ic); ++k)
          chip.push_back(func(config.at(c).at(i).at(k)));
        out.push_back(Value(std::move(chip)));
      }
    return RetType::withData(Value(std::move(out)));
  } catch (const std::exception& e) {
    _logger.exception("", e);
    return RetType(RetCode::ERROR_BF_BEAM, "exception");
  }
}

// ---- gain and phase setting ---------------------------------------------------------------

RetType Vexa::setChannelParam(const Value& polar, ChannelSel& out) {
  // The selection holds the RF mode, its IC mode and one pointer per selected polarisation into
  // _ui_config. Writes made through those pointers change the UI configuration directly. STANDBY
  // has no gains or phases to set.
  RetType m = getRFMode();
  if (!m.ok()) return m;
  out.mode = m.RetData;
  out.ic_mode = _getICRFMode(out.mode);
  if (out.ic_mode == ICMode::STANDBY) {
    RetType r(RetCode::ERROR_METHOD_NOT_SUPPORT, "STANDBY mode not support to assign gain/phase");
    _logger.error(r.msg());
    return r;
  }
  const std::string ic = name(out.ic_mode);
  out.pol_config.clear();
  if (dualPolarisation()) {
    out.polar = Value(polar.asEnumOf<POLARIZATION>());
    // Dual-polarisation devices get one entry per name that polarNames returns for polar. Single
    // devices get one "NONE" entry.
    for (const auto& p : polarNames(out.polar)) out.pol_config.emplace_back(p, &_ui_config.at(ic, p));
  } else {
    out.polar = Value();
    out.pol_config.emplace_back("NONE", &_ui_config.at(ic));
  }
  return RetType();
}

RetType Vexa::setChannelGainPhase(std::int64_t channel, const Value& gain_db, const Value& phase_deg,
                                  const Value& polar, std::int64_t board, bool applySetting) {
  ChannelSel sel;
  RetType p = setChannelParam(polar, sel);
  if (!p.ok()) return p;
  const std::string ic = name(sel.ic_mode);
  // Whatever this call stored is put back unless it completes.
  ConfigRestore back(_ui_config);

  // Channel 0 takes flat lists covering the whole device, consumed continuously, polarisation by
  // polarisation, chain by chain, chip by chip. Example: a map {2,2} with 4 channels and two
  // polarisations needs 32 entries, of which the first 16 belong to the first polarisation. Longer
  // lists pass, and their extra entries are ignored.
  if (channel == 0) {
    if (!gain_db.isList() || !phase_deg.isList())
      throw TypeError("channel 0 takes a list of gains and a list of phases");
    std::size_t chips = 0;
    for (int n : _chain_ic_map) chips += static_cast<std::size_t>(n);
    const std::size_t need = chips * static_cast<std::size_t>(_num_channel_per_ic) * sel.pol_config.size();
    const List& gains = gain_db.items();
    const List& phases = phase_deg.items();
    for (const auto& [what, list] : {std::pair<const char*, const List*>{"gain list", &gains}, {"phase list", &phases}})
      if (list->size() < need) {
        RetType r(RetCode::ERROR_BF_GAIN, lengthMsg(what, need, list->size()));
        _logger.error(r.msg());
        return r;
      }
    std::size_t next = 0;
    for (auto& [key, cfg] : sel.pol_config) {
      for (std::size_t c = 0; c < _chain_ic_map.size(); ++c)
        for (std::size_t i = 0; i < static_cast<std::size_t>(_chain_ic_map[c]); ++i) {
          auto& g = cfg->GAIN.at(c).at(i);
          auto& ph = cfg->PHASE.at(c).at(i);
          for (std::size_t k = 0; k < static_cast<std::size_t>(_num_channel_per_ic); ++k, ++next) {
            g.at(k) = gains[next];
            ph.at(k) = phases[next];
          }
          const List chip(g.begin(), g.end());
          // Each chip is checked right after its gains are written, using its index within its
          // chain and no common gain. The first failing chip stops the call, and the restore
          // object undoes what was stored.
          RetType r = _checkIcChannelGain(sel.mode, static_cast<std::int64_t>(i), chip, Value(), polarOf(key));
          if (!r.ok()) {
            _logger.error("Set All Channel GainPhase failed: " + Value(chip).repr());
            return r;
          }
        }
      _logger.debug("Set ALL Channel GainPhase into config['" + ic + "']['GAIN'/'PHASE'] = " +
                    gridValue(cfg->GAIN).repr() + "/" + gridValue(cfg->PHASE).repr());
    }
  } else {
    // A single channel takes one number each for gain and phase. Bools are accepted as numbers.
    if (!gain_db.isNumber() && !gain_db.isBool()) throw TypeError(std::string("gain_db must be a number, got ") + gain_db.kindName());
    if (!phase_deg.isNumber() && !phase_deg.isBool())
      throw TypeError(std::string("phase_deg must be a number, got ") + phase_deg.kindName());
    const auto [chain, chip, pos] = _convertChainICCh(channel, board);
    const auto c = static_cast<std::size_t>(chain), i = static_cast<std::size_t>(chip),
               k = static_cast<std::size_t>(pos);
    // The same gain and phase go to every selected polarisation. The chip's whole gain list is
    // then checked for each of them.
    for (auto& [key, cfg] : sel.pol_config) {
      cfg->GAIN.at(c).at(i).at(k) = gain_db;
      cfg->PHASE.at(c).at(i).at(k) = phase_deg;
      const auto& g = cfg->GAIN.at(c).at(i);
      RetType r = _checkIcChannelGain(sel.mode, chip, List(g.begin(), g.end()), Value(), polarOf(key));
      if (!r.ok()) return r;
      _logger.debug("Set Channel GainPhase into config['" + ic + "']['GAIN'/'PHASE'][" + std::to_string(chain) + "][" +
                    std::to_string(chip) + "][" + std::to_string(pos) + "] = " +
                    fmt::format("{:.2f}", number(gain_db)) + "/" + wholeText(phase_deg));
    }
  }

  // With applySetting false, the UI edits are kept and nothing is sent. Otherwise they are
  // converted and sent for beam 0 through _setDeviceControl, and kept only if that succeeds.
  if (!applySetting) {
    back.keep();
    return RetType();
  }
  RetType r = _setDeviceControl(sel.ic_mode);
  if (r.ok()) back.keep();
  return r;
}

// Board 0 means every board. ch_gain then holds one per-channel gain list per board, and
// common_gain may hold one common gain per board. Any other board takes a single channel list and
// an optional single common gain.
RetType Vexa::setIcChannelGain(std::int64_t board, const List& ch_gain, const Value& common_gain, const Value& polar,
                               bool applySetting) {
  ChannelSel sel;
  RetType p = setChannelParam(polar, sel);
  if (!p.ok()) return p;
  const std::string mname = sel.mode.asEnum().name;
  const auto nch = static_cast<std::size_t>(_num_channel_per_ic);
  ConfigRestore back(_ui_config);
  auto refuse = [this](const std::string& msg) {
    RetType r(RetCode::ERROR_BF_GAIN, msg);
    _logger.error(r.msg());
    return r;
  };

  if (board == 0) {
    if (!common_gain.isNone() && !common_gain.isList())
      return refuse("Invalid common_gain type! Please pass list type for all boards.");
    // The common gains are copied so that their rounded values can replace the caller's in this
    // copy.
    List com = common_gain.isList() ? common_gain.items() : List{};
    if (common_gain.isList() && com.size() < static_cast<std::size_t>(_num_board))
      return refuse(lengthMsg("common_gain list", static_cast<std::size_t>(_num_board), com.size()));
    for (auto& [key, cfg] : sel.pol_config) {
      if (ch_gain.size() != static_cast<std::size_t>(_num_board))
        return refuse(lengthMsg("board list", static_cast<std::size_t>(_num_board), ch_gain.size()));
      List stored;
      for (std::size_t b = 0; b < static_cast<std::size_t>(_num_board); ++b) {
        const auto [chain, chip] = _convertBoard(static_cast<std::int64_t>(b) + 1);
        List gains = FromValue<List>::get(ch_gain[b]);
        if (gains.size() != nch) return refuse(lengthMsg("channel gain list", nch, gains.size()));
        // Without a common-gain list, each board is checked with no common gain.
        const Value boardCom = com.empty() ? Value() : com[b];
        RetType r = _checkIcChannelGain(sel.mode, static_cast<std::int64_t>(b), gains, boardCom, polarOf(key));
        if (!r.ok()) {
          _logger.error("Set All IC Gain failed: " + Value(gains).repr());
          return r;
        }
        if (!common_gain.isNone()) {
          _logger.debug(std::to_string(chip) + ":Ori   channel gain: " + Value(gains).repr() + " + " +
                        f6(number(boardCom)));
          // The rounded common gain is what a second polarisation is checked
          // with. An integer is already whole tenths and stays an integer, so
          // integer gains are stored as integers, as on the one-board path.
          const Value rounded = boardCom.isInt() ? boardCom : Value(num::roundTo(number(boardCom), 1));
          com[b] = rounded;
          // Example: a common gain of 1.26 rounds to 1.3, and gains [2, 3] become [3.3, 4.3].
          for (auto& g : gains) g = addNum(g, rounded);
          _logger.debug(std::to_string(chip) + ":Final channel gain: " + Value(gains).repr());
        }
        // A board's gains are stored at the chip that _convertBoard picks for it, the board's last
        // chip.
        cfg->GAIN.at(static_cast<std::size_t>(chain)).at(static_cast<std::size_t>(chip)) =
            std::vector<Value>(gains.begin(), gains.end());
        stored.push_back(Value(std::move(gains)));
      }
      _logger.debug("Set All IC Gain: " + Value(std::move(stored)).repr());
    }
  } else {
    // A single board needs exactly one gain per channel, and common_gain must be a number or None.
    if (ch_gain.size() != nch) return refuse(lengthMsg("channel gain list", nch, ch_gain.size()));
    if (!common_gain.isNone() && !common_gain.isNumber())
      throw TypeError(std::string("common_gain must be a number, got ") + common_gain.kindName());
    const auto [chain, chip] = _convertBoard(board);
    for (auto& [key, cfg] : sel.pol_config) {
      // The check gets the zero-based board index and the unrounded common gain.
      RetType r = _checkIcChannelGain(sel.mode, board - 1, ch_gain, common_gain, polarOf(key));
      if (!r.ok()) return r;
      List gains = ch_gain;
      if (!common_gain.isNone()) {
        _logger.debug("Ori   channel gain: " + Value(gains).repr() + " + " + f6(number(common_gain)));
        // On this path the common gain is added without rounding.
        for (auto& g : gains) g = addNum(g, common_gain);
        _logger.debug("Final channel gain: " + Value(gains).repr());
      }
      _logger.debug("[" + key + "] Set IC Gain:" + Value(gains).repr() + " into config['" + mname + "']['GAIN'][" +
                    std::to_string(chain) + "][" + std::to_string(chip) + "]");
      cfg->GAIN.at(static_cast<std::size_t>(chain)).at(static_cast<std::size_t>(chip)) =
          std::vector<Value>(gains.begin(), gains.end());
    }
  }

  if (!applySetting) {
    back.keep();
    return RetType();
  }
  // As in setChannelGainPhase, the UI edits survive only when the device-control conversion and
  // send succeed.
  RetType r = _setDeviceControl(sel.ic_mode);
  if (r.ok()) back.keep();
  return r;
}

}  // namespace plvcore::vaqdev
