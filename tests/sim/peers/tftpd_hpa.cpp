/*
 * Starts in.tftpd as a child process for tests and stops it again. The constructor finds the
 * executable, checks for root, picks a port, makes a world-writable temporary directory, then
 * forks and execs the server in its own process group. It then probes the server until it answers.
 * Any failed step only sets reason_ and leaves pid_ at -1, so ok() is false. The destructor
 * signals the whole group and removes the directory.
 */
#include "sim/peers/tftpd_hpa.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plvcore::testing {

namespace fs = std::filesystem;

std::string findInTftpd() {
  // The first of these paths that is executable wins.
  for (const char* p : {"/usr/sbin/in.tftpd", "/sbin/in.tftpd", "/usr/local/sbin/in.tftpd"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

namespace {

sockaddr_in addrOf(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

int freeUdpPort(const std::string& ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = addrOf(ip, 0);
  int port = 0;
  // Binding port 0 and reading the port back finds a free one; the socket is closed again, and 0
  // comes back when binding fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

TftpdHpa::TftpdHpa(std::string ip, int port, std::vector<std::string> extraArgs) : ip_(std::move(ip)) {
  const std::string exe = findInTftpd();
  if (exe.empty()) {
    reason_ = "in.tftpd (tftpd-hpa) is not installed";
    return;
  }
  if (::geteuid() != 0) {
    reason_ = "in.tftpd needs root for its chroot (--secure) and its drop to 'nobody'";
    return;
  }
  port_ = port ? port : freeUdpPort(ip_);
  if (port_ == 0) {
    reason_ = "no free UDP port on " + ip_;
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "plv-tftpd-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    reason_ = "cannot make a temporary directory";
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0777);  // the server writes as "nobody"

  // --address takes ip:port as one argument, and the served directory stays last, after any
  // extraArgs.
  std::vector<std::string> args{exe, "-L", "--address", ip_ + ":" + std::to_string(port_), "--create", "--secure"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args.push_back(dir_);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) {
    reason_ = "fork failed";
    return;
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // st is the raw wait status, so an exec failure that exits with 127 shows up here as 32512
      // on Linux.
      reason_ = "in.tftpd ended at start (status " + std::to_string(st) + ")";
      return;
    }
    // Each probe waits up to 200 ms for a reply before the loop checks the deadline again.
    if (answers()) return;
  }
  ::kill(-pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  reason_ = "in.tftpd did not answer on " + ip_ + ":" + std::to_string(port_);
}

TftpdHpa::~TftpdHpa() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// A read request for a file that is not there gets an ERROR once the
// server listens.
bool TftpdHpa::answers() const {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = addrOf(ip_, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  // Opcode 1 is a read request; the literal already ends in an explicit NUL, so sizeof rrq - 1
  // leaves out the compiler's terminator.
  const char rrq[] = "\0\1plv-probe-none\0octet\0";
  const sockaddr_in to = addrOf(ip_, port_);
  ::sendto(fd, rrq, sizeof rrq - 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  // Any datagram that comes back within 200 ms counts as an answer.
  const bool got = ::poll(&p, 1, 200) > 0;
  ::close(fd);
  return got;
}

std::optional<std::string> TftpdHpa::file(const std::string& name) const {
  // Reads the whole file in binary; a file that cannot be opened gives none.
  std::ifstream in(fs::path(dir_) / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plvcore::testing
