// Gain range checks of the beamformer box: the dynamic range of an RF mode,
// a board's common-arm range, its element range and the 0.5 dB grid.
#include <algorithm>
#include <cmath>

#include "core/utils.hpp"
#include "vaqdev/tables/table_db.hpp"
#include "vaqdev/vexa/vexa.hpp"
#include "vaqdev/vexa/vexa_values.hpp"

namespace plvcore::vaqdev {

using namespace vexavals;

namespace {

bool onGrid(double g) { return std::fmod(g, 0.5) == 0.0; }

// Both polarisations for none or DUAL, else the one named.
std::vector<std::string> checkedPolarisations(const Value& polar) {
  if (polar.isNone()) return {kPolarNames[0], kPolarNames[1]};
  return polarNames(polar);
}

// The board look-ups index their tables by RFMode: a chip or multi-chip
// mode member goes in as the RFMode of its name.
Value boardMode(const Value& mode) {
  // Non-enum values such as integers, and RFMode members, pass unchanged; any other enum member is
  // matched to RFMode by its name alone.
  if (!mode.isEnum() || mode.isEnumOf<RFMode>()) return mode;
  const auto m = enumFromName<RFMode>(mode.asEnum().name);
  // A member name with no RFMode counterpart cannot be looked up, so this throws before any table
  // is read.
  if (!m) throw ValueError("mode " + mode.asEnum().name + " has no calibration ranges");
  return Value(*m);
}

}  // namespace

RetType Vexa::_checkDR(const Value& mode, const Value& gain, const Value& polar) {
  RetType dr = caliMgr("getDR").getDR(mode);
  // No range to check against (a standby mode): the look-up's word stands.
  if (!dr.ok() || dr.RetData.isNone()) return dr;
  const double g = number(gain);
  auto refuse = [this](const std::string& msg) {
    _logger.error(msg);
    return RetType(RetCode::ERROR_BF_GAIN, msg);
  };
  // A per-polarisation table without a polarisation: both are checked.
  const bool perPolar = !polar.isNone() || dr.RetData.isDict();
  // Without a polarisation and with a flat pair, one pass runs, and HORIZON serves only as the
  // message label.
  const std::vector<std::string> pols =
      polar.isNone() ? (perPolar ? std::vector<std::string>{kPolarNames[0], kPolarNames[1]}
                                 : std::vector<std::string>{kPolarNames[0]})
                     : polarNames(polar);
  for (const auto& p : pols) {
    const Value& pair = perPolar ? dr.RetData[p] : dr.RetData;
    // Example: pair [-10, 20] and gain 25 refuse with "[HORIZON] Gain:25.0 > Max DR:20.0". The
    // range comes before the grid, so 25.3 also reports the range error.
    const double lo = number(pair[0]), hi = number(pair[1]);
    if (g < lo) return refuse("[" + p + "] Gain:" + f1(g) + " < Min DR:" + f1(lo));
    if (g > hi) return refuse("[" + p + "] Gain:" + f1(g) + " > Max DR:" + f1(hi));
  }
  // The grid check runs once, after every polarisation has passed its range.
  if (!onGrid(g)) return refuse("Gain:" + f1(g) + " must be multiples of 0.5 db!");
  return RetType();
}

RetType Vexa::_checkCommonGain(const Value& mode, std::int64_t board_idx, const Value& user_com_gain,
                               const Value& polar) {
  // The board range is fetched once. On a dual device it is indexed by polarisation name below; on
  // a single device it is the pair itself.
  const Value range = caliMgr("_getBoardCOMDR")._getBoardCOMDR(boardMode(mode), board_idx);
  const double g = number(user_com_gain);
  // board_idx counts from zero, but the message numbers boards from 1.
  const std::string head = "Board_" + std::to_string(board_idx + 1) + ": common_gain:" + f1(g);
  auto check = [&](const Value& pair) {
    std::string msg;
    // The range is tested before the grid, so a value that is both out of range and off-grid
    // reports only the range.
    if (g < number(pair[0]) || g > number(pair[1]))
      msg = head + " not in range(" + pair.repr() + ")!";
    else if (!onGrid(g))
      msg = head + " must be multiples of 0.5 db!";
    else
      return RetType();
    _logger.error(msg);
    return RetType(RetCode::ERROR_BF_GAIN, msg);
  };
  if (!dualPolarisation()) return check(range);
  // Stops at the first failing polarisation and returns its error.
  for (const auto& p : checkedPolarisations(polar)) {
    RetType r = check(range[p]);
    if (!r.ok()) return r;
  }
  return RetType();
}

RetType Vexa::checkELEDR(const Value& ele_limit, const List& gain, const Value& com_gain) {
  // An empty list throws instead of returning an error code, because lo and hi are seeded from the
  // first element.
  if (gain.empty()) throw ValueError("the gain list is empty");
  double lo = number(gain.front()), hi = lo;
  for (const auto& v : gain) {
    lo = std::min(lo, number(v));
    hi = std::max(hi, number(v));
  }
  const double limit = number(ele_limit);
  std::string msg;
  // With a common gain, each element gain must lie in [0, limit]; without one, only the spread
  // matters. Example, limit 8: [3, 12] fails both ways (12 > 8, spread 9 > 8), while [10, 12]
  // passes without a common gain but fails with one.
  if (!com_gain.isNone()) {
    if (lo < 0)
      msg = "CheckELEDR: " + f1(lo) + " lower than 0";
    else if (hi > limit)
      msg = "CheckELEDR: " + f1(hi) + " exceed the max limit: " + f1(limit);
  } else if (hi - lo > limit) {
    msg = "CheckELEDR: Difference of ELE gains: " + Value(gain).repr() + " are over the range: " + f1(limit);
  }
  if (msg.empty()) return RetType();
  _logger.error(msg);
  return RetType(RetCode::ERROR_BF_GAIN, msg);
}

RetType Vexa::_checkIcChannelGain(const Value& mode, std::int64_t board_idx, const List& gain,
                                  const Value& user_com_gain, const Value& polar) {
  // When Utils::fromLib() holds, the name later read by Utils::_getFuncName for messages is set to
  // CheckGainRange.
  if (Utils::fromLib()) Utils::_setFuncName("CheckGainRange");
  try {
    if (dualPolarisation()) {
      const auto pols = checkedPolarisations(polar);
      // With two polarisations selected, each is checked as its own POLARIZATION member. With one
      // selected, the code falls through with polar as given.
      if (pols.size() > 1) {
        for (const auto& p : pols) {
          RetType r = checkIcChannelGainOne(mode, board_idx, gain, user_com_gain,
                                            Value(*enumFromName<POLARIZATION>(p)));
          if (!r.ok()) return r;
        }
        return RetType::withData(Value(gain));
      }
    }
    return checkIcChannelGainOne(mode, board_idx, gain, user_com_gain, polar);
  } catch (const VAQTableDBError& e) {
    _logger.error("Exception: " + e.ret.str());
    return e.ret;
  }
}

RetType Vexa::checkIcChannelGainOne(const Value& mode, std::int64_t board_idx, const List& gain,
                                    const Value& user_com_gain, const Value& polar) {
  // A given common gain is range- and grid-checked first, and a failure there ends the check.
  if (!user_com_gain.isNone()) {
    RetType r = _checkCommonGain(mode, board_idx, user_com_gain, polar);
    if (!r.ok()) return r;
  }
  CalibrationTableManager& cali = caliMgr("_getBoardELEDR");
  // On a dual device polar is read as one POLARIZATION member here, and its name picks the entry
  // in each per-polarisation table.
  const std::string pname = dualPolarisation() ? name(polar.asEnumOf<POLARIZATION>()) : "";
  Value ele = cali._getBoardELEDR(boardMode(mode), board_idx);
  if (dualPolarisation()) ele = Value(ele[pname]);
  RetType r = checkELEDR(ele, gain, user_com_gain);
  if (!r.ok()) return r;
  // Without a common gain, every element gain must lie in [common min, common max + element
  // limit]. Example: common range [0, 15] with element limit 10 allows 0 to 25.
  if (user_com_gain.isNone()) {
    Value range = cali._getBoardCOMDR(boardMode(mode), board_idx);
    if (dualPolarisation()) range = Value(range[pname]);
    const double lo = number(range[0]), hi = number(range[1]) + number(ele);
    for (const auto& v : gain) {
      const double g = number(v);
      std::string msg;
      if (g > hi)
        msg = Utils::_getFuncName() + ": " + f6(g) + " > max gain(" + f1(hi) + ") in " + modeName(mode) + " mode";
      else if (g < lo)
        msg = Utils::_getFuncName() + ": " + f6(g) + " < min gain(" + f1(lo) + ") in " + modeName(mode) + " mode";
      if (msg.empty()) continue;
      _logger.error(msg);
      return RetType(RetCode::ERROR_BF_GAIN, msg);
    }
  }
  // On success the checked gain list is handed back as the data.
  return RetType::withData(Value(gain));
}

}  // namespace plvcore::vaqdev
