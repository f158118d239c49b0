// Channel switching, common gain and the device-control conversion of the
// dual-polarisation chip. The configuration holds only what the device took:
// an operation whose command is refused puts back what it changed.
#include <fmt/format.h>

#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "vaqdev/fennic/fennic.hpp"
#include "vaqdev/fennic/fennic_protocol.hpp"
#include "vaqdev/vaqdev_flags.hpp"
#include "vaqdev/vexa/vexa_values.hpp"

namespace plvcore::vaqdev {

namespace {

// The single polarisations that `p` contains, in the order of fennproto::kPolarisations. Loops
// over the result run once per member, so a combined polarisation gives one pass for each.
std::vector<POLARIZATION> polarsOf(POLARIZATION p) {
  std::vector<POLARIZATION> out;
  for (POLARIZATION q : fennproto::kPolarisations)
    if (contains(p, q)) out.push_back(q);
  return out;
}

// Maps the caller's disable flag to the 0/1 stored in DISABLE. true or any nonzero int gives 1 (5
// gives 1); false or 0 gives 0. Anything else raises TypeError before anything changes.
int switchFlag(const Value& disable) {
  if (disable.isBool()) return disable.asBool() ? 1 : 0;
  if (disable.isInt()) return disable.asInt() != 0 ? 1 : 0;
  throw TypeError(std::string("disable: expected bool or int, got ") + disable.kindName());
}

// Converts each value through vexavals::number, in order, so the chip conversion gets plain reals.
std::vector<double> numbers(const std::vector<Value>& vs) {
  std::vector<double> out;
  out.reserve(vs.size());
  for (const Value& v : vs) out.push_back(vexavals::number(v));
  return out;
}

}  // namespace

// ---- channel switching ----------------------------------------------------------------

RetType Fennic::switchChannel(std::int64_t channel, const Value& disable, const Value& polar) {
  const POLARIZATION p = polarisation(polar);
  // The current RF mode decides which chip-mode entry of both configurations changes; the caller
  // picks only the polarisation.
  const ICMode mode = _getICRFMode(_rf_mode);
  const std::string mname = name(mode);
  // A chip mode without configuration (STANDBY, SLEEP) has no entry: KeyError.
  _dev_config.at(mname, name(POLARIZATION::HORIZON));
  const int flag = switchFlag(disable);
  // The chain command carries every value of the chain: from a configuration
  // nobody read or set, it would overwrite the chip's real gains and phases.
  if (!configKnown(mname)) {
    RetType e(RetCode::ERROR_BF_STATE, "Switch channel: the " + mname +
                                           " configuration of the device is not known; read it back or set it first");
    _logger.error(e.msg());
    return e;
  }
  // The guards put the UI and device configurations back unless keep() is reached, so a refused
  // chain command leaves the stored configuration as it was.
  vexavals::ConfigRestore uiBack(_ui_config), devBack(_dev_config);
  // After the all-channels loop this holds the last chain index visited. It stays -1 only when the
  // chain map is empty.
  std::int64_t chain = -1;
  if (channel == 0) {
    for (POLARIZATION q : polarsOf(p)) {
      ChannelConfig& ui = _ui_config.at(mname, name(q));
      ChannelConfig& dev = _dev_config.at(mname, name(q));
      // Covers every chain, every chip of it (the count comes from _chain_ic_map) and every
      // channel per chip. For example, a map {2} with 4 channels per chip sets 8 entries per
      // polarisation.
      for (std::size_t c = 0; c < _chain_ic_map.size(); ++c) {
        chain = static_cast<std::int64_t>(c);
        for (std::size_t i = 0; i < static_cast<std::size_t>(_chain_ic_map[c]); ++i)
          for (std::size_t k = 0; k < static_cast<std::size_t>(_num_channel_per_ic); ++k) {
            ui.DISABLE.at(c).at(i).at(k) = Value(flag);
            dev.DISABLE.at(c).at(i).at(k) = Value(flag);
          }
      }
    }
    _logger.debug("Set all ui/device config['" + mname + "']['DISABLE'] = " + std::to_string(flag));
  } else {
    // Converted before anything is stored: a negative channel raises here.
    const auto [c, i, k] = _convertChainICCh(channel, -1);
    chain = c;
    const auto uc = static_cast<std::size_t>(c), ui = static_cast<std::size_t>(i), uk = static_cast<std::size_t>(k);
    // The one channel is set in each selected polarisation; the other polarisation's entries are
    // untouched.
    for (POLARIZATION q : polarsOf(p)) {
      _ui_config.at(mname, name(q)).DISABLE.at(uc).at(ui).at(uk) = Value(flag);
      _dev_config.at(mname, name(q)).DISABLE.at(uc).at(ui).at(uk) = Value(flag);
      _logger.debug(fmt::format("Set device config['{}']['{}']['DISABLE'][{}][{}][{}] = {}", mname, name(q), c, i, k,
                                flag));
    }
  }
  // Sends the whole chain built from the stored configuration. The guards are released only when
  // the device took it.
  RetType r = _setChainConfig(mode, chain);
  if (r.ok()) {
    uiBack.keep();
    devBack.keep();
  }
  return r;
}

// ---- common gain -------------------------------------------------------------------------

RetType Fennic::setIcComGain(const Value& polar, std::int64_t board, const Value& common_gain) {
  // STANDBY and SLEEP have no common gain; they are refused before the polarisation or gain
  // argument is checked.
  const FennicRFMode rf = fennicMode(_rf_mode);
  if (rf == FennicRFMode::STANDBY || rf == FennicRFMode::SLEEP) {
    RetType e(RetCode::ERROR_CMD, name(rf) + " mode not support to assign common gain");
    _logger.error(e.msg());
    return e;
  }
  const ICMode mode = _getICRFMode(_rf_mode);
  const std::string mname = name(mode);
  const POLARIZATION p = polarisation(polar);
  // `number` admits only an int or a real. The converted value feeds the step arithmetic, while
  // the range check gets the caller's original value.
  const double gain = vexavals::number(number(common_gain, "common_gain"));

  const std::vector<POLARIZATION> pols = polarsOf(p);
  // Pointers into COM_STEP of the device configuration, one per selected polarisation, written in
  // place as steps are computed.
  std::vector<ChannelConfig::ChipList*> steps;
  for (POLARIZATION q : pols) steps.push_back(&_dev_config.at(mname, name(q)).COM_STEP);
  // A polarisation's steps stay only once the device took its command.
  std::vector<ChannelConfig::ChipList> saved;
  for (auto* s : steps) saved.push_back(*s);
  std::vector<bool> taken(pols.size(), false);
  // Restores the saved steps of each polarisation whose command was not taken. A polarisation
  // already taken keeps its new steps, so if the second command is refused, the first
  // polarisation's steps stay.
  auto putBack = [&] {
    for (std::size_t i = 0; i < pols.size(); ++i)
      if (!taken[i]) *steps[i] = saved[i];
  };
  // The step is twice the difference between the second COMDR value and the gain, cut toward zero.
  // COMDR[1] = 10 with gain 4.3 gives (10 - 4.3) * 2 = 11.4, so 11.
  auto stepOf = [&](const Value& comdr) { return num::truncToInt((vexavals::number(comdr[1]) - gain) * 2); };
  const Value rfValue(rf);

  auto run = [&]() -> RetType {
    RetType ret;
    // Board 0: every board's step is computed and stored per polarisation, then one all-chips
    // command per polarisation carries the step from the loop's last board.
    if (board == 0) {
      for (std::size_t i = 0; i < pols.size(); ++i) {
        const Value pol(pols[i]);
        std::int64_t step = 0;
        for (std::int64_t b = 0; b < _num_board; ++b) {
          // Boards are numbered from 1 for _convertBoard but from 0 for the calibration lookup and
          // the range check.
          const auto [chain, chip] = _convertBoard(b + 1);
          const Value comdr = caliMgr("_getBoardCOMDR")._getBoardCOMDR(rfValue, b)[name(pols[i])];
          // The range check first: only a gain in range has a step to compute.
          RetType c = _checkCommonGain(rfValue, b, common_gain, pol);
          if (!c.ok()) return c;
          step = stepOf(comdr);
          steps[i]->at(static_cast<std::size_t>(chain)).at(static_cast<std::size_t>(chip)) = Value(step);
        }
        ret = invokeCmd("_setAllCom", Value(fennproto::joinValues(
                                          List{Value(value(mode)), Value(_getABValue(pol)), Value(step)})));
        // A refused command ends here, as on the one-board path: a later
        // accepted one must not hide it.
        if (!ret.ok()) return ret;
        taken[i] = true;
      }
      return ret;
    }
    // For one board, its chain and chip locate the stored step. `b` is the 0-based index that the
    // calibration and the command use: board 3 gives b = 2.
    const auto [chain, chip] = _convertBoard(board);
    const std::int64_t b = board - 1;
    // The board's whole per-polarisation COMDR record is fetched once here and indexed by
    // polarisation name inside the loop.
    const Value comdr = caliMgr("_getBoardCOMDR")._getBoardCOMDR(rfValue, b);
    for (std::size_t i = 0; i < pols.size(); ++i) {
      const Value pol(pols[i]);
      RetType c = _checkCommonGain(rfValue, b, common_gain, pol);
      if (!c.ok()) return c;
      const std::int64_t step = stepOf(comdr[name(pols[i])]);
      steps[i]->at(static_cast<std::size_t>(chain)).at(static_cast<std::size_t>(chip)) = Value(step);
      ret = invokeCmd("_setIcComGain", Value(fennproto::joinValues(List{Value(b), Value(value(mode)),
                                                                         Value(_getABValue(pol)), Value(step)})));
      if (!ret.ok()) return ret;
      taken[i] = true;
      _logger.debug("[" + name(rf) + "_" + name(pols[i]) + "] Set board: " + std::to_string(board) +
                    " common gain step: " + std::to_string(step));
    }
    return ret;
  };
  try {
    // A refusal, a range failure or an exception restores the steps of the polarisations not yet
    // taken before the result or exception goes on.
    RetType r = run();
    if (!r.ok()) putBack();
    return r;
  } catch (...) {
    putBack();
    throw;
  }
}

// ---- device control ----------------------------------------------------------------------

RetType Fennic::_setDeviceControl(ICMode mode, std::int64_t beamID, std::vector<ChainConfig>* refConfigList) {
  // Sets the label that conversion messages and errors use when the call comes through the
  // library.
  if (vaqdev::fromLib()) Utils::_setFuncName("DevCtrl");
  try {
    return deviceControlSteps(mode, beamID, refConfigList);
  } catch (const std::exception& e) {
    _logger.exception("exception", e);
    // The label of the moment: a chain command already sent has set its own.
    return RetType(RetCode::ERROR_BF_BEAM, "Unknown exception at " + Utils::_getFuncName());
  }
}

RetType Fennic::deviceControlSteps(ICMode mode, std::int64_t beamID, std::vector<ChainConfig>* refConfigList) {
  const std::string mname = name(mode);
  // Calibration and the antenna kit are fetched once per call. A kit that cannot be read stops the
  // conversion before anything is sent.
  const Value& cali = caliMgr("_CaliTable").polarRecord();
  RetType kit = kelvoMgr("getKelvoInfo").getKelvoInfo();
  if (!kit.ok()) throw RuntimeError("no antenna kit to convert with: " + kit.str());
  // Kit offsets are stored per chip mode and then per polarisation, with nch entries per chip laid
  // end to end.
  const Value& kitOffsets = kit.RetData["OFFSET_" + mname];
  const bool debug = _logger.debugEnabled();
  const auto nch = static_cast<std::size_t>(_num_channel_per_ic);
  const std::string hName = name(POLARIZATION::HORIZON), vName = name(POLARIZATION::VERTICAL);

  std::vector<ChainConfig> own;
  std::vector<ChainConfig>* refs = refConfigList;
  // Without caller-supplied configurations only beam 0 is possible. It converts the current UI
  // configuration of both polarisations as a single entry.
  if (!refs) {
    if (beamID != 0) throw ValueError("beam id " + std::to_string(beamID) + " needs its beam configurations");
    own.push_back(ChainConfig{_ui_config.at(mname, hName), _ui_config.at(mname, vName)});
    refs = &own;
  }
  if (_chain_ic_map.empty()) throw ValueError("the chain map is empty: nothing to convert");

  RetType ret;
  // Chains are converted and sent one at a time. A failure returns at once, and earlier chains
  // stay sent.
  for (std::size_t c = 0; c < _chain_ic_map.size(); ++c) {
    std::vector<ChainConfig> list;
    for (std::size_t i = 0; i < refs->size(); ++i) {
      ChainConfig& ui = (*refs)[i];
      if (ui.size() != 2) throw ValueError("a configuration needs both polarisations");
      // Each entry starts from the stored device configuration. With beam 0 that already holds the
      // chains converted earlier in this call, so the final entry carries all chains.
      ChainConfig dev{_dev_config.at(mname, hName), _dev_config.at(mname, vName)};
      for (std::size_t pi = 0; pi < 2; ++pi) {
        const std::string& pname = pi == 0 ? hName : vName;
        const Value& dr = cali["DR"][mname][pname];
        for (std::size_t k = 0; k < static_cast<std::size_t>(_chain_ic_map[c]); ++k) {
          // Calibration records are looked up by chip index within the chain, counting from 1:
          // chip k uses BOARD_(k+1).
          const Value& boardEntry = cali["BOARD_" + std::to_string(k + 1)][mname][pname];
          const std::string label = Utils::_getFuncName();
          if (debug)
            _logger.debug(fmt::format("{}-cfg{}: {}-{} c{}/ic{}", label, i, mname, pname, c, k));
          ChannelConfig& u = ui[pi];
          auto& phases = u.PHASE.at(c).at(k);
          fennproto::ChipInput in;
          in.phase = numbers(phases);
          in.gain = numbers(u.GAIN.at(c).at(k));
          for (std::size_t h = 0; h < nch; ++h)
            in.kitOffset.push_back(vexavals::number(kitOffsets[pname][k * nch + h]));
          in.caliOffset = numbers(boardEntry["OFFSET"].items());
          in.dr = dr;
          in.eledr = vexavals::number(boardEntry["ELEDR"]);
          in.comdr = boardEntry["COMDR"];
          in.debugLines = debug;
          const fennproto::ChipSteps s = fennproto::convertChip(in, label);
          if (debug)
            for (const auto& line : s.debug) _logger.debug(line);
          // The request's phases become the chip's phase steps, as in the
          // stored beams that a caller hands in.
          for (std::size_t h = 0; h < s.phase.size(); ++h) phases.at(h) = Value(s.phase[h]);
          // A failed conversion returns before anything of this chain is sent. By then the
          // request's phases for this chip have already been replaced.
          if (s.failure) {
            RetType e(RetCode::ERROR_BF_BEAM, *s.failure);
            _logger.error(e.msg());
            return e;
          }
          ChannelConfig& d = dev[pi];
          for (std::size_t h = 0; h < s.gain.size(); ++h) {
            // DISABLE is copied as requested, gain and phase take the chip steps, and the chip's
            // common step comes from the conversion.
            d.DISABLE.at(c).at(k).at(h) = u.DISABLE.at(c).at(k).at(h);
            d.GAIN.at(c).at(k).at(h) = Value(s.gain[h]);
            d.PHASE.at(c).at(k).at(h) = Value(s.phase[h]);
          }
          d.COM_STEP.at(c).at(k) = Value(s.comStep);
        }
      }
      list.push_back(std::move(dev));
    }
    // All entries of one chain go out in one call, together with the beam id.
    ret = _setChainConfig(mode, static_cast<std::int64_t>(c), beamID, list);
    if (!ret.ok()) {
      _logger.error(Utils::_getFuncName() + ": chain_" + std::to_string(c) + " failed");
      return ret;
    }
    // Only beam 0 updates the stored device configuration, from the first entry, and marks it
    // known so switchChannel may send chains again. Other beams leave it unchanged.
    if (beamID == 0) {
      _dev_config.at(mname, hName) = list.front()[0];
      _dev_config.at(mname, vName) = list.front()[1];
      markConfigKnown(mname, true);
    }
  }
  return ret;
}

}  // namespace plvcore::vaqdev
