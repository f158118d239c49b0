// Per-device reply tables for the simulated LAN devices. A table maps the
// command text a device receives (trailing white space removed) to what it
// answers, with the encodings the TCP connection decodes: text as UTF-8,
// integers as big-endian binary, 0xFF for a refused command.
//
// Besides the builder calls, a table can be written as text, one entry a
// line, "COMMAND => KIND VALUE" ('#' starts a comment):
//   QUERY_SN            => text VAQ-28A-0001      reply text (as written)
//   QUERY_MODE          => int 1                  one byte, big-endian
//   QUERY_FREQ          => int4 28000             four bytes, big-endian
//   QUERY_ON            => bool 1                 one byte 0x01 / 0x00
//   QUERY_RAW           => hex 0102ff             bytes as written
//   BAD_CMD             => refuse                 0xFF
//   REBOOT              => none                   no reply at all
//   SET_FREQ *          => int 0                  "*" at the end: prefix match
// Escapes in text values: \r \n \t \\ and \xHH.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plvcore::testing {

using Bytes = std::vector<std::uint8_t>;

// What a handler sees and may change: the command and the per-device state
// (a map of named texts that handlers share, e.g. a set value read back).
struct CmdContext {
  std::string cmd;        // as received, trailing white space removed (a block command: exactly as received)
  std::string argument;   // for prefix entries: the text after the prefix
  std::map<std::string, std::string>& state;
  // Sends bytes at once (for replies in several pieces); may be empty
  // outside a live link.
  std::function<void(const Bytes&)> send;
  // For block commands: the n bytes of the definite-length block, raw.
  Bytes block;
};

// How far a received buffer holds a block command (see CommandTable::block).
struct BlockScan {
  enum class Status { NotBlock, Incomplete, Complete };
  Status status = Status::NotBlock;
  std::size_t length = 0;     // Complete: bytes of the whole command
  std::size_t dataStart = 0;  // Complete: offset of the block's bytes
  std::size_t dataLength = 0;
};

// Reply bytes, or none for "no reply".
using Handler = std::function<std::optional<Bytes>(CmdContext&)>;

Bytes textBytes(std::string_view text);
Bytes intBytes(std::uint64_t value, int width = 1);

class CommandTable {
 public:
  CommandTable& text(const std::string& cmd, const std::string& reply);
  CommandTable& integer(const std::string& cmd, std::uint64_t value, int width = 1);
  CommandTable& boolean(const std::string& cmd, bool value);
  CommandTable& raw(const std::string& cmd, Bytes reply);
  CommandTable& refuse(const std::string& cmd);
  CommandTable& none(const std::string& cmd);
  CommandTable& handler(const std::string& cmd, Handler h);
  // Matches every command that starts with `prefix` (longest prefix wins,
  // after the exact entries).
  CommandTable& prefix(const std::string& prefix, Handler h);
  // A command that carries a definite-length block: `prefix`, optional
  // blanks, "#", one digit d, d digits of the byte count n, exactly n bytes
  // of any value, then `ending`. The peer reads such a command whole, also
  // when it arrives in several segments, and the handler gets the raw bytes
  // (nothing stripped) in CmdContext::block.
  CommandTable& block(const std::string& prefix, Handler h, std::string ending = "");
  // Whether `buffered` starts with a block command and whether it is whole.
  // A header that does not parse makes it no block command.
  BlockScan scanBlock(std::string_view buffered) const;

  // Reply to a command with no entry, and to one whose handler throws; 0xFF
  // (refused) by default.
  CommandTable& unknown(Handler h);

  // Adds the entries of the text form above; throws std::invalid_argument
  // with the line number on a malformed line.
  CommandTable& parse(std::string_view tableText);
  static CommandTable fromText(std::string_view tableText) { return CommandTable().parse(tableText); }
  // The text form read from a file (e.g. tests/fixtures/<device>.cmds).
  static CommandTable fromFile(const std::string& path);

  // The reply to `cmd` (none: stay silent). A handler that throws gets the
  // reply to an unknown command instead; nothing is thrown from here.
  std::optional<Bytes> reply(const std::string& cmd, std::map<std::string, std::string>& state,
                             std::function<void(const Bytes&)> send = {}) const;

 private:
  std::optional<Bytes> dispatch(const std::string& cmd, std::map<std::string, std::string>& state,
                                const std::function<void(const Bytes&)>& send) const;
  std::map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
  struct BlockEntry {
    std::string prefix;
    std::string ending;
    Handler handler;
  };
  std::vector<BlockEntry> blocks_;
  Handler unknown_;
};

}  // namespace plvcore::testing
