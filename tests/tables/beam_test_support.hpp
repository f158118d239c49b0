// Shared set-up of the beam table tests: a private working directory, a log
// capture, calibration look-ups and check functions that record their calls.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "support/workdir.hpp"
#include "vaqdev/tables/beam_table_manager.hpp"

namespace plvcore::testing {

namespace fs = std::filesystem;
using namespace plvcore;
using namespace plvcore::vaqdev;

using plvcore::testing::slurp;
using plvcore::testing::spit;
inline fs::path fixtures() { return plvcore::testing::fixtureDir("tables"); }

// IcCall holds one recorded call of the gain check, so tests can inspect what the manager asked
// for.
struct IcCall {
  RFMode mode;
  int idx;
  List gains;
  Value com;
};

class BeamTableTest : public plvcore::testing::WorkdirTest {
 protected:
  // Working directories get the "beamtbl_" prefix.
  BeamTableTest() : WorkdirTest("beamtbl_") {}

  // Device look-ups: DR per mode name; COMDR and ELEDR per mode value, then chip.
  void feed(BeamPatternTableManager& m, Value freq = 28.0) {
    // Two mode lists are given, each of four [min, max] COMDR pairs and four ELEDR values.
    m._updateFreq(freq, Dict{{"TX", Value::list({-5.0, 20.0})}, {"RX", Value::list({-10.0, 15.0})}},
                  Value::list({Value::list({Value::list({0.0, 10.0}), Value::list({0.0, 11.0}), Value::list({0.0, 12.0}),
                                            Value::list({0.0, 13.0})}),
                               Value::list({Value::list({0.0, 8.0}), Value::list({0.0, 9.0}), Value::list({0.0, 9.5}),
                                            Value::list({0.0, 9.0})})}),
                  Value::list({Value::list({5.5, 6.0, 6.5, 7.0}), Value::list({4.0, 4.5, 5.0, 5.0})}));
  }

  // The beam-angle check records every call and rejects |theta| above 60. Otherwise it returns the
  // triple (gain, theta, phi), with a negative phi raised by 360, so -90 becomes 270. The gain
  // check records its call and fails if any gain exceeds 10.
  BeamCheckFuncs checks() {
    return BeamCheckFuncs{
        [this](RFMode mode, const Value& g, const Value& t, const Value& p, const Value& pol) -> RetType {
          beamCalls.push_back(Value::tuple({mode, g, t, p, pol}));
          if (std::abs(t.asFloat()) > 60)
            return RetType(RetCode::ERROR_BF_BEAM, "Set BeamAngle: Invalid theta: " + std::to_string(t.asInt()));
          // The device may adjust the request: negative phi is folded into 0..360.
          Value phi = p.asFloat() < 0 ? Value(p.asFloat() + 360) : p;
          return RetType::withData(Value::tuple({g, t, phi}));
        },
        [this](RFMode mode, int idx, const List& gains, const Value& com) -> RetType {
          // The throw comes before recording, so a broken check adds nothing to icCalls.
          if (icThrows) throw RuntimeError("gain check broke");
          icCalls.push_back({mode, idx, gains, com});
          for (const auto& g : gains)
            if (g.asFloat() > 10) return RetType(RetCode::ERROR_BF_GAIN, "gain too high");
          return RetType();
        }};
  }

  // Defaults are serial S1, devtype 5, 8 beams and four boards of one chip with four channels.
  // Ranges are always fed, so the loads in the tests can proceed.
  std::unique_ptr<BeamPatternTableManager> make(RFLayout layout = {4, 1, 4}, int numBeam = 8,
                                                std::optional<std::string> web = std::nullopt,
                                                std::string sn = "S1") {
    auto m = std::make_unique<BeamPatternTableManager>(sn, 5, numBeam, layout, checks(), web);
    feed(*m);
    return m;
  }

  // files comes from WorkdirTest; tables live in its BeamTable subfolder.
  fs::path tableDir() const { return files / "BeamTable"; }

  std::vector<Value> beamCalls;
  std::vector<IcCall> icCalls;
  bool icThrows = false;
};

}  // namespace plvcore::testing
