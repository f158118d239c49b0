/*
 * Opens a pseudo-terminal pair for tests of serial code: the tested code opens port_, while the
 * test writes and reads on the non-blocking master side. A second descriptor on the slave side,
 * set to raw mode, stays open for the pair's whole life.
 */
#include "sim/peers/pty_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace plvcore::testing {

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Rounds to the nearest millisecond, so 0.0015 s gives 2. Zero or a negative time means poll
// without waiting.
int pollMs(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5); }

}  // namespace

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    // The destructor does not run when a constructor throws, so the descriptors opened so far are
    // closed here.
    close();
    throw std::runtime_error("pseudo-terminal not available");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    close();
    throw std::runtime_error("ptsname failed");
  }
  port_ = name;
  slaveKeep_ = ::open(port_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slaveKeep_ < 0) {
    close();
    throw std::runtime_error("cannot open " + port_);
  }
  termios tio{};
  ::tcgetattr(slaveKeep_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slaveKeep_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() { close(); }

void PtyPair::close() {
  if (master_ >= 0) ::close(master_);
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  master_ = slaveKeep_ = -1;
}

bool PtyPair::writeAll(std::string_view bytes, double timeoutSeconds) {
  std::size_t off = 0;
  double deadline = now() + timeoutSeconds;
  while (off < bytes.size()) {
    if (master_ < 0) return false;
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    // The deadline counts from the start of the whole write and is checked only when a write made
    // no progress.
    if (now() > deadline) return false;
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  return true;
}

std::string PtyPair::readSome(double timeoutSeconds) {
  if (master_ < 0) return {};
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, pollMs(timeoutSeconds)) <= 0) return {};
  char buf[512];
  // Returns at most 512 bytes per call. An empty string means nothing arrived in time, an error
  // occurred or the pair was closed.
  ssize_t n = ::read(master_, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace plvcore::testing
