// Beam control of the beamformer box: steering by angle, the phase matrix
// of an angle pair, stored beam groups and fast parallel mode.
#include <cmath>
#include <numbers>

#include "core/guard.hpp"
#include "core/utils.hpp"
#include "vaqdev/vexa/vexa.hpp"
#include "vaqdev/vexa/vexa_values.hpp"

namespace plvcore::vaqdev {

using namespace vexavals;

namespace {
// Both fast-parallel operations return this text with ERROR_FW_NOT_SUPPORT when the firmware
// version compares at or below 1.2.9.
constexpr const char* kFwRefusal =
    "This FW not support FPGA & beam table functions, please upgrade FW to v1.2.10 or later";
constexpr double kPi = std::numbers::pi;
}  // namespace

// ---- beam steering ----------------------------------------------------------------

RetType Vexa::setBeamAngle(const Value& gain_db, const Value& theta, const Value& phi, const Value& polar,
                           const Value& mode) {
  // The mode is resolved first: none takes the device's current mode from getRFMode, and an int
  // becomes the RFMode member with that value; the resolved member's name then keys the requested
  // configuration in _ui_config.
  Value m = mode;
  if (m.isNone()) {
    RetType r = getRFMode();
    if (!r.ok()) return r;
    m = r.RetData;
  } else if (m.isInt()) {
    m = Value(enumFromInt<RFMode>(m.asInt()));
  }
  const ICMode ic = _getICRFMode(m);
  const std::string mname = m.asEnum().name;

  // On a dual-polarisation device the polar selection picks one or both branches through
  // polarNames; otherwise the mode's single branch is used and pol stays none, which is what
  // _checkBeam then receives.
  std::vector<ChannelConfig*> cfgs;
  Value pol;
  if (dualPolarisation()) {
    pol = Value(polar.asEnumOf<POLARIZATION>());
    for (const auto& p : polarNames(pol)) cfgs.push_back(&_ui_config.at(mname, p));
  } else {
    cfgs.push_back(&_ui_config.at(mname));
  }

  RetType chk = _checkBeam(m, gain_db, theta, phi, pol);
  if (!chk.ok()) return chk;
  // _checkBeam hands back the original gain and theta but a normalised phi, and the phase matrix
  // is built from that phi.
  const Value gain = chk.RetData[0], th = chk.RetData[1], ph = chk.RetData[2];
  RetType mat = _convertAngleToPhaseMatrix(th, ph);
  if (!mat.ok()) return mat;
  const ChannelConfig::Grid phases = gridFromValue(mat.RetData);

  // A failed conversion or send leaves the requested configuration as it was.
  ConfigRestore back(_ui_config);
  // Every selected branch gets the same phase grid, and every channel of every chip in every chain
  // is enabled with one common gain; the loop bounds come from _chain_ic_map and
  // _num_channel_per_ic.
  for (ChannelConfig* cfg : cfgs) {
    cfg->PHASE = phases;
    for (std::size_t c = 0; c < _chain_ic_map.size(); ++c)
      for (std::size_t i = 0; i < static_cast<std::size_t>(_chain_ic_map[c]); ++i)
        for (std::size_t k = 0; k < static_cast<std::size_t>(_num_channel_per_ic); ++k) {
          cfg->DISABLE.at(c).at(i).at(k) = Value(0);
          cfg->GAIN.at(c).at(i).at(k) = gain;
        }
  }
  RetType r = _setDeviceControl(ic);
  if (!r.ok()) return r;
  back.keep();
  _logger.info("setBeamAngle(): theta/phi: " + wholeText(th) + "/" + wholeText(ph) +
               " with gain: " + fmt::format("{:2.1f}", number(gain)) + " -> " + name(r.RetCode));
  return r;
}

RetType Vexa::_checkBeam(const Value& mode, const Value& gain_db, const Value& theta, const Value& phi,
                         const Value& polar) {
  // The kit information supplies the theta limit here and the element spacing later, so the kit
  // table must already be loaded.
  if (!_checkState(DevInitState::ST_KELVO_TABLE)) return RetType(RetCode::ERROR_BF_KELVO, "Invalid state while checkBeam");
  RetType kit = kelvoMgr("getKelvoInfo").getKelvoInfo();
  if (!kit.ok()) return kit;

  Value p;
  // One board whose chip holds exactly one row is a linear array, so phi is snapped to the
  // 180-degree grid; in every other case phi is wrapped into [0, 360) with its type kept, e.g. an
  // int -90 becomes 270.
  if (_num_board == 1 && static_cast<double>(_num_channel_per_ic) / static_cast<double>(_num_channel_per_row) == 1.0)
    p = _phaseDegShift(phi, 180);  // a linear array steers along 0 or 180 degrees
  else if (phi.isInt())
    p = Value(num::floorMod(phi.asInt(), std::int64_t{360}));
  else
    p = Value(num::floorMod(number(phi), 360.0));

  // The second STEERING_H entry bounds theta on both sides: with a limit of 60, theta -60 passes
  // and -61 fails.
  const double limit = number(kit.RetData["STEERING_H"][1]);
  if (std::fabs(number(theta)) > limit) {
    kit.RetCode = RetCode::ERROR_BF_BEAM;
    kit.RetMsg = "Set BeamAngle: Invalid theta: " + wholeText(theta);
    _logger.error(kit.msg());
    return kit;
  }
  RetType r = _checkDR(mode, gain_db, polar);
  if (r.ok()) r.RetData = Value::tuple({gain_db, theta, p});
  return r;
}

RetType Vexa::_convertAngleToPhaseMatrix(const Value& theta, const Value& phi) {
  return guarded(_logger, RetCode::ERROR_BF_PHASE, "exception", [&]() -> RetType {
    if (Utils::fromLib()) Utils::_setFuncName("AngleToPhaseMatrix");
    const double freq = number(_freq);
    // lambda = 300 / freq, so 28 GHz gives about 10.71; the kit's SPACING must use the same unit.
    if (freq == 0) throw ValueError("an operating frequency of 0 GHz has no wavelength");
    const double lambda = 3e2 / freq;
    RetType kit = kelvoMgr("getKelvoInfo").getKelvoInfo();
    if (!kit.ok()) return kit;
    const Value& spacing = kit.RetData["SPACING"];
    if (spacing.size() != 2) throw ValueError("SPACING holds " + std::to_string(spacing.size()) + " values, not 2");
    const double sx = number(spacing[0]), sy = number(spacing[1]);
    const double t = number(theta), f = number(phi);
    const double tr = t * kPi / 180.0, fr = f * kPi / 180.0;
    // The column step px and the row step py are the free-space phase differences
    // 2*pi*s/lambda*sin(theta)*cos(phi) (or sin(phi)), converted to degrees: with sx = lambda/2,
    // theta 30 and phi 0, px is 90 and py is 0.
    double px = (2 * sx * kPi / lambda * std::sin(tr) * std::cos(fr)) * 180.0 / kPi;
    double py = (2 * sy * kPi / lambda * std::sin(tr) * std::sin(fr)) * 180.0 / kPi;
    // On a single-polarisation device beyond 30 degrees both steps are scaled by 1 +
    // 0.015*(|theta| - 31); theta 45 gives a factor of 1.21.
    if (_num_polarization < 2 && std::fabs(t) > 30) {
      const double factor = 1 + 0.015 * (std::fabs(t) - 31);
      px *= factor;
      py *= factor;
    }
    const std::string label = Utils::_getFuncName();
    _logger.debug("[" + label + "] PhaseDiff, X:" + f6(px) + ", Y:" + f6(py));

    // The channels of a chip must form whole rows, e.g. 16 channels in rows of 4 give 4 rows.
    const int row = _num_channel_per_row;
    if (row < 1 || _num_channel_per_ic % row != 0)
      throw ValueError("channels per chip " + std::to_string(_num_channel_per_ic) +
                       " are not whole rows of " + std::to_string(row));
    const int rows = _num_channel_per_ic / row;
    const bool debug = _logger.debugEnabled();
    // rowPhase is never reset, so it keeps growing across rows, chips and chains, and the values
    // are not wrapped; with two rows of two, px 90 and py 10, chip 0 gets 0, 90, 10, 100 and chip
    // 1 gets 20, 110, 30, 120.
    double rowPhase = 0;
    List chains;
    for (std::size_t c = 0; c < _chain_ic_map.size(); ++c) {
      List chips;
      for (int i = 0; i < _chain_ic_map[c]; ++i) {
        List vals;
        for (int r = 0; r < rows; ++r) {
          for (int col = 0; col < row; ++col) {
            const double v = rowPhase + col * px;
            vals.push_back(Value(v));
            if (debug)
              _logger.debug(fmt::format("phase c{}/ic{}/r{}/ch{}: {:10.6f}", c, i, r, col, v));
          }
          rowPhase += py;
        }
        chips.push_back(Value(std::move(vals)));
      }
      chains.push_back(Value(std::move(chips)));
    }
    // The result is nested as [chain][chip][flat channel list], which is the shape gridFromValue
    // reads.
    return RetType::withData(Value(std::move(chains)));
  });
}

// ---- stored beams -------------------------------------------------------------------

RetType Vexa::_syncBeamPatternTable(const Value& mode, std::int64_t beamId, std::int64_t step) {
  if (Utils::fromLib()) Utils::_setFuncName("SyncBeamTable");
  const RFMode m = mode.asEnumOf<RFMode>();
  const std::string mname = name(m);
  // The group's last id in long double, which holds it exactly also past the
  // 64-bit range.
  _logger.debug(fmt::format("{} with {} beamID: {:02d}-{:02.0f}", Utils::_getFuncName(), mname, beamId,
                            static_cast<long double>(beamId) + static_cast<long double>(step) - 1.0L));
  const ICMode ic = _getICRFMode(Value(m));
  BeamPatternTableManager& beams = beamMgr("getBeamPattern");

  // The group holds one ChainConfig for each id from beamId to beamId + step - 1; a step of 0 or
  // less leaves it empty, which is reported as ERROR_BF_BEAM_FILE.
  std::vector<ChainConfig> group;
  // Counted from the first id, so no id past the 64-bit range is formed.
  for (std::int64_t n = 0; n < step; ++n) {
    std::int64_t id = 0;
    // If the next id would overflow, the group ends there and keeps the beams collected so far.
    if (__builtin_add_overflow(beamId, n, &id)) break;
    _logger.info("BeamID: " + std::to_string(id));
    const Value beam = beams.getBeamPattern(m, id).RetData;
    // Each beam starts from a fresh copy: _ui_config itself never changes.
    // A stored beam names no polarisation: it goes to every branch.
    ChainConfig cfgs = uiChainConfig(mname);
    // A BEAM-type entry is steered by its stored theta/phi and gives every channel the single db
    // gain.
    if (enumFromInt<BeamType>(beam["beam_type"].asInt()) == BeamType::BEAM) {
      const Value& bc = beam["beam_config"];
      RetType mat = _convertAngleToPhaseMatrix(bc["theta"], bc["phi"]);
      if (!mat.ok()) return mat;
      const ChannelConfig::Grid phase = gridFromValue(mat.RetData);
      for (ChannelConfig& cfg : cfgs) {
        cfg.PHASE = phase;
        fillConfigData(cfg.GAIN, bc["db"]);
      }
    } else {
      // Any other entry is read per board and channel: the channel's gain is its db plus the
      // board's common_db, with none counting as 0, so a db of 3 with a common_db of -2 gives 1.
      const Value& cc = beam["channel_config"];
      for (int b = 1; b <= _num_board; ++b) {
        const Value& brd = cc["board_" + std::to_string(b)];
        const Value& com = brd["common_db"];
        for (int ch = 1; ch <= _num_channel_per_ic; ++ch) {
          const auto [c, i, k] = _convertChainICCh(ch, b);
          const Value& e = brd["channel_" + std::to_string(k + 1)];
          const auto uc = static_cast<std::size_t>(c), ui = static_cast<std::size_t>(i), uk = static_cast<std::size_t>(k);
          const Value gain = addNum(e["db"], com.isNone() ? Value(0) : com);
          for (ChannelConfig& cfg : cfgs) {
            cfg.DISABLE.at(uc).at(ui).at(uk) = e["sw"];
            cfg.GAIN.at(uc).at(ui).at(uk) = gain;
            cfg.PHASE.at(uc).at(ui).at(uk) = e["deg"];
          }
          _logger.debug("Store Channel GainPhase into beam config['" + mname + "']['GAIN'/'PHASE'][" +
                        std::to_string(c) + "][" + std::to_string(i) + "][" + std::to_string(k) + "] = " +
                        f6(number(gain)) + "/" + wholeText(e["deg"]));
        }
      }
    }
    group.push_back(std::move(cfgs));
  }
  if (group.empty()) {
    RetType r(RetCode::ERROR_BF_BEAM_FILE, Utils::_getFuncName() + ": config count is empty");
    _logger.error(r.msg());
    return r;
  }
  // All beams go to the device in one call that starts at beamId.
  RetType r = _setDeviceControl(ic, beamId, &group);
  if (r.ok()) _logger.info(Utils::_getFuncName() + ": " + name(r.RetCode));
  return r;
}

// ---- fast parallel mode ----------------------------------------------------------------

std::optional<RetType> Vexa::showErrorMsg(const RetType& ret, const std::string& func_msg) {
  // A failure is replaced by a new ERROR_BF_BEAM result, so the original code and message are not
  // passed on.
  if (ret.ok()) return std::nullopt;
  return RetType(RetCode::ERROR_BF_BEAM, func_msg + " failed due to network issue");
}

RetType Vexa::getFastParallelMode() {
  // Firmware reported as 0.0.0 also falls under this refusal.
  if (_fw_ver <= VER("1.2.9")) {
    RetType r(RetCode::ERROR_FW_NOT_SUPPORT, kFwRefusal);
    _logger.error(r.msg());
    return r;
  }
  bool ready = true;
  // The mode counts as ON only if all three queries answer truthy; the first falsy answer stops
  // the loop, and a failed query returns its own error.
  for (const char* key : {"_queryTDBS", "_queryFBS", "_queryExtSPI"}) {
    RetType r = _invoke(key);
    if (!r.ok()) return r;
    ready = r.RetData.truthy();
    if (!ready) break;
  }
  _logger.info(std::string("Current FastParallelMode: ") + (ready ? "ON" : "OFF"));
  return RetType::withData(Value(ready));
}

RetType Vexa::setFastParallelMode(bool toEnable) {
  if (_fw_ver <= VER("1.2.9")) {
    RetType r(RetCode::ERROR_FW_NOT_SUPPORT, kFwRefusal);
    _logger.error(r.msg());
    return r;
  }
  RetType now = getFastParallelMode();
  // Nothing is sent when the mode already matches; if the query failed or gave no bool, the switch
  // goes ahead.
  if (now.RetData.isBool() && now.RetData.asBool() == toEnable) return RetType();
  // Enabling first loads the beam table and syncs it to the device, then sets fast beam mode and
  // then external SPI; disabling undoes them in the reverse order.
  if (toEnable) {
    RetType r = _loadBeamPatternTable(false, true);
    if (!r.ok()) return r;
    if (auto e = showErrorMsg(invokeCmd("_setFastBeamMode", Value(true)), "_setFastBeamMode(True)")) return *e;
    if (auto e = showErrorMsg(invokeCmd("_setExtSPI", Value(true)), "_setExtSPI(True)")) return *e;
  } else {
    if (auto e = showErrorMsg(invokeCmd("_setExtSPI", Value(false)), "_setExtSPI(False)")) return *e;
    if (auto e = showErrorMsg(invokeCmd("_setFastBeamMode", Value(false)), "_setFastBeamMode(False)")) return *e;
  }
  _logger.info(std::string("Turned ") + (toEnable ? "ON" : "OFF") + " FastParallelMode done");
  return RetType();
}

}  // namespace plvcore::vaqdev
