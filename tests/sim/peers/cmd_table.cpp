/*
 * Builds a CommandTable from builder calls or from its text form, then turns a received command
 * into reply bytes. Every entry becomes a Handler: fixed replies are wrapped by constant(), exact
 * commands go into exact_, '*' entries into prefixes_ and block commands into blocks_. reply()
 * wraps dispatch(), which tries block entries first, then the exact map, then the longest matching
 * prefix, then unknown_, then 0xFF.
 */
#include "sim/peers/cmd_table.hpp"

#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace plvcore::testing {

namespace {

// Strips ASCII white space at both ends, so a table key and a received command compare equal
// whatever blanks, tabs or CR surround them.
std::string_view trimmed(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns the escapes of a text value into their bytes. Any other backslash sequence, or a lone
// backslash at the end, throws with the table line number.
std::string unescape(std::string_view s, std::size_t line) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i >= s.size()) throw std::invalid_argument("line " + std::to_string(line) + ": backslash at the end");
    switch (s[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Exactly two hex digits must follow: "\x1F" gives the byte 31 (1*16+15) and consumes
        // three characters after the backslash, while "\x1" at the end of the value throws.
        int a = i + 1 < s.size() ? hexVal(s[i + 1]) : -1, b = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
        if (a < 0 || b < 0) throw std::invalid_argument("line " + std::to_string(line) + ": bad \\x escape");
        out += static_cast<char>(a * 16 + b);
        i += 2;
        break;
      }
      default: throw std::invalid_argument("line " + std::to_string(line) + ": unknown escape");
    }
  }
  return out;
}

// Each call returns its own copy of the stored reply and ignores the context, so a fixed entry
// never touches state or send.
Handler constant(std::optional<Bytes> b) {
  return [b = std::move(b)](CmdContext&) { return b; };
}

