// An HTTP peer on a loopback address that answers every GET with one long
// body streamed from a single prepared block: chunked without a length, or
// under an announced Content-Length. It allocates nothing per block, so a
// test that measures its own process's memory sees the client's alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

namespace plvcore::testing {

class HttpStreamSim {
 public:
  struct Config {
    std::string ip = "127.0.0.1";
    // Body bytes sent at most per request; the body ends there (or the peer
    // stops earlier when the client goes away).
    std::size_t limit = 0;
    // Announced as Content-Length when set; otherwise the body is chunked.
    std::optional<std::size_t> contentLength;
  };

  // Listens on an ephemeral port of cfg.ip, which must be in 127.0.0.0/8.
  explicit HttpStreamSim(Config cfg);
  ~HttpStreamSim();
  HttpStreamSim(const HttpStreamSim&) = delete;
  HttpStreamSim& operator=(const HttpStreamSim&) = delete;

  // "http://ip:port" followed by `path`.
  std::string url(const std::string& path) const;
  // Body bytes the last request's client accepted.
  std::size_t sent() const { return sent_.load(); }
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Config cfg_;
  int port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
};

}  // namespace plvcore::testing
