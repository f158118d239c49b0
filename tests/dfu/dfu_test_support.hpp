// Test support for the firmware update: a signed-container builder, a
// fixture with a temporary directory, the signing key set and the log
// captured, and device data maps.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "dfu/dfu_crypto.hpp"
#include "plvcore/dfu.hpp"
#include "support/recording_clock.hpp"
#include "support/workdir.hpp"

namespace plvcore::testing {

inline constexpr const char* kTestKey = "31415926";

inline std::string randomBytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g() & 0xFF);
  return s;
}

// A signed container: fixed part, header field, image region.
struct ContainerRecipe {
  std::string headerJson = R"({"ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0", "dfu_type": 0})";
  std::size_t padBefore = 0, padAfter = 0;
  std::string keyDigits = kTestKey;
  // The codes part of the key; empty: derived from the header's "dev_type".
  std::optional<std::string> keyCodes;
  std::string image = randomBytes(1500);
  // Bytes between the header field and the image region.
  std::string gap;
  bool corruptHeaderHash = false, corruptImageHash = false;
  // Fields written in place of the true ones (regions past the end).
  std::optional<std::uint32_t> headerLengthField, imageLengthField, imageStartField;
  std::string trailer;  // bytes after the image region
  std::string reserved = std::string("\xA5\x5A\x00\x01", 4);  // bytes 12 to 15, never read
};

inline std::string keyCodesOf(const std::string& headerJson) {
  const auto j = nlohmann::json::parse(headerJson);
  std::vector<long> codes;
  if (j.at("dev_type").is_array())
    for (const auto& c : j.at("dev_type")) codes.push_back(c.get<long>());
  else
    codes.push_back(j.at("dev_type").get<long>());
  std::sort(codes.begin(), codes.end());
  std::string s;
  for (long c : codes) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03ld", c);
    s += buf;
  }
  return s;
}

inline std::string buildContainer(const ContainerRecipe& c) {
  const std::string headerField = std::string(c.padBefore, '\0') + c.headerJson + std::string(c.padAfter, '\0');
  // Derived only when not given: a header made to be refused need not parse.
  const std::string key = c.keyDigits + (c.keyCodes ? *c.keyCodes : keyCodesOf(c.headerJson));
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto hh = dfu::hmacSha256(span(key), span(headerField));
  auto ih = dfu::hmacSha256(span(key), span(c.image));
  if (c.corruptHeaderHash) hh[0] ^= 1;
  if (c.corruptImageHash) ih[31] ^= 1;
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  const std::uint32_t start = static_cast<std::uint32_t>(80 + headerField.size() + c.gap.size());
  std::string out = be(c.headerLengthField.value_or(static_cast<std::uint32_t>(headerField.size())));
  out += be(c.imageLengthField.value_or(static_cast<std::uint32_t>(c.image.size())));
  out += be(c.imageStartField.value_or(start));
  out += c.reserved;
  out.append(reinterpret_cast<const char*>(hh.data()), hh.size());
  out.append(reinterpret_cast<const char*>(ih.data()), ih.size());
  out += headerField + c.gap + c.image + c.trailer;
  return out;
}

inline Dict devInfo(const std::string& address = "127.0.42.1", std::int64_t devtype = 3, bool in_dfu = false,
                    std::optional<std::string> hw = std::nullopt, std::optional<std::string> loader = std::nullopt) {
  Dict d{{"sn", "SN-DFU-1"}, {"address", address}, {"dev_type", devtype}, {"in_dfu", in_dfu}};
  if (hw) d.set("hw_ver", *hw);
  if (loader) d.set("loader_ver", *loader);
  return d;
}

class DfuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PLVCORE_DFU_KEY", kTestKey, 1);
    dir = std::filesystem::temp_directory_path() /
          ("plv_dfu_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    cap = makeCaptureSink();
    clock = std::make_shared<RecordingClock>();
    rt.clock = clock;
  }
  void TearDown() override {
    removeSharedSink(cap->sink());
    std::filesystem::remove_all(dir);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const auto p = dir / name;
    spit(p, bytes);
    return p.string();
  }
  bool logged(const std::string& text) const { return cap->contains(text); }

  std::filesystem::path dir;
  std::shared_ptr<CaptureSink> cap;
  std::shared_ptr<RecordingClock> clock;
  DfuRuntime rt;
};

// How far this process's resident memory peaked above where it stood when
// the object was made: the kernel's high-water mark, reset at construction.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    reset_ = reset.good();
    base_ = highWaterKiB();
  }
  // False where the kernel refused the reset: the growth would then be
  // measured from an older peak and could hide a real one.
  bool usable() const { return reset_ && base_ > 0; }
  std::size_t growthBytes() const {
    const std::size_t now = highWaterKiB();
    return now > base_ ? (now - base_) * 1024 : 0;
  }

 private:
  static std::size_t highWaterKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
  }
  bool reset_ = false;
  std::size_t base_ = 0;
};

inline std::string bytesText(const std::optional<Bytes>& b) {
  return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

}  // namespace plvcore::testing