std::string whatOf(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of no standard type";
  }
}

}  // namespace

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes the low `width` bytes of value, most significant first. 0x1234 with width 4 gives 00 00
// 12 34; with width 1 it gives only 34, because the higher bytes are shifted out unwritten.
Bytes intBytes(std::uint64_t value, int width) {
  Bytes b(static_cast<std::size_t>(width));
  for (int i = width - 1; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return b;
}

CommandTable& CommandTable::text(const std::string& cmd, const std::string& reply) {
  return handler(cmd, constant(textBytes(reply)));
}
CommandTable& CommandTable::integer(const std::string& cmd, std::uint64_t value, int width) {
  return handler(cmd, constant(intBytes(value, width)));
}
CommandTable& CommandTable::boolean(const std::string& cmd, bool value) {
  return handler(cmd, constant(Bytes{static_cast<std::uint8_t>(value ? 1 : 0)}));
}
CommandTable& CommandTable::raw(const std::string& cmd, Bytes reply) { return handler(cmd, constant(std::move(reply))); }
CommandTable& CommandTable::refuse(const std::string& cmd) { return handler(cmd, constant(Bytes{0xFF})); }
CommandTable& CommandTable::none(const std::string& cmd) { return handler(cmd, constant(std::nullopt)); }
// Every fixed-reply builder above ends here. The key is trimmed at both ends, and a second entry
// for the same command replaces the first.
CommandTable& CommandTable::handler(const std::string& cmd, Handler h) {
  exact_[std::string(trimmed(cmd))] = std::move(h);
  return *this;
}
CommandTable& CommandTable::prefix(const std::string& p, Handler h) {
  prefixes_.emplace_back(p, std::move(h));
  return *this;
}
CommandTable& CommandTable::block(const std::string& p, Handler h, std::string ending) {
  blocks_.push_back(BlockEntry{p, std::move(ending), std::move(h)});
  return *this;
}

// Worked case with prefix "W" and ending "\n": in "W#15hello\n" the count-length digit is 1, the
// count 5 sits at offset 3, the data starts at 4 and the whole command is 4+5+1 = 10 bytes, giving
// Complete{10, 4, 5}. The first nine of those bytes alone give Incomplete.
BlockScan CommandTable::scanBlock(std::string_view buf) const {
  BlockScan scan;
  for (const auto& b : blocks_) {
    // The first entry whose whole prefix matches decides the result. A buffer that is only the
    // start of some prefix marks Incomplete, but later entries can still match in full.
    if (buf.size() < b.prefix.size()) {
      // A block command cut before the end of its prefix: wait for the rest.
      if (!buf.empty() && b.prefix.compare(0, buf.size(), buf) == 0) scan.status = BlockScan::Status::Incomplete;
      continue;
    }
    if (buf.compare(0, b.prefix.size(), b.prefix) != 0) continue;
    std::size_t i = b.prefix.size();
    while (i < buf.size() && buf[i] == ' ') ++i;
    if (i >= buf.size()) return {BlockScan::Status::Incomplete};
    if (buf[i] != '#') return {};
    if (++i >= buf.size()) return {BlockScan::Status::Incomplete};
    if (buf[i] < '1' || buf[i] > '9') return {};
    const std::size_t digits = static_cast<std::size_t>(buf[i] - '0');
    ++i;
    if (buf.size() < i + digits) return {BlockScan::Status::Incomplete};
    std::size_t n = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const char c = buf[i + k];
      if (c < '0' || c > '9') return {};
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    i += digits;
    // The ending is only counted in the length; its bytes are not compared with the buffer.
    const std::size_t total = i + n + b.ending.size();
    if (buf.size() < total) return {BlockScan::Status::Incomplete};
    return {BlockScan::Status::Complete, total, i, n};
  }
  return scan;
}

CommandTable& CommandTable::unknown(Handler h) {
  unknown_ = std::move(h);
  return *this;
}

// Each entry is registered as soon as its line parses, so a throw on a later line leaves the
// earlier entries of the same text in the table.
CommandTable& CommandTable::parse(std::string_view tableText) {
  std::size_t lineNo = 0;
  while (!tableText.empty()) {
    auto nl = tableText.find('\n');
    std::string_view line = tableText.substr(0, nl);
    tableText = nl == std::string_view::npos ? std::string_view() : tableText.substr(nl + 1);
    ++lineNo;
    // A '#' starts a comment only at the start of a line or after blanks.
    std::string_view body = trimmed(line);
    if (body.empty() || body.front() == '#') continue;
    auto sep = body.find("=>");
    if (sep == std::string_view::npos) throw std::invalid_argument("line " + std::to_string(lineNo) + ": no '=>'");
    std::string cmd(trimmed(body.substr(0, sep)));
    std::string_view rhs = trimmed(body.substr(sep + 2));
    auto sp = rhs.find_first_of(" \t");
    std::string kind(rhs.substr(0, sp));
    std::string_view val = sp == std::string_view::npos ? std::string_view() : trimmed(rhs.substr(sp));
    if (cmd.empty()) throw std::invalid_argument("line " + std::to_string(lineNo) + ": empty command");
    Handler h;
    auto number = [&]() -> std::uint64_t {
      try {
        std::size_t used = 0;
        // Base 0 lets a value be written as decimal, 0x hex or 0-prefixed octal. Any text after
        // the number makes the line fail.
        auto v = std::stoull(std::string(val), &used, 0);
        if (used != val.size()) throw std::invalid_argument("trailing text");
        return v;
      } catch (const std::exception&) {
        throw std::invalid_argument("line " + std::to_string(lineNo) + ": bad number '" + std::string(val) + "'");
      }
    };
    if (kind == "text") {
      h = constant(textBytes(unescape(val, lineNo)));
    } else if (kind.rfind("int", 0) == 0) {
      // "int" alone means one byte and "int4" means four. The width must be 1 to 8 bytes, the most
      // a uint64_t fills.
      int width = kind.size() == 3 ? 1 : std::stoi(kind.substr(3));
      if (width < 1 || width > 8) throw std::invalid_argument("line " + std::to_string(lineNo) + ": int width 1-8");
      h = constant(intBytes(number(), width));
    } else if (kind == "bool") {
      h = constant(Bytes{static_cast<std::uint8_t>(number() ? 1 : 0)});
    } else if (kind == "hex") {
      if (val.size() % 2) throw std::invalid_argument("line " + std::to_string(lineNo) + ": odd hex length");
      Bytes b;
      for (std::size_t i = 0; i < val.size(); i += 2) {
        int a = hexVal(val[i]), c = hexVal(val[i + 1]);
        if (a < 0 || c < 0) throw std::invalid_argument("line " + std::to_string(lineNo) + ": bad hex");
        b.push_back(static_cast<std::uint8_t>(a * 16 + c));
      }
      h = constant(std::move(b));
    } else if (kind == "refuse") {
      h = constant(Bytes{0xFF});
    } else if (kind == "none") {
      h = constant(std::nullopt);
    } else {
      throw std::invalid_argument("line " + std::to_string(lineNo) + ": unknown reply kind '" + kind + "'");
    }
    // A trailing '*' makes a prefix entry: "SET_FREQ *" registers the prefix "SET_FREQ", with the
    // star and the blanks before it removed.
    if (cmd.back() == '*')
      prefix(std::string(trimmed(std::string_view(cmd).substr(0, cmd.size() - 1))), std::move(h));
    else
      handler(cmd, std::move(h));
  }
  return *this;
}

// Reads the file whole in binary mode. Parse errors are rethrown with the path placed before the
// line number.
CommandTable CommandTable::fromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("cannot read command table " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  try {
    return fromText(ss.str());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(path + ": " + e.what());
  }
}

std::optional<Bytes> CommandTable::reply(const std::string& cmd, std::map<std::string, std::string>& state,
                                         std::function<void(const Bytes&)> send) const {
  try {
    return dispatch(cmd, state, send);
  } catch (...) {
    // A handler that throws (a field it did not check, a bug) must not end
    // the peer's thread and with it the whole test process: the command gets
    // the table's answer to a command it cannot read, as a device refuses a
    // malformed command, and the cause goes to the test's output.
    std::cerr << "command table: the handler of \"" << cmd << "\" threw: " << whatOf(std::current_exception())
              << "; answering as to an unknown command\n";
  }
  // Reached only after a handler threw. The unknown-command handler gets a fresh context holding
  // the trimmed command, with no argument and no block.
  if (unknown_) {
    std::string key(trimmed(cmd));
    CmdContext ctx{key, "", state, std::move(send), {}};
    try {
      return unknown_(ctx);
    } catch (...) {
      std::cerr << "command table: the unknown-command handler threw too: " << whatOf(std::current_exception())
                << "\n";
    }
  }
  // Also the answer when the unknown-command handler is missing or throws itself, so a throwing
  // table still answers with a refusal.
  return Bytes{0xFF};
}

std::optional<Bytes> CommandTable::dispatch(const std::string& cmd, std::map<std::string, std::string>& state,
                                            const std::function<void(const Bytes&)>& send) const {
  // Block entries come first, so their commands are matched untrimmed and whole. Only the first
  // block entry whose prefix the command starts with is tried.
  for (const auto& b : blocks_) {
    if (cmd.compare(0, b.prefix.size(), b.prefix) != 0) continue;
    BlockScan scan = scanBlock(cmd);
    // A command that starts with a block prefix but is not exactly one whole block, with nothing
    // after it, falls through to the exact and prefix entries.
    if (scan.status != BlockScan::Status::Complete || scan.length != cmd.size()) break;
    CmdContext ctx{cmd, "", state, send, {}};
    ctx.block.assign(cmd.begin() + static_cast<std::ptrdiff_t>(scan.dataStart),
                     cmd.begin() + static_cast<std::ptrdiff_t>(scan.dataStart + scan.dataLength));
    return b.handler(ctx);
  }
  std::string key(trimmed(cmd));
  CmdContext ctx{key, "", state, send, {}};
  if (auto it = exact_.find(key); it != exact_.end()) return it->second(ctx);
  // The longest matching prefix wins. Between two equal prefixes the one registered first is kept,
  // since only a strictly longer one replaces it.
  const std::pair<std::string, Handler>* best = nullptr;
  for (const auto& p : prefixes_)
    if (key.rfind(p.first, 0) == 0 && (!best || p.first.size() > best->first.size())) best = &p;
  if (best) {
    // The text after the prefix, trimmed: with prefix "SET_FREQ", the command "SET_FREQ 28000"
    // gets the argument "28000".
    ctx.argument = std::string(trimmed(std::string_view(key).substr(best->first.size())));
    return best->second(ctx);
  }
  if (unknown_) return unknown_(ctx);
  return Bytes{0xFF};
}

}  // namespace plvcore::testing
