// The pure parts of the surface controller: row words, the pattern block,
// scaling, pattern and port-list checks, module information conversion.
#include <gtest/gtest.h>

#include <limits>

#include "vaqdev/surface/ris_protocol.hpp"

using namespace plvcore;
namespace ris = plvcore::vaqdev::ris;

namespace {

// Builds a zero row of `width` elements and sets each listed position to 1; positions are cast to
// size_t without a check, so every one must be below width.
ris::PatternRow rowWithOnes(std::initializer_list<int> positions, std::size_t width = 32) {
  ris::PatternRow r(width, 0);
  for (int p : positions) r[static_cast<std::size_t>(p)] = 1;
  return r;
}


}  // namespace

// Element 0 becomes bit 31, so ones at 0 and 1 give 0xC0000000 and a one at 31 gives 0x1; in the
// block, each word follows the header text least significant byte first, so 0xC0000000 ends in 00
// 00 00 C0.
TEST(RisRowWord, ElementZeroIsTheTopBitAndBytesGoLittleEndian) {
  ris::PatternRow alternating(32);
  // Setting the even indices sets the higher bit of every bit pair, so each nibble is 0xA and the
  // word is 0xAAAAAAAA.
  for (std::size_t i = 0; i < 32; ++i) alternating[i] = i % 2 == 0 ? 1 : 0;
  struct Case {
    ris::PatternRow row;
    std::uint32_t word;
    Bytes bytes;
  } cases[] = {
      {rowWithOnes({0, 1}), 0xC0000000u, {0x00, 0x00, 0x00, 0xC0}},
      {alternating, 0xAAAAAAAAu, {0xAA, 0xAA, 0xAA, 0xAA}},
      {rowWithOnes({31}), 0x1u, {0x01, 0x00, 0x00, 0x00}},
      {ris::PatternRow(32, 0), 0x0u, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ris::rowWord(c.row), c.word);
    // With header "H" and an empty ending, the block is "H #14" (a one-digit byte count of 4)
    // followed only by the four word bytes, which is what the size check counts.
    const Bytes block = ris::patternBlock("H", {c.word}, "");
    ASSERT_EQ(block.size(), std::string("H #14").size() + 4);
    EXPECT_EQ(Bytes(block.end() - 4, block.end()), c.bytes);
  }
}

