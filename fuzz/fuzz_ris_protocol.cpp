// Surface controller protocol on JSON from outside: module information
// converts into configuration or fails with the library's own error (never
// another exception); a pattern that reads packs into row words and a
// pattern block that unpack to the same bits; a port list that reads has
// no empty row.
#include "core/json_value.hpp"
#include "fuzz_support.hpp"
#include "plvcore/errors.hpp"
#include "vaqdev/surface/ris_protocol.hpp"

using namespace plvcore;
namespace ris = plvcore::vaqdev::ris;

namespace {

// Reads four bytes at `at` as a little-endian word; unpackBlock checks the block length before
// calling it, so at+3 stays inside b.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Conversion runs on a copy of the input, and the checks read that copy afterwards: it must then
// be a map with one configuration entry per key. Only the library's Error ends the check quietly;
// any other exception escapes as a finding.
void checkModuleInfo(const Value& input) {
  Value modInfo = input;
  ris::FreqConfig config;
  try {
    config = ris::convertModuleInfo(modInfo, ris::defaultBands());
  } catch (const Error&) {
    return;
  }
  PLV_FUZZ_CHECK(modInfo.isDict() && config.size() == modInfo.asDict().size());
  for (const auto& [key, rec] : modInfo.asDict()) {
    PLV_FUZZ_CHECK(ris::findModule(config, key.str()) != nullptr);
    const Dict& d = rec.asDict();
    PLV_FUZZ_CHECK(d.find(Value("freq_mhz")) && !d.find(Value("freq")) && !d.find(Value("driver_size")));
  }
  const Value shown = ris::toValue(config);
  PLV_FUZZ_CHECK(shown.isDict() && shown.size() == config.size());
}

// Reads the block back: header, " #", digit count, byte count, the words
// little-endian, the ending.
std::vector<std::uint32_t> unpackBlock(const Bytes& block, const std::string& header, const std::string& ending) {
  const std::string text(block.begin(), block.end());
  PLV_FUZZ_CHECK(text.compare(0, header.size() + 2, header + " #") == 0);
  std::size_t at = header.size() + 2;
  PLV_FUZZ_CHECK(at < text.size() && text[at] >= '1' && text[at] <= '9');
  // Worked example: two words give count 8, written with one digit, so the block is the header, "
  // #", "1", "8", eight word bytes and the ending.
  const std::size_t digits = static_cast<std::size_t>(text[at] - '0');
  ++at;
  const std::size_t count = std::stoul(text.substr(at, digits));
  // Rejects a count written with leading zeros, such as two digits "08".
  PLV_FUZZ_CHECK(std::to_string(count).size() == digits);
  at += digits;
  PLV_FUZZ_CHECK(count % 4 == 0 && at + count + ending.size() == block.size());
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < count; i += 4) words.push_back(le32(block, at + i));
  PLV_FUZZ_CHECK(text.compare(at + count, ending.size(), ending) == 0);
  return words;
}

void checkPattern(const Value& input) {
  std::string problem;
  // Either readPattern gives rows of bits or it leaves a non-empty explanation in problem; an
  // accepted pattern implies the input is a list of rows.
  const auto pattern = ris::readPattern(input, problem);
  if (!pattern) {
    PLV_FUZZ_CHECK(!problem.empty());
    return;
  }
  const List& rows = input.asList();
  PLV_FUZZ_CHECK(pattern->size() == rows.size());
  const auto words = ris::rowWords(*pattern);
  const auto unpacked = unpackBlock(ris::patternBlock(ris::kPatternHeader, words, "\n"), ris::kPatternHeader, "\n");
  PLV_FUZZ_CHECK(unpacked == words);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const List& row = rows[r].asList();
    PLV_FUZZ_CHECK((*pattern)[r].size() == row.size());
    for (std::size_t c = 0; c < static_cast<std::size_t>(ris::kSize); ++c) {
      // Column c sits at bit kSize-1-c, so column 0 is the highest of the kSize low bits; columns
      // past the row's end must read as 0.
      const std::uint32_t bit = (unpacked[r] >> (ris::kSize - 1 - c)) & 1u;
      const std::int64_t want = c < row.size() ? row[c].asInt() : 0;
      PLV_FUZZ_CHECK(static_cast<std::int64_t>(bit) == want);
      if (c < row.size()) PLV_FUZZ_CHECK((*pattern)[r][c] == want);
    }
  }
}

void checkPortList(const Value& input) {
  // An accepted port list has at least one row, no empty row and only integer ports, and is single
  // exactly when it holds one port in all.
  const auto layout = ris::readPortList(input);
  if (!layout) return;
  PLV_FUZZ_CHECK(!layout->rows.empty());
  std::size_t ports = 0;
  for (const auto& row : layout->rows) {
    PLV_FUZZ_CHECK(!row.empty());
    for (const auto& p : row) PLV_FUZZ_CHECK(p.isInt());
    ports += row.size();
  }
  PLV_FUZZ_CHECK(layout->single == (ports == 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plvfuzz::filesDir();
  Value input;
  try {
    // Input that is not JSON is skipped; a parsed value goes to all three checks, since each
    // returns early on shapes its reader refuses.
    input = fromJson(parseJson(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const ValueError&) {
    return 0;
  }
  checkModuleInfo(input);
  checkPattern(input);
  checkPortList(input);
  return 0;
}
