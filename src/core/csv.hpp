// The one CSV reader and writer of the library (comma separated, '"' quoting
// with doubled quotes, quoted fields may hold separators and line breaks).
// Every error names the source and the line.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plvcore/errors.hpp"

namespace plvcore::csv {

using Row = std::vector<std::string>;

// A malformed file: the message starts with "source:line: ".
class CsvError : public ValueError {
 public:
  CsvError(const std::string& source, std::size_t line, const std::string& what)
      : ValueError(source + ":" + std::to_string(line) + ": " + what), line_(line) {}
  const char* typeName() const noexcept override { return "CsvError"; }
  std::size_t line() const noexcept { return line_; }

 private:
  std::size_t line_;
};

struct ReadOptions {
  bool stripNul = false;  // drop NUL bytes before parsing (files written by some device tools carry them)
  char delimiter = ',';
};

// Reads rows one at a time, from a stream in blocks of `blockSize` bytes or
// from a text, without holding the whole input: large files are read in
// constant memory. The same rules as `parse`: a blank line gives a row
// without fields; \n, \r\n and \r end rows; a quoted field may span blocks
// and lines. The fields of the current row are views into the reader's own
// buffer, valid until the next call to next().
class RowReader {
 public:
  static constexpr std::size_t kDefaultBlock = 64 * 1024;
  RowReader(std::istream& in, std::string source, const ReadOptions& opt = {}, std::size_t blockSize = kDefaultBlock);
  RowReader(std::string_view text, std::string source, const ReadOptions& opt = {});

  // Moves to the next row; false once the input is used up. CsvError for a
  // quoted field left open at the end; OSError when the stream fails.
  bool next();
  std::span<const std::string_view> fields() const { return views_; }
  // The line on which the current row starts (1 for the first).
  std::size_t line() const { return rowLine_; }
  const std::string& source() const { return source_; }

 private:
  enum class State : unsigned char { FieldStart, Unquoted, Quoted, QuoteInQuoted };
  void initStops();
  // Reads a row that lies whole in the current block and needs no
  // unquoting or stripping, in place; false (nothing consumed) otherwise.
  bool plainRow();
  bool fill();
  void endField() { ends_.push_back(row_.size()); }
  void finishRow();

  std::istream* in_ = nullptr;
  std::string source_;
  ReadOptions opt_;
  std::size_t blockSize_ = 0;
  std::string block_;
  std::string_view data_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  // Characters that stop a run of plain field text, outside / inside quotes.
  std::array<bool, 256> stopPlain_{}, stopQuoted_{};
  // The row being read.
  std::string row_;
  std::vector<std::size_t> ends_;
  std::vector<std::string_view> views_;
  State state_ = State::FieldStart;
  bool rowStarted_ = false;
  bool skipLF_ = false;  // a row ended at \r: a \n right after belongs to it
  std::size_t line_ = 1, rowLine_ = 1, quoteLine_ = 1;
};

// Rows in file order; a blank line gives an empty row. Accepts \n, \r\n and \r.
std::vector<Row> parse(std::string_view text, const std::string& source = "<text>", const ReadOptions& opt = {});
// Reads and parses a file; OSError when it cannot be read.
std::vector<Row> readFile(const std::string& path, const ReadOptions& opt = {});

// Quotes a field only when it holds the delimiter, a quote or a line break.
std::string formatRow(const Row& row, std::string_view terminator = "\r\n", char delimiter = ',');
std::string format(const std::vector<Row>& rows, std::string_view terminator = "\r\n", char delimiter = ',');
// Writes atomically (temporary file in the same directory, then rename).
void writeFile(const std::string& path, const std::vector<Row>& rows, std::string_view terminator = "\r\n");

}  // namespace plvcore::csv
