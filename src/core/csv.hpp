// The one CSV reader and writer of the library (comma separated, '"' quoting
// with doubled quotes, quoted fields may hold separators and line breaks).
// Every error names the source and the line.
#pragma once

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
