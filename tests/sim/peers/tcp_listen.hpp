// The listening socket of a TCP peer: bound to an IPv4 address (port 0 picks
// a free one), SO_REUSEADDR set, close-on-exec. Shared by the text-command
// peer and the streaming HTTP peer.
#pragma once

#include <string>

namespace plvcore::testing {

struct TcpListener {
  int fd = -1;
  int port = 0;  // the port actually bound
};

// Throws std::runtime_error naming `who`, the address and the reason when the
// socket cannot be made, bound or put to listening (nothing is left open).
TcpListener listenTcp(const std::string& who, const std::string& ip, int port, int backlog);

}  // namespace plvcore::testing
