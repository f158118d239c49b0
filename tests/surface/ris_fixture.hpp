// Shared by the surface controller suites: a controller or tool board made
// through the registry's module loader against a simulated controller on a
// loopback address of the test's own, a capture of every log line, and the
// pieces the tests compare uploads with.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "comm/connection_factory.hpp"
#include "core/logging.hpp"
#include "sim/surface/ris_sim.hpp"
#include "vaqdev/registry.hpp"
#include "vaqdev/surface/ris_controller.hpp"

namespace plvcore::testing {

inline Value dir(Value theta, Value phi = Value(0), double distance = 1.0) {
  return Value(Dict{{Value("angle"), Value::tuple({std::move(theta), std::move(phi)})},
                    {Value("distance"), Value(distance)}});
}

inline Value moduleConfig(Value module, Value centralMHz = Value(28000), Value rotate = Value()) {
  Dict d{{Value("module"), std::move(module)}, {Value("central_freq_mhz"), std::move(centralMHz)}};
  if (!rotate.isNone()) d.set(Value("module_rotate"), std::move(rotate));
  return Value(std::move(d));
}

inline Value patternValue(const surface::Pattern& p) { return surface::toValue(p); }

// A 32 x 32 pattern with a few ones, different per seed.
inline surface::Pattern samplePattern(int seed, std::size_t rows = 32, std::size_t cols = 32) {
  surface::Pattern p(rows, surface::PatternRow(cols, 0));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) p[r][c] = ((r * 7 + c * 3 + static_cast<std::size_t>(seed)) % 5) == 0;
  return p;
}

inline std::vector<std::uint32_t> wordsOf(const surface::Pattern& p) { return vaqdev::ris::rowWords(p); }

class RisTest : public ::testing::Test {
 protected:
  void SetUp() override { logs_ = makeCaptureSink(); }
  void TearDown() override {
    dev_.reset();
    removeSharedSink(logs_->sink());
  }

  // Starts the simulator on `ip` (the versions and modules of `setup`) and
  // makes the device of class `cls` against it.
  template <class Setup>
    requires std::is_invocable_v<Setup, RisSim&>
  std::shared_ptr<vaqdev::RISController> make(const std::string& ip, Setup setup,
                                              const std::string& cls = "RISController") {
    dev_.reset();
    sim_.reset();  // the address is free again before the next simulator listens
    sim_ = std::make_unique<RisSim>(ip);
    setup(*sim_);
    dev_ = construct(ip, cls);
    return dev_;
  }
  std::shared_ptr<vaqdev::RISController> make(const std::string& ip, const std::string& cls = "RISController") {
    return make(ip, [](RisSim&) {}, cls);
  }
  std::shared_ptr<vaqdev::RISController> construct(const std::string& ip, const std::string& cls) {
    auto module = vaqdev::loadModule("DevSurface");
    vaqdev::DeviceArgs a;
    a.sn = "RIS-2412-0001";
    a.address = ip;
    a.devtype = cls == "RISRdtool" ? 31 : 30;
    a.runtime.makeConnection = connectionMaker();
    return std::dynamic_pointer_cast<vaqdev::RISController>(vaqdev::constructDevice(*module, cls, a));
  }

  RisSim& sim() { return *sim_; }
  std::size_t sent() const { return sim_->commands().size(); }

  std::shared_ptr<CaptureSink> logs_;
  std::unique_ptr<RisSim> sim_;
  std::shared_ptr<vaqdev::RISController> dev_;
};

}  // namespace plvcore::testing
