/*
 * Parses CSV through RowReader, a row-at-a-time state machine with a fast path. plainRow returns
 * rows that lie whole in the current block with no quote or NUL as views straight into that block.
 * Otherwise next() copies field text into row_, records each field's end offset in ends_, and
 * finishRow turns those offsets into views. Stream readers refill one block buffer through fill(),
 * while text readers hold the whole text and start at end of input. parse and readFile collect
 * rows as owned strings; formatRow and format do the reverse, and writeFile replaces the file
 * atomically.
 */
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
  // Stop tables make each inner scan one lookup per byte. Plain text stops at the delimiter or
  // either line break; quoted text stops only at a quote or \n, so a quoted \r is copied as data.
  // The quote is not in stopPlain_: plainRow tests it separately, and Unquoted keeps a mid-field
  // quote as text.
  for (char c : {opt_.delimiter, '\n', '\r'}) stopPlain_[static_cast<unsigned char>(c)] = true;
  for (char c : {'"', '\n'}) stopQuoted_[static_cast<unsigned char>(c)] = true;
  if (opt_.stripNul) stopPlain_[0] = stopQuoted_[0] = true;
}

bool RowReader::fill() {
  if (eof_) return false;
  in_->read(block_.data(), static_cast<std::streamsize>(blockSize_));
  const auto got = static_cast<std::size_t>(in_->gcount());
  // gcount is read first; a short read at end of file sets only eofbit and failbit and still
  // delivers its bytes.
  if (in_->bad()) throw OSError(errno, "cannot read '" + source_ + "'");
  data_ = std::string_view(block_.data(), got);
  pos_ = 0;
  // A zero-byte read marks end of input, so later calls return false without touching the stream.
  if (got == 0) eof_ = true;
  return got != 0;
}

void RowReader::finishRow() {
  // Runs only after row_ is complete, so its buffer no longer moves under the views. For example,
  // row_ "abcd" with ends {2,2,4} gives "ab", "" and "cd".
  views_.clear();
  views_.reserve(ends_.size());
  std::size_t start = 0;
  for (std::size_t e : ends_) {
    views_.emplace_back(row_.data() + start, e - start);
    start = e;
  }
}

bool RowReader::plainRow() {
  const char* const base = data_.data();
  const std::size_t n = data_.size();
  std::size_t i = pos_;
  // A \r ended the previous row. If the next byte is not in this block, or is a NUL to strip, the
  // slow path decides with skipLF_ still set.
  if (skipLF_) {
    // Only the slow path looks past a NUL for the \n.
    if (i == n || (base[i] == '\0' && opt_.stripNul)) return false;
    skipLF_ = false;
    if (base[i] == '\n') pos_ = ++i;
  }
  views_.clear();
  std::size_t start = i;
  while (true) {
    while (i < n && !stopPlain_[static_cast<unsigned char>(base[i])] && base[i] != '"') ++i;
    // Reaching the block's end without a line break means the row may continue in the next block,
    // so nothing is consumed and next() rebuilds the row in row_.
    if (i == n) return false;
    const char c = base[i];
    if (c == opt_.delimiter) {
      views_.emplace_back(base + start, i - start);
      start = ++i;
      continue;
    }
    if (c != '\n' && c != '\r') return false;  // a quote or a NUL to strip
    // A line with neither delimiter nor text adds no field, so a blank line is a row without
    // fields, while "a," gives the two fields "a" and "".
    if (!views_.empty() || i != start) views_.emplace_back(base + start, i - start);
    pos_ = i + 1;
    ++line_;
    skipLF_ = c == '\r';
    return true;
  }
}

bool RowReader::next() {
  // Recorded before reading, so a row that spans lines reports the line it starts on.
  rowLine_ = line_;
  // Most rows lie inside the current block and hold no quote and no NUL:
  // their fields are read in place.
  if (plainRow()) return true;
  row_.clear();
  ends_.clear();
  views_.clear();
  state_ = State::FieldStart;
  rowStarted_ = false;
  while (true) {
    // At end of input, an open quote is an error at the line where it opened. A pending row
    // without a final line break is still returned.
    if (pos_ == data_.size() && !fill()) {
      if (state_ == State::Quoted)
        throw CsvError(source_, quoteLine_, "unexpected end of data inside a quoted field");
      // Nothing started means no pending row, so "a\n" yields one row and no trailing empty row.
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
        // delimiter or the end of the line; plain fields that follow are
        // taken in the same pass.
        const char* const base = data_.data();
        const std::size_t n = data_.size();
        std::size_t i = pos_;
        while (true) {
          std::size_t run = i;
          while (run < n && !stopPlain_[static_cast<unsigned char>(base[run])]) ++run;
          if (run != i) {
            rowStarted_ = true;
            row_.append(base + i, run - i);
            i = run;
          }
          if (i == n || base[i] != opt_.delimiter) break;
          rowStarted_ = true;
          endField();
          ++i;
          // A new field: only a quote (or a NUL that may hide one) needs
          // the field-start rule.
          state_ = State::FieldStart;
          if (i == n || base[i] == '"' || (base[i] == '\0' && opt_.stripNul)) break;
          state_ = State::Unquoted;
        }
        pos_ = i;
        // Leaves the run when the block ran out, a field start must be examined, or a NUL to strip
        // was met (dropped at the loop top); otherwise base[i] is a line break.
        if (i == n || state_ == State::FieldStart || base[i] == '\0') continue;
        // A line break ends the row.
        if (rowStarted_) endField();
        ++pos_;
        ++line_;
        skipLF_ = base[i] == '\r';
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
        // A quote may close the field or begin a doubled quote; QuoteInQuoted decides on the next
        // byte, which may come after a refill.
        if (c == '"') {
          state_ = State::QuoteInQuoted;
        } else {
          // Only \n advances the line count inside quotes, so a quoted \r\n counts once.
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
          // Text after a closing quote joins the same field: "ab"c gives abc.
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
    // For example a"b becomes "a""b", while plain text is written unchanged.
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
  // No delimiter parameter: files are always written with ','.
  fsutil::atomicWrite(path, format(rows, terminator));
}

}  // namespace plvcore::csv