// 32 words make 128 bytes, a three-digit count, hence "#3128"; that head is 24 bytes long, so word
// 0 sits at bytes 24 to 27 and word 31 is the last four bytes.
TEST(RisPatternBlock, HeaderCountWordsAndEnding) {
  std::vector<std::uint32_t> words(32, 0);
  words[0] = 0xC0000000u;
  words[31] = 0x01020304u;
  const Bytes block = ris::patternBlock(ris::kPatternHeader, words, "");
  const std::string head = "SET_PATTERN_DIRECT #3128";
  ASSERT_EQ(block.size(), head.size() + 128);
  EXPECT_EQ(std::string(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  EXPECT_EQ(Bytes(block.begin() + 24, block.begin() + 28), (Bytes{0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(Bytes(block.end() - 4, block.end()), (Bytes{0x04, 0x03, 0x02, 0x01}));

  // No words: the count 0 of one digit, then the ending.
  const Bytes empty = ris::patternBlock("SET_PATTERN_DIRECT", {}, "\n");
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "SET_PATTERN_DIRECT #10\n");
  // Ten words and more take a two-digit count.
  const Bytes three = ris::patternBlock("X", std::vector<std::uint32_t>(3), "");
  // The count is in bytes: three zero words are 12 bytes, so the digit count 2 is followed by
  // "12".
  EXPECT_EQ(std::string(three.begin(), three.begin() + 6), "X #212");
  // hexWords prints each word in lowercase hex without zero padding, inside brackets and separated
  // by commas.
  EXPECT_EQ(ris::hexWords({0xC0000000u, 0, 0x1Au}), "[0xc0000000, 0x0, 0x1a]");
}

TEST(RisScale, FullSizeIsKeptAndSmallModulesAreStretched) {
  ris::Pattern full = ris::zeroPattern(32, 32);
  full[3][7] = 1;
  // A pattern already matching a {32, 32} drive at width 32 is reported as skipped and returned
  // unchanged.
  ris::Scaled kept = ris::scalePattern(full, {32, 32}, 32);
  EXPECT_TRUE(kept.skipped);
  EXPECT_EQ(kept.rows, full);

  // 4.7 GHz module: 16 x 16 on a drive of [16, 32]: each element doubled,
  // rows never repeated, 16 zero rows below.
  ris::Pattern small = ris::zeroPattern(16, 16);
  small[0][0] = 1;
  small[15][15] = 1;
  // With 16 columns on a 32-wide drive the ratio is 2, so element 0 fills bits 31 and 30
  // (0xC0000000) and element 15 fills bits 1 and 0 (0x3).
  ris::Scaled s = ris::scalePattern(small, {16, 32}, 32);
  EXPECT_FALSE(s.skipped);
  EXPECT_EQ(s.ratio_x, 2);
  ASSERT_EQ(s.rows.size(), 32u);
  for (const auto& r : s.rows) EXPECT_EQ(r.size(), 32u);
  const auto words = ris::rowWords(s.rows);
  EXPECT_EQ(words[0], 0xC0000000u);
  EXPECT_EQ(words[15], 0x3u);
  for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(words[i], 0u) << i;

  // A narrow drive is padded with zeros after the stretched elements.
  ris::Scaled padded = ris::scalePattern({{1, 0, 1}}, {1, 6}, 8);
  EXPECT_EQ(padded.rows[0], (ris::PatternRow{1, 1, 0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(padded.rows[1], ris::PatternRow(8, 0));
}

// scaleProblem returns no value when the pattern fits. As refused here: 33 rows, 12 columns (16 or
// 32 is no whole multiple of 12), width 64, zero columns, and 40 columns on a drive of 32.
TEST(RisScale, PatternsThatCannotBecomeFullSizeAreNamed) {
  struct Case {
    std::size_t rows, columns;
    std::array<std::int64_t, 2> driver;
    bool fits;
  } cases[] = {
      {32, 32, {32, 32}, true},  {16, 16, {16, 32}, true},  {2, 4, {2, 32}, true},   {33, 32, {32, 32}, false},
      {16, 16, {16, 16}, true}, {16, 12, {16, 16}, false}, {16, 12, {16, 32}, false}, {2, 64, {2, 64}, false}, {4, 0, {4, 32}, false},
      {1, 40, {1, 32}, false},
  };
  for (const auto& c : cases) {
    auto problem = ris::scaleProblem(c.rows, c.columns, c.driver, 32);
    EXPECT_EQ(!problem.has_value(), c.fits) << c.rows << "x" << c.columns << " driver " << c.driver[1];
    // The zero-column case is refused anyway; the guard keeps zeroPattern from being asked for an
    // empty width.
    if (c.fits && c.columns > 0) {
      // What passes the check really scales to 32 x 32.
      ris::Scaled s = ris::scalePattern(ris::zeroPattern(static_cast<std::int64_t>(c.rows),
                                                         static_cast<std::int64_t>(c.columns)),
                                        c.driver, 32);
      ASSERT_EQ(s.rows.size(), 32u);
      for (const auto& r : s.rows) EXPECT_EQ(r.size(), 32u);
    }
  }
}

// A drive width at the 64-bit ends is named with the row width it gives,
// exactly: the padding of a narrow drive does not overflow.
TEST(RisScale, DriveWidthsAtThe64BitEndsAreNamedExactly) {
  // The expected widths are 32 − drive for negative drives (−5 gives 37, and the minimum gives
  // 2^63 + 32, above the int64 maximum) and 16 × (max / 16) = 2^63 − 16 for the maximum, so the
  // message cannot be built in plain int64.
  const std::int64_t min = std::numeric_limits<std::int64_t>::min(), max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(ris::scaleProblem(16, 16, {16, min}, 32),
            "16 columns on a drive of -9223372036854775808 columns give rows of 9223372036854775840 elements, not 32");
  EXPECT_EQ(ris::scaleProblem(16, 16, {16, min + 1}, 32),
            "16 columns on a drive of -9223372036854775807 columns give rows of 9223372036854775839 elements, not 32");
  EXPECT_EQ(ris::scaleProblem(16, 16, {16, max}, 32),
            "16 columns on a drive of 9223372036854775807 columns give rows of 9223372036854775792 elements, not 32");
  EXPECT_EQ(ris::scaleProblem(16, 16, {16, -5}, 32), "16 columns on a drive of -5 columns give rows of 37 elements, not 32");
}

// readPattern returns the pattern on success and otherwise returns nothing and writes one sentence
// into `problem`.
TEST(RisReadPattern, RaggedAndNonBinaryPatternsAreRefused) {
  std::string problem;
  auto ok = ris::readPattern(Value(List{Value(List{1, 0}), Value(List{0, 1})}), problem);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (ris::Pattern{{1, 0}, {0, 1}}));

  // A ragged row is measured against row 0; 1.0 and True are refused although they equal 1, and
  // they appear in the message in their Python-style repr.
  struct Case {
    Value pattern;
    std::string problem;
  } cases[] = {
      {Value(List{Value(List{1, 0}), Value(List{0})}), "row 1 has 1 elements, row 0 has 2"},
      {Value(List{Value(List{1, 2})}), "element at row 0, column 1 is 2, not 0 or 1"},
      {Value(List{Value(List{1, Value(1.0)})}), "element at row 0, column 1 is 1.0, not 0 or 1"},
      {Value(List{Value(List{Value(true)})}), "element at row 0, column 0 is True, not 0 or 1"},
      {Value(List{Value(List{0}), Value(3)}), "row 1 is not a list"},
  };
  for (const auto& c : cases) {
    // Clearing first means a case that writes no problem cannot pass on the text of an earlier
    // case.
    problem.clear();
    EXPECT_FALSE(ris::readPattern(c.pattern, problem)) << c.pattern.repr();
    EXPECT_EQ(problem, c.problem);
  }
}

// Nested lists of any depth are flattened and sorted ascending, duplicates kept (2, 2, 4); a
// string element throws TypeError.
TEST(RisTraverse, NestedPortsComeOutSortedAscending) {
  EXPECT_EQ(Value(ris::traverseList(Value(List{Value(List{3, 1}), 2}))), Value(List{1, 2, 3}));
  EXPECT_EQ(Value(ris::traverseList(Value(List{Value(List{Value(List{4}), 2}), 2}))), Value(List{2, 2, 4}));
  EXPECT_TRUE(ris::traverseList(Value(List{})).empty());
  EXPECT_THROW(ris::traverseList(Value(List{1, "2"})), TypeError);
}

// A bare integer, [n] or [[n]] is read as one single port; any list of integer rows is a layout,
// even with unequal row lengths.
TEST(RisPortList, FormsWithAndWithoutARule) {
  // Turns integer lists into rows of Value so they can be compared with the layout's rows.
  auto rows = [](std::initializer_list<std::initializer_list<int>> r) {
    std::vector<std::vector<Value>> out;
    for (auto row : r) out.emplace_back(row.begin(), row.end());
    return out;
  };
  struct Good {
    Value module;
    std::vector<std::vector<Value>> rows;
    bool single;
  } good[] = {
      {Value(2), rows({{2}}), true},
      {Value(List{2}), rows({{2}}), true},
      {Value(List{Value(List{2})}), rows({{2}}), true},
      {Value(List{Value(List{1, 2})}), rows({{1, 2}}), false},
      {Value(List{Value(List{1}), Value(List{2})}), rows({{1}, {2}}), false},
      {Value(List{Value(List{1, 2}), Value(List{3})}), rows({{1, 2}, {3}}), false},  // shape checked later
  };
  for (const auto& g : good) {
    auto layout = ris::readPortList(g.module);
    ASSERT_TRUE(layout) << g.module.repr();
    EXPECT_EQ(layout->rows, g.rows) << g.module.repr();
    EXPECT_EQ(layout->single, g.single) << g.module.repr();
  }
  const Value bad[] = {
      Value(List{1, 2}),                     // a flat list of several ports
      Value(List{}),                         // no port
      Value(List{Value(List{})}),            // an empty row
      Value(List{Value(List{1}), 2}),        // rows and ports mixed
      Value(List{1, Value(List{2})}),        // ports and rows mixed
      Value("1"),                            // neither integer nor list
      Value(List{Value(List{Value(List{1})})}),  // a row holding a list
      Value(List{"1"}),
  };
  // Each refused form gives an empty result rather than an exception.
  for (const auto& b : bad) EXPECT_FALSE(ris::readPortList(b)) << b.repr();
}

// The lookup is by numeric value, so 28000.0 finds the 28000 record, while the string "28000" and
// the unknown 3500 both give None.
TEST(RisModuleInfo, DefaultRecordsByNumericFrequency) {
  EXPECT_EQ(ris::defaultModuleRecord(Value(28000.0))["module_sn"], Value("RIS-6830470-0900"));
  EXPECT_EQ(ris::defaultModuleRecord(Value(4700))["driver_size"], Value(List{16, 32}));
  EXPECT_TRUE(ris::defaultModuleRecord(Value(3500)).isNone());
  EXPECT_TRUE(ris::defaultModuleRecord(Value("28000")).isNone());
}

TEST(RisModuleInfo, ConversionOfThe47GHzDefault) {
  Value info(Dict{{Value("1"), ris::defaultModuleRecord(Value(4700))}});
  ris::FreqConfig cfg = ris::convertModuleInfo(info, ris::defaultBands());

  // rec is read after the call, so these checks see the record as rewritten in place: driver_size
  // no longer appears among its keys, and freq_mhz holds the band dict with central, min, max and
  // step.
  const Value& rec = info["1"];
  std::vector<Value> keys = rec.asDict().keys();
  EXPECT_EQ(Value(keys), Value(List{"module_sn", "hw_ver", "fpga_ver", "element_spacing", "antenna_size",
                                    "edge_gap_size", "freq_mhz"}));
  EXPECT_EQ(rec["hw_ver"], Value("0"));
  EXPECT_EQ(rec["fpga_ver"], Value("0.0.0.0"));
  EXPECT_EQ(rec["element_spacing"], Value(List{27000, 27000}));
  EXPECT_EQ(rec["edge_gap_size"], Value(List{50180, 51820, 51590, 50410}));
  EXPECT_EQ(rec["freq_mhz"].repr(), "{'central': 4700, 'min': 4200, 'max': 5200, 'step': 100}");

  // There is one entry per module key, in the order of the keys, and each keeps its key.
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].first, "1");
  // The converted values are scaled: 4700 MHz becomes the float 4.7e9 Hz, and spacing and edge
  // gaps are divided by 1000, so 27000 becomes 27.0 and 50180 becomes 50.18.
  const Value c = cfg[0].second.toValue();
  EXPECT_EQ(Value(c.asDict().keys()), Value(List{"module_sn", "freq_hz", "hw_ver", "fpga_ver", "element_spacing",
                                                 "antenna_size", "driver_size", "edge_gap_size"}));
  EXPECT_TRUE(c["freq_hz"].isFloat());
  EXPECT_EQ(c["freq_hz"], Value(4700.0 * 1000000));
  EXPECT_EQ(c["element_spacing"].repr(), "[27.0, 27.0]");
  EXPECT_EQ(c["driver_size"], Value(List{16, 32}));
  EXPECT_EQ(c["edge_gap_size"].repr(), "[50.18, 51.82, 51.59, 50.41]");

  // The 28 GHz default goes through the same division; only its edge gaps are checked here.
  Value info28(Dict{{Value("2"), ris::defaultModuleRecord(Value(28000))}});
  EXPECT_EQ(ris::convertModuleInfo(info28, ris::defaultBands())[0].second.toValue()["edge_gap_size"].repr(),
            "[49.1, 50.5, 49.76, 49.84]");
}

TEST(RisModuleInfo, MalformedRecordsThrow) {
  // Passing None removes the key from a copy of the 28 GHz default; any other value sets it. The
  // result is wrapped under module key "1".
  auto with = [](const char* key, Value v) {
    Value rec = ris::defaultModuleRecord(Value(28000));
    if (v.isNone())
      rec.asDict().erase(Value(key));
    else
      rec.asDict().set(Value(key), v);
    return Value(Dict{{Value("1"), rec}});
  };
  // A missing driver_size ends in KeyError.
  Value missing = with("driver_size", Value());
  EXPECT_THROW(ris::convertModuleInfo(missing, ris::defaultBands()), KeyError);
  // An added freq of 6000 also ends in KeyError.
  Value band = with("freq", Value(6000));
  EXPECT_THROW(ris::convertModuleInfo(band, ris::defaultBands()), KeyError);
  // A version string that is not numeric gives ValueError.
  Value version = with("fpga_ver", Value("beta"));
  EXPECT_THROW(ris::convertModuleInfo(version, ris::defaultBands()), ValueError);
  // A list in place of a dict of modules gives TypeError.
  Value list = Value(List{1});
  EXPECT_THROW(ris::convertModuleInfo(list, ris::defaultBands()), TypeError);
}
