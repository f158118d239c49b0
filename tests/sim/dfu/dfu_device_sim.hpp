// A LAN device during a firmware update: answers the version query, the
// boot-loader enable and the reboot on ip:5025 (or another port). Once the
// boot loader holds a complete "hello.txt" whose MD5 is the announced one,
// the version query answers the new version, so a whole update needs no
// watcher thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/peers/tcp_sim.hpp"

namespace plvcore::testing {

class DfuDeviceSim {
 public:
  struct Config {
    std::string ip;
    int port = 5025;
    std::string oldVersion = "1.0.0";
    std::string newVersion = "2.0.0";
    // MD5 (32 lower-case hex digits) of the image the update announces.
    std::string expectedMd5;
    // What the boot loader received as "hello.txt", if anything.
    std::function<std::optional<std::string>()> bootLoaderFile;
    // Accepts connections but gives the version query this reply instead.
    std::optional<std::string> versionReply;
    // Inside a network namespace of the test's own: any address.
    bool allowAnyAddress = false;
  };

  explicit DfuDeviceSim(Config cfg);
  TcpSim& tcp() { return *tcp_; }
  std::vector<std::string> commands() const { return tcp_->commands(); }
  bool rebooted() const;

 private:
  Config cfg_;
  std::unique_ptr<TcpSim> tcp_;
};

// MD5 of bytes as 32 lower-case hexadecimal digits.
std::string md5HexOf(const std::string& bytes);

}  // namespace plvcore::testing
