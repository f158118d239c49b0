/*
 * Runs the TCP device link. initConnection makes a no-delay socket with the stored time-out, tries
 * up to `retry` connects, switches keep-alive on and marks the link ready. sendCmd passes a single
 * command, or each command of a batch, to sendOneCmd. That reopens a closed socket, discards stale
 * bytes, sends, and decodes the reply by RspType; a link fault closes the socket and costs one of
 * SEND_PASSES passes, while any other exception ends the command at once. pureSendTcpCmd and
 * pureRecvTcp are a single send or read that never reopen. sock_, TIMEOUT_ and lastConnectError_
 * are shared by all of these paths.
 */
#include "comm/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <mstcpip.h>
#include <winsock2.h>
#endif

#include "comm/net_info.hpp"
#include "comm/text_codec.hpp"
#include "core/clock.hpp"
#include "core/numbers.hpp"
#include "core/system_name.hpp"

namespace plvcore {

namespace {

// The command as messages show it: text bare, bytes as a bytes literal.
std::string cmdText(const Value& cmd) {
  if (cmd.isText()) return cmd.asText();
  if (cmd.isBytes()) return sockutil::printable(cmd.asBytes());
  return cmd.repr();
}

// With `left` true both ends are stripped, otherwise only the right one. For bytes, strip trims
// both ends, and for a right-only strip the slice is rebuilt from t's start: if strip keeps bytes
// 2..3 of 6, the offset 2 plus size 2 gives 4, so bytes 0..3 stay.
std::string cmdTextStripped(const Value& cmd, bool left) {
  if (cmd.isText()) {
    std::string_view t = cmd.asText();
    return std::string(left ? num::stripUnicode(t) : num::rstripUnicode(t));
  }
  if (cmd.isBytes()) {
    const auto& b = cmd.asBytes();
    std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
    std::string_view s = num::strip(t);
    if (!left) s = t.substr(0, static_cast<std::size_t>(s.data() - t.data()) + s.size());
    return sockutil::printable(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  return cmd.repr();
}

// The reply read as one big-endian unsigned number equals 255.
bool isRefusal(const std::uint8_t* d, std::size_t n) {
  // Only a last byte of 0xFF with zeros before it counts: {0xFF} and {0x00,0x00,0xFF} are
  // refusals, while {0x01,0xFF} and an empty reply are not.
  if (n == 0 || d[n - 1] != 0xFF) return false;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (d[i] != 0) return false;
  return true;
}

std::int64_t bigEndianNumber(const std::uint8_t* d, std::size_t n) {
  // Leading zero bytes are skipped so only the significant bytes count toward the 8-byte limit.
  // For example, {0x00,0x01,0x02} gives 258. Nine significant bytes, or eight with the top bit
  // set, would not fit int64.
  std::size_t i = 0;
  while (i < n && d[i] == 0) ++i;
  if (n - i > 8 || (n - i == 8 && (d[i] & 0x80)))
    throw ValueError("integer reply of " + std::to_string(n) + " bytes does not fit 63 bits");
  std::uint64_t v = 0;
  for (; i < n; ++i) v = (v << 8) | d[i];
  return static_cast<std::int64_t>(v);
}

}  // namespace

TCPConn::TCPConn(std::string address, int port) : HOST(std::move(address)), PORT(port) {}

TCPConn::~TCPConn() = default;  // the socket closes with its object

const char* TCPConn::systemName() { return plvcore::systemName(); }

void TCPConn::makeSocket() {
  // The old socket is destroyed before the new one is made. setConnTimeout must come after
  // emplace, because it throws while there is no socket.
  sock_.reset();
  sock_.emplace(AF_INET, SOCK_STREAM);
  sock_->setOption(IPPROTO_TCP, TCP_NODELAY, 1);
  setConnTimeout();
}

bool TCPConn::initConnection(int retry) {
  // Reset first so that every failure message has text. With retry <= 0 the loop never runs, and
  // the failure reads "no connect attempt".
  lastConnectError_ = "no connect attempt";
  try {
    // Attempt 0 uses this socket. A creation failure ends the call before any connect is tried.
    makeSocket();
  } catch (const OSError& e) {
    _logger.exception("TCP exception while creating socket", e);
    lastConnectError_ = e.what();
    noteOpenFailure("TCP exception while creating socket: " + lastConnectError_);
    sock_.reset();
    return false;
  }
  const std::string where = HOST + ":" + std::to_string(PORT);
  for (int attempt = 0; attempt < retry; ++attempt) {
    try {
      // A connect that failed or timed out leaves a socket that cannot
      // connect again: every attempt after the first gets a fresh one.
      if (attempt > 0) makeSocket();
      // HOST is resolved on every attempt. A resolve failure is an OSError and costs an attempt
      // like a refused connect; so does a keep-alive failure on the next line, after which the
      // next attempt also gets a fresh socket.
      sock_->connect(sockutil::makeAddr(sockutil::resolveIPv4(HOST), PORT));
      // The attempt number logged is zero-based.
      _logger.info(std::to_string(attempt) + ") TCP connected to " + where);
      _set_tcp_keepalive();
      markReady();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    } catch (const OSError& e) {
      _logger.exception("TCP exception while connecting to " + where, e);
      lastConnectError_ = e.what();
    } catch (const std::exception& e) {
      _logger.exception("Other exception while connecting to " + where, e);
      lastConnectError_ = e.what();
    }
  }
  if (sock_) {
    try {
      // Left in place but closed, so socketClosed() reports true and the next sendOneCmd tries to
      // reopen.
      sock_->close();
    } catch (const OSError&) {
      // The descriptor is released whatever close reports.
    }
  }
  noteOpenFailure("TCP exception while connecting to " + where + ": " + lastConnectError_);
  return false;
}

void TCPConn::_set_tcp_keepalive(int after_idle_sec, int interval_sec, int max_fails) {
  // Each platform takes its own path. Windows takes idle and interval in milliseconds (10 s
  // becomes 10000). Linux sets idle, interval and probe count; with the defaults, the first probe
  // comes after 10 s idle, then one every 5 s, and the link is dropped after 4 unanswered probes.
  // macOS sets the idle time only, and other systems only SO_KEEPALIVE. sock_ must exist.
  const std::string sys = systemName();
#if defined(_WIN32)
  (void)max_fails;
  tcp_keepalive ka{1, static_cast<ULONG>(after_idle_sec) * 1000, static_cast<ULONG>(interval_sec) * 1000};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(sock_->fd()), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &returned, nullptr,
               nullptr) != 0)
    throw OSError(WSAGetLastError(), "SIO_KEEPALIVE_VALS failed");
#else
  sock_->setOption(SOL_SOCKET, SO_KEEPALIVE, 1);
  _logger.info("Enable keepalive");
#if defined(__APPLE__)
  (void)max_fails;
  // TCP_KEEPALIVE (0x10) is the idle time before the first probe.
  sock_->setOption(IPPROTO_TCP, 0x10, after_idle_sec);
#elif defined(__linux__)
  sock_->setOption(IPPROTO_TCP, TCP_KEEPIDLE, after_idle_sec);
  sock_->setOption(IPPROTO_TCP, TCP_KEEPINTVL, interval_sec);
  sock_->setOption(IPPROTO_TCP, TCP_KEEPCNT, max_fails);
#else
  (void)max_fails;
#endif
#endif
  _logger.debug("[" + sys + "] Setting TCP keepalive: idle=" + std::to_string(after_idle_sec) +
                "s, interval=" + std::to_string(interval_sec) + "s");
}

std::optional<bool> TCPConn::getConnAvailable() {
  const auto table = readConnectionTable();
  bool found = false;
  // The address the link really goes to, so that a device address written
  // differently (leading zeros, a host name) is still found; HOST itself
  // only when the socket has no peer.
  std::optional<in_addr> host = sock_ ? sock_->peerAddress() : std::nullopt;
  if (!host) {
    try {
      host = sockutil::resolveIPv4(HOST);
    } catch (const OSError&) {
      // An address that does not resolve has no entry either.
    }
  }
  if (host) {
    for (const auto& e : table) {
      // Only established entries whose remote end is the address and PORT count.
      if (e.established && e.remoteIs(*host, PORT)) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    _logger.error("Remote connection(" + HOST + ":" + std::to_string(PORT) + ") not found");
    closeConnection();
    _logger.debug(sock_ ? sock_->describe() : std::string("None"));
  }
  // Reports whatever connReady() says after a possible close, so a close made here shows in the
  // result.
  return connReady();
}

void TCPConn::setConnTimeout(std::optional<double> timeout) {
  if (!sock_)
    throw RuntimeError("setConnTimeout: the TCP connection to " + HOST + ":" + std::to_string(PORT) +
                       " has not been opened yet, call initConnection first");
  // A non-zero value becomes the stored time-out, which every later makeSocket reapplies; for
  // example, after setConnTimeout(5) a reopen also uses 5 s. With none or 0, the stored value is
  // applied again.
  if (timeout && *timeout != 0) {
    sock_->setTimeout(*timeout);
    TIMEOUT_ = *timeout;
  } else {
    sock_->setTimeout(TIMEOUT_);
  }
  _logger.debug("Setting timeout to " + num::floatText(sock_->timeout()) + " sec");
}

RetType TCPConn::sendCmd(const Value& cmd, RspType rspType, double user_delay, bool trace) {
  // Only an empty readiness refuses here. A false one still reaches sendOneCmd, which reopens a
  // closed socket.
  if (!connReady().has_value()) {
    RetType r(RetCode::ERROR_COMM_NOT_INIT, "TCP connection not init, please init network first");
    _logger.error(r.msg());
    return r;
  }
  if (!cmd.isList()) return sendOneCmd(cmd, rspType, user_delay, trace);
  // A batch: stops at the first command that fails. An empty batch sends
  // nothing and succeeds.
  RetType r;
  for (const auto& one : cmd.asList()) {
    r = sendOneCmd(one, rspType, user_delay, trace);
    if (!r.ok()) {
      _logger.error("[BatchCmd]: " + r.msg());
      return r;
    }
  }
  return r;
}

void TCPConn::linkFailed(const std::string& errText, RetType& ret) {
  // Every link fault is reported as a time-out code whatever its cause, and closing means the next
  // pass reopens.
  ret = RetType(RetCode::ERROR_SEND_CMD_TIMEOUT, "TCP cmd exception: " + errText);
  _logger.error(errText + ", trying to disconnect then reconnnect");
  closeConnection();
}

RetType TCPConn::sendOneCmd(const Value& cmd, RspType rspType, double user_delay, bool trace) {
  const bool dbg = trace && _logger.debugEnabled();
  if (dbg) _logger.debug("[CMD][SEND] \"" + cmdTextStripped(cmd, false) + "\"");
  RetType ret;
  int passes = 0;
  // Each pass either returns or counts one link failure. ret carries the last failure, so three
  // failed passes end the command with it.
  while (passes < SEND_PASSES) {
    if (socketClosed()) {
      _logger.info("Socket disconnected, reconnecting");
      if (!initConnection()) {
        // Counted, so that a device that stays away ends the command.
        ++passes;
        ret = RetType(RetCode::ERROR_SEND_CMD_TIMEOUT, "TCP cmd exception: " + lastConnectError_);
        continue;
      }
    }
    try {
      const std::uint8_t* payload = nullptr;
      std::size_t payloadLen = 0;
      if (rspType == RspType::RSP_LIST) {
        // Reply type list needs a bytes command and every other type needs text. The TypeError is
        // not a link fault, so it ends the command without retry.
        if (!cmd.isBytes()) throw TypeError(std::string("a command with list reply must be bytes, not ") + cmd.kindName());
        payload = cmd.asBytes().data();
        payloadLen = cmd.asBytes().size();
      } else {
        if (!cmd.isText()) throw TypeError(std::string("a command must be text, not ") + cmd.kindName());
        payload = reinterpret_cast<const std::uint8_t*>(cmd.asText().data());
        payloadLen = cmd.asText().size();
      }
      // Bytes left over from an earlier command (a late or split reply, the
      // answer to a command sent without reading) must not be taken for
      // this command's reply.
      // They are thrown away as they are read, and only so many: a peer
      // that keeps sending unasked is a broken link, not a backlog.
      const sockutil::Socket::Drained stale = sock_->drain(STALE_KEEP, STALE_LIMIT);
      if (stale.count > 0 && _logger.debugEnabled())
        _logger.debug("Discarding stale bytes before \"" + cmdTextStripped(cmd, false) + "\": " +
                      sockutil::printable(stale.head) +
                      (stale.count > stale.head.size() ? " ... (" + std::to_string(stale.count) + " bytes)" : ""));
      // Overflow and a closed peer are thrown as OSError so they count as link faults: the socket
      // is closed and the next pass reopens it.
      if (stale.overflow)
        throw OSError(0, "Peer sends unasked: more than " + std::to_string(STALE_LIMIT) + " stale bytes");
      if (stale.eof) throw OSError(0, "Connection closed by peer");
      sock_->sendAll(payload, payloadLen);
      // With no reply expected, the call succeeds as soon as the bytes are sent and reads nothing.
      if (rspType == RspType::RSP_NONE) return RetType();

      // Each read takes at most BUF_SIZE (1024) bytes. Any longer reply stays queued and is
      // discarded as stale before the next command.
      std::uint8_t buf[BUF_SIZE];
      // Up to three reads; only the text and list types read again, when a reply strips to
      // nothing. The delay is skipped after the third read, and three empty replies return success
      // with empty text.
      for (int read = 0; read < 3; ++read) {
        std::size_t n = sock_->recv(buf, sizeof buf);
        if (n == 0) throw OSError(0, "Connection closed by peer");
        if (dbg) _logger.debug("[CMD][RECV] " + sockutil::printable(buf, n));
        // Checked on every reply type before any decoding.
        if (isRefusal(buf, n)) {
          RetType r(RetCode::ERROR_SEND_CMD,
                    "Wrong response(0xFF), please check cmd:" + cmdTextStripped(cmd, true) + " is valid or not");
          _logger.error(r.msg());
          return r;
        }
        if (rspType == RspType::RSP_STRING || rspType == RspType::RSP_LIST) {
          std::string_view raw(reinterpret_cast<const char*>(buf), n);
          // Invalid UTF-8 is not a link fault: it ends the command with ERROR_SEND_CMD through the
          // general handler.
          if (!num::isValidUtf8(raw)) throw ValueError("'utf-8' codec can't decode the reply " + sockutil::printable(buf, n));
          std::string_view text = num::stripUnicode(raw);
          ret = RetType::withData(Value(std::string(text)));
          if (!text.empty()) return ret;
          if (dbg) _logger.debug("retry due to zero size of recv_data: " + sockutil::printable(buf, n));
          if (read < 2) sleepSeconds(user_delay);
          continue;
        }
        // Only the first byte decides the bool. Any other type is read as a big-endian number, so
        // {0x01,0x00} gives 256.
        if (rspType == RspType::RSP_BOOL) return RetType::withData(Value(buf[0] != 0));
        return RetType::withData(Value(bigEndianNumber(buf, n)));
      }
      return ret;
    } catch (const OSError& e) {
      linkFailed(e.what(), ret);
      ++passes;
    } catch (const std::exception& e) {
      RetType r(RetCode::ERROR_SEND_CMD, "TCP cmd exception: " + cmdText(cmd));
      _logger.exception(r.msg(), e);
      return r;
    }
  }
  return ret;
}

std::optional<RetType> TCPConn::pureSendTcpCmd(const std::string& cmd) {
  // Unlike sendCmd, both an empty and a false readiness refuse here, and nothing is reopened.
  if (connReady() != true) {
    RetType r(RetCode::ERROR_COMM_NOT_INIT, "TCP connection not ready, please check network status");
    _logger.error(r.msg());
    return r;
  }
  try {
    if (!sock_) throw OSError(0, "no socket");
    sock_->sendAll(cmd.data(), cmd.size());
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR_SEND_CMD, "TCP cmd exception: " + cmd);
    _logger.exception(r.msg(), e);
    return r;
  }
  return std::nullopt;
}

RetType TCPConn::pureRecvTcp(int bufSize) {
  if (connReady() != true) {
    RetType r(RetCode::ERROR_COMM_NOT_INIT, "TCP connection not ready, please check network status");
    _logger.error(r.msg());
    return r;
  }
  try {
    if (bufSize <= 0) throw ValueError("buffer size must be positive, not " + std::to_string(bufSize));
    if (!sock_) throw OSError(0, "no socket");
    Bytes buf(static_cast<std::size_t>(bufSize));
    std::size_t n = sock_->recv(buf.data(), buf.size());
    if (n == 0) {
      // The device closed the link: an end, not an empty success that a
      // reader would poll for ever.
      RetType r(RetCode::ERROR_SEND_CMD, "TCP connection closed by peer");
      _logger.error(r.msg());
      closeConnection();
      return r;
    }
    // A malformed backslash escape in the reply raises ValueError and gives the generic recv
    // failure.
    return RetType::withData(Value(textcodec::decodeEscapedLatin1(buf.data(), n)));
  } catch (const TimeoutError&) {
    // A time-out is logged only at info level and leaves the socket open, so a polling reader can
    // simply try again.
    RetType r(RetCode::ERROR_SEND_CMD, "TCP recv timeout");
    _logger.info(r.msg());
    return r;
  } catch (const std::exception& e) {
    RetType r(RetCode::ERROR_SEND_CMD, "TCP recv exception");
    _logger.exception(r.msg(), e);
    return r;
  }
}

void TCPConn::closeLink() {
  // The socket stays this connection's socket, closed; closing it again
  // changes nothing.
  if (sock_) sock_->close();
  _logger.debug("Closed socket");
}

void TCPConn::logCloseFailure(const std::exception& e) const {
  _logger.exception(std::string("exception: ") + e.what(), e);
}

}  // namespace plvcore
