/*
 * Simulates a device under firmware update on TCP, from the command table in the dfu fixture. The
 * version query is worked out anew on each call, so its reply switches from the old to the new
 * version once the boot-loader file's MD5 matches the expected one.
 */
#include "sim/dfu/dfu_device_sim.hpp"

#include <openssl/evp.h>

#include "support/workdir.hpp"

namespace plvcore::testing {

std::string md5HexOf(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_md5(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: the byte 0xA5 gives "a5".
    s.push_back(d[out[i] >> 4]);
    s.push_back(d[out[i] & 0xF]);
  }
  return s;
}

DfuDeviceSim::DfuDeviceSim(Config cfg) : cfg_(std::move(cfg)) {
  CommandTable table = CommandTable::fromFile((fixtureDir("dfu") / "device.cmds").string());
  table.handler("QUERY_FW_VERSION", [this](CmdContext&) -> std::optional<Bytes> {
    if (cfg_.versionReply) return textBytes(*cfg_.versionReply);
    const auto f = cfg_.bootLoaderFile ? cfg_.bootLoaderFile() : std::nullopt;
    // An empty expectedMd5 never counts as flashed, whatever the file holds.
    const bool flashed = f && !cfg_.expectedMd5.empty() && md5HexOf(*f) == cfg_.expectedMd5;
    return textBytes(flashed ? cfg_.newVersion : cfg_.oldVersion);
  });
  tcp_ = std::make_unique<TcpSim>(std::move(table), cfg_.ip, cfg_.port, cfg_.allowAnyAddress);
}

bool DfuDeviceSim::rebooted() const {
  // A prefix test: rfind at position 0 matches only at the start.
  for (const auto& c : tcp_->commands())
    if (c.rfind("SystemReboot", 0) == 0) return true;
  return false;
}

}  // namespace plvcore::testing
