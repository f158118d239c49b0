// A real TFTP server for interoperation tests: in.tftpd (Debian package
// tftpd-hpa) in the foreground on ip:port, serving and creating files in a
// fresh temporary directory. It needs root (its --secure chroot and its drop
// to "nobody"); where it cannot run, ok() is false and reason() says why,
// so the test can skip.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plvcore::testing {

class TftpdHpa {
 public:
  // port 0: a free high port of `ip`. `extraArgs` go to in.tftpd as they are
  // (e.g. {"--refuse", "blksize"}).
  explicit TftpdHpa(std::string ip, int port = 0, std::vector<std::string> extraArgs = {});
  ~TftpdHpa();
  TftpdHpa(const TftpdHpa&) = delete;
  TftpdHpa& operator=(const TftpdHpa&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& reason() const { return reason_; }
  const std::string& ip() const { return ip_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // The file's bytes as the server wrote them, or none.
  std::optional<std::string> file(const std::string& name) const;

 private:
  bool answers() const;

  std::string ip_;
  int port_ = 0;
  std::string dir_;
  std::string reason_;
  int pid_ = -1;
};

// In.tftpd's path, or empty when it is not installed.
std::string findInTftpd();

}  // namespace plvcore::testing
