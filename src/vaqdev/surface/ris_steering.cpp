// Steering by angle: the request is checked against the module
// configuration, the pattern generator computes one pattern per module,
// each is turned into its module's mounting and uploaded.
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "core/numbers.hpp"
#include "vaqdev/surface/ris_controller.hpp"

namespace plvcore::vaqdev {

namespace {

double thetaOf(const Value& dir) {
  const Value& angle = dir["angle"];
  if (!angle.isSequence()) throw TypeError(std::string("an angle must be a pair, not ") + angle.kindName());
  const Value& theta = angle.items().at(0);
  if (!theta.isInt() && !theta.isFloat()) throw TypeError(std::string("theta must be a number, not ") + theta.kindName());
  return theta.asFloat();
}

// A rotation key as a port number. A real is cut to its whole part; one
// beyond the 64-bit range can name no port and keeps that whole part as a
// real, so it is checked and logged like any other key.
Value portKey(const Value& key) {
  if (key.isInt() || key.isFloat()) return num::wholeValue(key);
  if (key.isText()) return Value(num::intFromText(key.asText()));
  throw TypeError(std::string("a rotation key must be a port number, not ") + key.kindName());
}

// Quarter turns counter-clockwise of a rotation in degrees, or nullopt when
// its whole part is no multiple of 90. The text is that whole part, exact
// at any size; the remainders are computed on the value itself, so no
// finite rotation overflows.
std::optional<std::int64_t> quarterTurns(const Value& deg, std::string& wholeDeg) {
  if (deg.isInt()) {
    const std::int64_t d = deg.asInt();
    wholeDeg = std::to_string(d);
    if (d % 90 != 0) return std::nullopt;
    return num::floorMod(d, std::int64_t{360}) / 90;
  }
  const double d = std::trunc(deg.asFloat());
  wholeDeg = num::truncText(d);  // NaN and the infinities fail here
  if (std::fmod(d, 90.0) != 0) return std::nullopt;
  return static_cast<std::int64_t>(num::floorMod(d, 360.0)) / 90;
}

std::string ghzText(double hz) { return num::floatText(hz * 1e-9); }

}  // namespace

RetType RISController::setRISAngle(const Value& incident, const Value& reflection, const Value& module_config,
                                   bool save) {
  // 1-2: only theta is checked; written so that NaN is refused too.
  const double incTheta = thetaOf(incident);
  if (!(0 <= incTheta && incTheta <= 60))
    return reject(RetCode::ERROR_CMD_PARAM, "Invalid incident theta: " + incident["angle"].items().at(0).str());
  const double refTheta = thetaOf(reflection);
  if (!(0 <= refTheta && refTheta <= 60))
    return reject(RetCode::ERROR_CMD_PARAM, "Invalid reflection theta: " + reflection["angle"].items().at(0).str());

  // 3
  _logger.info("inc: " + incident.str() + " -> ref: " + reflection.str());
  _logger.info("Current freq config: " + ris::toValue(freq_config_).str());

  // 4: the port list must have a shape we know how to steer.
  const Value& module = module_config["module"];
  std::optional<ris::PortLayout> layout = ris::readPortList(module);
  if (!layout) return reject(RetCode::ERROR_CMD_PARAM, "Invalid module list: " + module.str());
  for (const auto& row : layout->rows)
    for (const auto& port : row)
      if (!ris::findModule(freq_config_, port.str()))
        return reject(RetCode::ERROR_CMD_PARAM,
                      "Module on port " + port.str() + " not available! Please check module connected");

  // 5: shape and frequency.
  std::int64_t m = 1, n = 1;
  Value ptn_config;
  double freq_center = 0;
  if (layout->single) {
    const ris::ModuleConfig& cfg = *ris::findModule(freq_config_, layout->rows[0][0].str());
    ptn_config = cfg.toValue();
    freq_center = cfg.freq_hz;
    _logger.info("Single module with freq:" + ghzText(freq_center) + " GHz");
  } else {
    std::string partition_msg;
    n = 0;
    for (std::size_t i = 0; i < layout->rows.size(); ++i) {
      const auto& row = layout->rows[i];
      if (i == 0) {
        m = static_cast<std::int64_t>(row.size());
        const ris::ModuleConfig& first = *ris::findModule(freq_config_, row[0].str());
        ptn_config = first.toValue();
        freq_center = first.freq_hz;
      }
      partition_msg += "n" + std::to_string(i + 1) + ": ";
      if (static_cast<std::int64_t>(row.size()) != m)
        return reject(RetCode::ERROR_CMD_PARAM, "Given array is NOT a quadrilateral!, Please check mxn of array");
      for (const auto& port : row) {
        if (ris::findModule(freq_config_, port.str())->freq_hz != freq_center)
          return reject(RetCode::ERROR_CMD_PARAM, "Given freq of array is NOT equal !, Please check freq of array");
        partition_msg += port.str() + " ";
      }
      partition_msg += "\n";
      ++n;
    }
    _logger.info(std::to_string(m) + "x" + std::to_string(n) + " modules with freq:" + ghzText(freq_center) +
                 " GHz\n" + std::string(num::strip(partition_msg)));
  }

  // 6: rotations, as quarter turns counter-clockwise.
  Dict ro_times;
  if (const Value* rot = module_config.asDict().find(Value("module_rotate")); rot && rot->truthy()) {
    if (!rot->isDict()) throw TypeError(std::string("module_rotate must be a map, not ") + rot->kindName());
    for (const auto& [key, deg] : rot->asDict()) {
      if (!deg.isInt() && !deg.isFloat())
        return reject(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: " + deg.str() + ", please use number");
      std::string wholeDeg;
      const std::optional<std::int64_t> turns = quarterTurns(deg, wholeDeg);
      if (!turns)
        return reject(RetCode::ERROR_CMD_PARAM, "Invalid rotate degree: " + wholeDeg + ", must be multiple of 90");
      ro_times.set(portKey(key), Value(*turns));
    }
  }

  // 7: the first port's band decides which frequencies are allowed.
  const ris::BandRange* band = ris::findBand(freq_range_, freq_center * 1e-6);
  if (!band) throw KeyError(num::floatText(freq_center * 1e-6));
  // A value that is no number (a text, none, a truth value) equals none of
  // the band's frequencies either, and is refused the same way.
  const Value& central = module_config["central_freq_mhz"];
  const bool isNumber = central.isInt() || central.isFloat();
  if (!isNumber || !band->allows(central.asFloat()))
    return reject(RetCode::ERROR_CMD_PARAM, "Given freq: " + central.str() + " MHz is not allowed!");

  // 8
  ptn_config["freq_hz"] = Value(central.asFloat() * 1000000.0);
  ptn_config.asDict().set(Value("module_mn"), Value::tuple({Value(m), Value(n)}));
  ptn_config.asDict().set(Value("incident"), incident);
  ptn_config.asDict().set(Value("reflection"), reflection);
  _logger.info("ptn_conf: " + ptn_config.str());

  // 9: the array variant when its facility is there, else the plain one.
  surface::PatternList big_pattern;
  try {
    big_pattern = surface::calc_numpy(ptn_config, save);
  } catch (const surface::FacilityNotFoundError&) {
    _logger.info("Numeric array facility not installed, computing the patterns without it");
    big_pattern = surface::calc_math(ptn_config, save);
  }

  // 10
  if (_logger.debugEnabled()) {
    for (std::size_t i = 0; i < big_pattern.size(); ++i) {
      _logger.debug("Module index: " + std::to_string(i));
      for (std::size_t r = 0; r < big_pattern[i].size(); ++r) {
        char label[40];
        std::snprintf(label, sizeof label, "Gen %2zu = ", r + 1);
        _logger.debug(label + Value(big_pattern[i][r]).str());
      }
    }
  }
  _logger.info("Module rotating deg90 times info: " + Value(ro_times).str());

  // 11: split in module order and turn each into its mounting.
  Dict ptn_dict;
  std::size_t k = 0;
  for (const auto& row : layout->rows) {
    for (const auto& port : row) {
      surface::Pattern p = big_pattern.at(k++);
      if (const Value* turns = ro_times.find(port)) {
        _logger.debug("Rotating(counter-clockwise) pattern of module: " + port.str() + " for " + turns->str() +
                      " times");
        p = surface::rotate_pattern_90(p, turns->asInt());
      }
      ptn_dict.set(port, surface::toValue(p));
    }
  }

  // 12
  return setRISPattern(Value(std::move(ptn_dict)));
}

}  // namespace plvcore::vaqdev
