// A TFTP client that writes one in-memory image to a server: a write
// request in "octet" mode with options (block size, transfer size and any
// further option of the server's own, such as the boot loader's "md5"), the
// option acknowledgement checked, then lock-step DATA/ACK.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace plvcore::dfu {

// Options in the order they go into the request.
using TftpOptions = std::vector<std::pair<std::string, std::string>>;

class TftpClient {
 public:
  static constexpr int DEFAULT_PORT = 69;
  static constexpr int DEFAULT_BLKSIZE = 512;

  TftpClient(std::string host, TftpOptions options, int port = DEFAULT_PORT);

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const TftpOptions& options() const { return options_; }

  // Sends `data` as `remote_name`; blocks until the server acknowledged the
  // last block. `timeout` is the longest time without progress: the last
  // packet goes out again after every `retransmit` seconds of silence.
  // TftpError for an ERROR from the server, an unacceptable option
  // acknowledgement or no progress in time; ValueError for a host that is
  // no IPv4 address, OSError when no socket can be made.
  void upload(std::span<const std::uint8_t> data, const std::string& remote_name, double timeout);

  // The block size the last upload used.
  int blockSize() const { return blksize_; }
  // Seconds of silence before a packet is sent again (1 s).
  double retransmit = 1.0;

 private:
  std::string host_;
  TftpOptions options_;
  int port_;
  int blksize_ = DEFAULT_BLKSIZE;
};

}  // namespace plvcore::dfu
