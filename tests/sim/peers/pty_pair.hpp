// A pseudo-terminal pair for serial peers: production code opens port()
// like any serial port ("/dev/pts/N"); the peer reads and writes the master
// side. The terminal end is kept open in raw mode so that the port survives
// production code closing and reopening it.
#pragma once

#include <string>
#include <string_view>

namespace plvcore::testing {

class PtyPair {
 public:
  // Throws std::runtime_error when no pseudo-terminal can be had.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& port() const { return port_; }
  // The master side (non-blocking); -1 once closed.
  int master() const { return master_; }
  bool isOpen() const { return master_ >= 0; }

  // Writes all of `bytes` to the master side, waiting up to `timeoutSeconds`
  // for room; false when the pair is closed, fails, or the time runs out.
  bool writeAll(std::string_view bytes, double timeoutSeconds = 2.0);
  // Bytes arrived on the master side within `timeoutSeconds` (empty when
  // none arrived or the pair is closed).
  std::string readSome(double timeoutSeconds);
  // Closes both ends: the port reports the link gone and its device node
  // disappears.
  void close();

 private:
  std::string port_;
  int master_ = -1;
  int slaveKeep_ = -1;
};

}  // namespace plvcore::testing
