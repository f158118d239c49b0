// The firmware update's console logging: installed once on first use when
// nothing else logs yet, never beside the service's logging. Each case runs
// in a child process of its own, which starts without any log output.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/logging.hpp"
#include "core/utils.hpp"
#include "dfu/dfu_internal.hpp"

using namespace plvcore;

namespace {

// Standard output of `fn`, through a temporary file.
template <class F>
std::string stdoutOf(F fn) {
  std::fflush(stdout);
  char path[] = "/tmp/plv_dfu_log_XXXXXX";
  const int fd = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  ::unlink(path);
  return ss.str();
}

int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(DfuLogging, FirstUseAddsOneConsoleOutput) {
  EXPECT_EXIT(
      {
        if (hasSharedSinks()) std::exit(10);
        const std::string out = stdoutOf([] {
          ensureDfuLogging();
          ensureDfuLogging();
          const Logger log = dfu::dfuLogger();
          log.debug("not shown");
          log.info("hello");
          log.warning("careful");
          log.error("broken");
        });
        const std::regex line(
            "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} - DFU \\[INFO\\] hello\n"
            "[0-9 :,-]{23} - DFU \\[WARNING\\] careful\n"
            "[0-9 :,-]{23} - DFU \\[ERROR\\] broken\n$");
        std::exit(std::regex_match(out, line) ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DfuLogging, NothingAddedBesideTheServiceLogging) {
  EXPECT_EXIT(
      {
        const std::string out = stdoutOf([] {
          VAQLogging().applyLogger();
          ensureDfuLogging();
          dfu::dfuLogger().info("once");
        });
        std::exit(countOf(out, "once") == 1 && countOf(out, "DFU [info] once") == 1 ? 0 : 12);
      },
      ::testing::ExitedWithCode(0), "");
}
