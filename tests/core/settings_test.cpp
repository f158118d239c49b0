// Process-wide settings: log levels read from configuration text, and the
// flag that asks operations to prefix their log lines with their label.
#include <gtest/gtest.h>

#include <string>

#include "core/logging.hpp"
#include "core/utils.hpp"
#include "plvcore/errors.hpp"
#include "plvcore/value.hpp"
#include "vaqdev/vaqdev_flags.hpp"

using namespace plvcore;

// Case and surrounding blanks, including a carriage return, are ignored, and both warn and Warning
// are accepted. err, trace and off are refused even though spdlog has such levels.
TEST(LogLevel, NamesFromAConfigurationText) {
  struct C {
    const char* text;
    spdlog::level::level_enum level;
  } cases[] = {
      {"debug", spdlog::level::debug},       {"INFO", spdlog::level::info},
      {" Warning ", spdlog::level::warn},    {"warn", spdlog::level::warn},
      {"error\r", spdlog::level::err},       {"CRITICAL", spdlog::level::critical},
  };
  for (const auto& c : cases) EXPECT_EQ(logLevelFromText(c.text), c.level) << c.text;
  for (const char* bad : {"", "verbose", "err", "trace", "off", "de bug", "10"}) {
    try {
      logLevelFromText(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValueError& e) {
      // The message quotes the rejected text with quoteText.
      EXPECT_EQ(std::string(e.what()), "unknown log level " + quoteText(bad));
    }
  }
}

TEST(FromLibFlag, DevicePackageAndUtilitiesKeepFlagsOfTheirOwn) {
  // Both flags are process-wide, so their starting values are saved here and restored at the end
  // for other tests.
  const bool devBefore = vaqdev::fromLib(), utilsBefore = Utils::fromLib();
  struct C {
    bool dev, utils;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& c : cases) {
    vaqdev::setFromLib(c.dev);
    Utils::setFromLib(c.utils);
    EXPECT_EQ(vaqdev::fromLib(), c.dev) << c.dev << c.utils;
    EXPECT_EQ(Utils::fromLib(), c.utils) << c.dev << c.utils;
  }
  vaqdev::setFromLib(devBefore);
  Utils::setFromLib(utilsBefore);
}
