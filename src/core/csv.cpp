#include "core/csv.hpp"

#include "core/fs_util.hpp"

#include <cerrno>

namespace plvcore::csv {

RowReader::RowReader(std::istream& in, std::string source, const ReadOptions& opt, std::size_t blockSize)
    : in_(&in), source_(std::move(source)), opt_(opt), blockSize_(blockSize == 0 ? 1 : blockSize) {
  block_.resize(blockSize_);
  initStops();
}

RowReader::RowReader(std::string_view text, std::string source, const ReadOptions& opt)
    : source_(std::move(source)), opt_(opt), data_(text), eof_(true) {
  initStops();
}

void RowReader::initStops() {
  for (char c : {opt_.delimiter, '\n', '\r'}) stopPlain_[static_cast<unsigned char>(c)] = true;
  for (char c : {'"', '\n'}) stopQuoted_[static_cast<unsigned char>(c)] = true;
  if (opt_.stripNul) stopPlain_[0] = stopQuoted_[0] = true;
}

bool RowReader::fill() {
  if (eof_) return false;
  in_->read(block_.data(), static_cast<std::streamsize>(blockSize_));
  const auto got = static_cast<std::size_t>(in_->gcount());
  if (in_->bad()) throw OSError(errno, "cannot read '" + source_ + "'");
  data_ = std::string_view(block_.data(), got);
  pos_ = 0;
  if (got == 0) eof_ = true;
  return got != 0;
}

void RowReader::finishRow() {
  views_.clear();
  std::size_t start = 0;
  for (std::size_t e : ends_) {
    views_.emplace_back(row_.data() + start, e - start);
    start = e;
  }
}

bool RowReader::next() {
  row_.clear();
  ends_.clear();
  views_.clear();
  state_ = State::FieldStart;
  rowStarted_ = false;
  rowLine_ = line_;
  while (true) {
    if (pos_ == data_.size() && !fill()) {
      if (state_ == State::Quoted)
        throw CsvError(source_, quoteLine_, "unexpected end of data inside a quoted field");
      if (!rowStarted_) return false;
      endField();
      finishRow();
      return true;
    }
    const char c = data_[pos_];
    if (c == '\0' && opt_.stripNul) {
      ++pos_;
      continue;
    }
    if (skipLF_) {
      skipLF_ = false;
      if (c == '\n') {
        ++pos_;
        continue;
      }
    }
    switch (state_) {
      case State::FieldStart:
        if (c == '"') {
          state_ = State::Quoted;
          rowStarted_ = true;
          quoteLine_ = line_;
          ++pos_;
          continue;
        }
        state_ = State::Unquoted;
        [[fallthrough]];
      case State::Unquoted: {
        // Plain text (and the text after a closing quote) runs to the
        // delimiter or the end of the line.
        std::size_t run = pos_;
        while (run < data_.size() && !stopPlain_[static_cast<unsigned char>(data_[run])]) ++run;
        if (run != pos_) {
          rowStarted_ = true;
          row_.append(data_.data() + pos_, run - pos_);
          pos_ = run;
          continue;
        }
        if (c == opt_.delimiter) {
          rowStarted_ = true;
          endField();
          state_ = State::FieldStart;
          ++pos_;
          continue;
        }
        // A line break ends the row.
        if (rowStarted_) endField();
        ++pos_;
        ++line_;
        skipLF_ = c == '\r';
        finishRow();
        return true;
      }
      case State::Quoted: {
        std::size_t run = pos_;
        while (run < data_.size() && !stopQuoted_[static_cast<unsigned char>(data_[run])]) ++run;
        if (run != pos_) {
          row_.append(data_.data() + pos_, run - pos_);
          pos_ = run;
          continue;
        }
        ++pos_;
        if (c == '"') {
          state_ = State::QuoteInQuoted;
        } else {
          ++line_;
          row_ += c;
        }
        continue;
      }
      case State::QuoteInQuoted:
        if (c == '"') {
          row_ += '"';
          state_ = State::Quoted;
          ++pos_;
        } else {
          state_ = State::Unquoted;
        }
        continue;
    }
  }
}

std::vector<Row> parse(std::string_view text, const std::string& source, const ReadOptions& opt) {
  std::vector<Row> rows;
  RowReader rd(text, source, opt);
  while (rd.next()) rows.emplace_back(rd.fields().begin(), rd.fields().end());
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
