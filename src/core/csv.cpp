#include "core/csv.hpp"

#include "core/fs_util.hpp"

namespace plvcore::csv {

std::vector<Row> parse(std::string_view input, const std::string& source, const ReadOptions& opt) {
  std::string cleaned;
  std::string_view text = input;
  if (opt.stripNul && input.find('\0') != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\0') cleaned += c;
    text = cleaned;
  }
  std::vector<Row> rows;
  Row row;
  std::string field;
  std::size_t line = 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool rowStarted = false;
  auto endRow = [&] {
    if (rowStarted) {
      row.push_back(std::move(field));
      field.clear();
    }
    rows.push_back(std::move(row));
    row.clear();
    rowStarted = false;
  };
  while (i < n) {
    char c = text[i];
    if (c == '"' && field.empty() &&
        (i == 0 || text[i - 1] == opt.delimiter || text[i - 1] == '\n' || text[i - 1] == '\r')) {
      // Quoted field.
      rowStarted = true;
      std::size_t startLine = line;
      ++i;
      while (true) {
        if (i >= n) throw CsvError(source, startLine, "unexpected end of data inside a quoted field");
        char q = text[i];
        if (q == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (q == '\n') ++line;
        field += q;
        ++i;
      }
      // After the closing quote: text up to the delimiter joins the field
      // (as the common readers do), a line break ends the row.
      while (i < n && text[i] != opt.delimiter && text[i] != '\n' && text[i] != '\r') field += text[i++];
      continue;
    }
    if (c == opt.delimiter) {
      rowStarted = true;
      row.push_back(std::move(field));
      field.clear();
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      endRow();
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      ++i;
      ++line;
      continue;
    }
    rowStarted = true;
    field += c;
    ++i;
  }
  if (rowStarted) endRow();
  return rows;
}

std::vector<Row> readFile(const std::string& path, const ReadOptions& opt) {
  return parse(fsutil::readFile(path), path, opt);
}

std::string formatRow(const Row& row, std::string_view terminator, char delimiter) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += delimiter;
    const auto& f = row[i];
    bool quote = f.find_first_of(std::string{delimiter, '"', '\r', '\n'}) != std::string::npos;
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += terminator;
  return out;
}

std::string format(const std::vector<Row>& rows, std::string_view terminator, char delimiter) {
  std::string out;
  for (const auto& r : rows) out += formatRow(r, terminator, delimiter);
  return out;
}

void writeFile(const std::string& path, const std::vector<Row>& rows, std::string_view terminator) {
  fsutil::atomicWrite(path, format(rows, terminator));
}

}  // namespace plvcore::csv
