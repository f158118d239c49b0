/*
 * Loads the calibration table of one serial number and frequency and answers look-ups on it: DR
 * ranges, per-channel offsets, TC values, COM step ranges and correction records. The constructor
 * picks one of three exclusive sources: a built-in record for dual-polarisation devices, a
 * database in web mode, or CSV files named "<sn>_<freq>GHz.csv" in a files directory. In file
 * mode, parse streams the rows through RowReader into a fresh CaliTableData and moves it into
 * table_ only after the parse, header check and optional JSON rendering all succeed. Every
 * replacement of the table or frequency calls resetCaches, because the range, offset and ComData
 * caches are built from the table in use.
 */
#include "vaqdev/tables/cali_table_manager.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <span>

#include "core/csv.hpp"
#include "core/fs_util.hpp"
#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "plvcore/version.hpp"
#include "vaqdev/tables/fenn_cali.hpp"

namespace plvcore::vaqdev {
namespace {

// Board keys are 1-based: callers pass index + 1, so index 0 gives "BOARD_1".
std::string boardKey(std::int64_t n) { return "BOARD_" + std::to_string(n); }

// The two polarisation names used in the built-in record, in the order getXXXDR and _getTC read
// them.
constexpr std::array<const char*, 2> kPolarNames{"HORIZON", "VERTICAL"};

// A number, or a text holding one, as a float (the table keeps some numbers
// as texts).
double toFloat(const Value& v) {
  if (v.isText()) return num::floatFromText(v.asText());
  return v.asFloat();
}

double toFloat(const std::string& s) { return num::floatFromText(s); }

std::int64_t toInt(const std::string& s) { return num::intFromText(s); }

// A TC value as an integer: decimal text, or a number truncated toward zero.
std::int64_t tcInt(const Value& v) {
  if (v.isText()) return toInt(v.asText());
  if (v.isFloat()) return num::truncToInt(v.asFloat());
  return v.asInt();
}

// The one conversion of an RF mode argument: a member of any mode
// enumeration (RFMode, FennicRFMode, the chip mode) by its member name, since
// their values differ (TX is 0 in RFMode, 1 in FennicRFMode); an integer as
// a value of E.
template <class E>
E modeByName(const Value& mode) {
  // An enum is matched by member name, so the same member maps correctly between enumerations
  // whose integer values differ.
  if (mode.isEnum()) {
    if (auto m = enumFromName<E>(mode.asEnum().name)) return *m;
    throw ValueError(mode.repr() + " is not a valid " + std::string(EnumTraits<E>::typeName));
  }
  // A plain integer is taken as a value of E itself, with no name translation.
  return enumFromInt<E>(mode.asInt());
}

RFMode toRFMode(const Value& mode) { return modeByName<RFMode>(mode); }

// Wraps the texts in a List only so that Value's repr gives the log text.
std::string listRepr(const std::vector<std::string>& items) {
  List l;
  for (const auto& s : items) l.emplace_back(s);
  return Value(std::move(l)).repr();
}

// A number the table's JSON twin could not hold (nan, inf, 1e400) is no
// calibration value: refusing it here keeps the old table and every twin
// readable.
double floatField(std::string_view s) {
  const double v = num::floatFromText(s);
  if (!std::isfinite(v)) throw ValueError("not a finite number: " + quoteText(s));
  return v;
}

// Every field of a row the table keeps is text of the twin too; text that is
// not UTF-8 has no JSON form and is refused before anything is replaced.
void requireUtf8(std::span<const std::string_view> row) {
  // The key field is checked as well; the error names it, so the row must be non-empty, which
  // parseRows ensures by skipping empty rows first.
  for (std::string_view f : row)
    if (!num::isValidUtf8(f)) throw ValueError("row '" + std::string(row.front()) + "' holds text that is not UTF-8");
}

// Only rows whose key is in this list are stored, so only these are checked for UTF-8; "END" and
// unknown keys pass unchecked.
bool isTableRow(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"DATA", "VER", "REALVER", "SN", "FCENTER", "DR", "OFFSET_TX",
                                               "OFFSET_RX", "COMDR", "ELEDR", "TEMPADC", "TC", "COMSTEPDR"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

std::int64_t intField(std::string_view s) { return num::intFromText(s); }

// 24 characters hold any int64 (at most 20, sign included); writing into the reused key buffer
// avoids a temporary string on the DATA path, which handles nearly every row.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Fills a parsed table from CSV rows. Every leaf may be stored once; the
// levels above it are made on first use and reused.
class RowReader {
 public:
  using Fields = std::span<const std::string_view>;

  // boards, chips and channels come from the RF layout and set how many fields an OFFSET row is
  // read as.
  RowReader(CaliTableData& t, int boards, int chips, int channels, const Logger& log)
      : t_(t), log_(log), nb_(boards), nc_(chips), nk_(channels) {}

  // i counts fields after the key, so field(r, 0) is r[1]: for the row "VER,1.2", field 0 is
  // "1.2". A row too short for i throws IndexError, which fails the parse.
  static std::string_view field(Fields r, std::size_t i) {
    if (i + 1 >= r.size()) missingField(r, i);
    return r[i + 1];
  }
  [[noreturn]] static void missingField(Fields r, std::size_t i) {
    throw IndexError("row '" + std::string(r.front()) + "' has no field " + std::to_string(i) + " after its key");
  }

  // The board key goes into the top-level order only when the board is first made.
  CaliBoard& board(std::string_view key) {
    if (!t_.boards.contains(key)) t_.order.emplace_back(key);
    return t_.boards.ensure(key);
  }
  // Makes the mode level on first use; only offset and range rows create levels this way.
  static CaliModeTable& mode(CaliBoard& b, std::string_view m) { return b.ensure(m); }
  // Throws KeyError when the board or mode does not exist yet, so COMSTEPDR and DATA rows need an
  // earlier OFFSET, COMDR or ELEDR row of that board and mode.
  CaliModeTable& existing(std::string_view b, std::string_view m) { return t_.boards.at(b).at(m); }

  // A leaf may be stored once: a second one is logged with its key and value
  // and fails the parse.
  [[noreturn]] void repeated(std::string_view key, const Value& value) const {
    // The ValueError only gives the log entry its cause; the RuntimeError thrown next is caught in
    // parseRows and fails the whole parse.
    const ValueError cause("repeated entry '" + std::string(key) + "'");
    log_.exception("__updateDict exception with key:" + std::string(key) + ", value:" + value.str(), cause);
    throw RuntimeError("__updateDict exception");
  }

  template <class T>
  void leaf(std::optional<T>& slot, CaliModeTable& m, const char* key, T v) const {
    // The slot is checked before it is written, so a repeated leaf fails without changing the
    // first value.
    if (slot) repeated(key, shown(v));
    slot = std::move(v);
    // The key goes into the mode's own order once, on the first store.
    m.note(key);
  }

  void header(std::string_view key, std::string_view v) {
    // A repeated header key fails the parse; parseRows only routes header rows here before the
    // header check has run.
    if (t_.header.contains(key)) repeated(key, Value(std::string(v)));
    t_.header.set(key, std::string(v));
    t_.order.emplace_back(key);
  }

  // "DR" enters the top-level order once, however many DR rows there are.
  void dr(Fields r) {
    if (!t_.dr) {
      t_.dr.emplace();
      t_.order.push_back("DR");
    }
    // Fields are read two per RFMode member, walking the members in reverse: the last member takes
    // fields 0 and 1, the one before it 2 and 3, so a row needs twice as many fields as there are
    // members.
    const auto& ms = members<RFMode>();
    std::size_t f = 0;
    for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
      double lo = floatField(field(r, f++));
      double hi = floatField(field(r, f++));
      if (log_.debugEnabled())
        log_.debug(std::string(it->first) + "mode DR: {" + fmt::format("{:.6f}", lo) + "~" + fmt::format("{:.6f}", hi) + "}");
      std::string name(it->first);
      // A mode already given a range by an earlier DR row fails the parse.
      if (t_.dr->contains(name)) repeated(name, shown(std::vector<double>{lo, hi}));
      t_.dr->set(name, {lo, hi});
    }
  }

  void offset(Fields r) {
    // The mode name is the text after the first underscore: "OFFSET_TX" gives "TX".
    std::string_view m = r.front().substr(r.front().find('_') + 1);
    std::size_t f = 0;
    // Fields run board-major, then chip, then channel: with 2 chips and 4 channels, board 2 chip 1
    // channel 3 is field (1*2+0)*4+2 = 10.
    for (int b = 1; b <= nb_; ++b) {
      CaliModeTable& mt = mode(board(boardKey(b)), m);
      for (int c = 1; c <= nc_; ++c) {
        std::string chipKey = "OFFSET_CHIP_" + std::to_string(c);
        // The chip key is noted only when first made, so OFFSET_TX and OFFSET_RX rows each note it
        // once in their own mode table.
        if (!mt.offsets.contains(chipKey)) mt.note(chipKey);
        auto& chans = mt.offsets.ensure(chipKey);
        for (int k = 1; k <= nk_; ++k) {
          std::string ch = "CHANNEL_" + std::to_string(k);
          std::int64_t v = intField(field(r, f++));
          if (chans.contains(ch)) repeated(ch, Value(v));
          chans.set(ch, v);
        }
      }
    }
  }

  void range(Fields r) {
    const std::string_view key = r.front();
    // Mode from field 0 and board number from field 2; the board key is copied into the table
    // before the next prefixed call reuses the buffer.
    CaliModeTable& mt = mode(board(prefixed("BOARD_", field(r, 2))), field(r, 0));
    std::vector<double> vals;
    // Values start at raw index 5 (field 4); empty cells are skipped, so trailing empty CSV
    // columns add nothing.
    for (std::size_t i = 5; i < r.size(); ++i)
      if (!r[i].empty()) vals.push_back(floatField(r[i]));
    // The row key picks both the slot and the key name noted in the mode order.
    leaf(key == "COMDR" ? mt.comdr : mt.eledr, mt, key == "COMDR" ? "COMDR" : "ELEDR", std::move(vals));
  }

  void tempadc(Fields r) {
    // Board number from field 1 and value from field 3; the board must exist and have both TX and
    // RX modes, or at throws KeyError.
    CaliBoard& b = t_.boards.at(prefixed("BOARD_", field(r, 1)));
    const std::string v(field(r, 3));
    // The one value is stored in both mode tables, so a repeat in either fails the parse.
    leaf(b.at("TX").tempadc, b.at("TX"), "TEMPADC", v);
    leaf(b.at("RX").tempadc, b.at("RX"), "TEMPADC", v);
  }

  void tc(Fields r) {
    CaliBoard& b = t_.boards.at(prefixed("BOARD_", field(r, 1)));
    // TX takes fields 3 and 4, RX fields 5 and 6.
    leaf(b.at("TX").tc, b.at("TX"), "TC", std::vector<std::string>{std::string(field(r, 3)), std::string(field(r, 4))});
    leaf(b.at("RX").tc, b.at("RX"), "TC", std::vector<std::string>{std::string(field(r, 5)), std::string(field(r, 6))});
  }

  void comstep(Fields r) {
    // Mode from field 0, board from field 2, COM index from field 5, and the pair from fields 7
    // and 9.
    CaliModeTable& mt = existing(prefixed("BOARD_", field(r, 2)), field(r, 0));
    std::string com(prefixed("COM_", field(r, 5)));
    std::vector<std::string> pair{std::string(field(r, 7)), std::string(field(r, 9))};
    if (!mt.comstepdr) {
      mt.comstepdr.emplace();
      mt.note("COMSTEPDR");
    }
    // Each COM index may have one pair per mode table; a second fails the parse.
    if (mt.comstepdr->contains(com)) repeated(com, shown(pair));
    mt.comstepdr->set(com, std::move(pair));
  }

  void data(Fields r) {
    // Key and values first: a bad row stores nothing.
    std::int64_t g = num::truncToInt(floatField(field(r, 9)) * 10.0);
    std::int64_t p = intField(field(r, 11));
    key_.assign(field(r, 6));
    key_ += '_';
    appendInt(key_, g);
    key_ += '_';
    appendInt(key_, p);
    const std::int64_t v0 = intField(field(r, 15));
    const std::int64_t v1 = intField(field(r, 16));
    const double v2 = floatField(field(r, 18));
    // Fields 15 and 16 are integers and 18 and 19 floats; a non-finite float fails before the key
    // is stored.
    const CaliDataRecord rec{v0, v1, v2, floatField(field(r, 19))};
    // Rows come grouped by board, mode, chip and COM step: reuse the target
    // map while those four stay the same (the maps never move).
    if (!lastCom_ || field(r, 2) != lastBoard_ || field(r, 0) != lastMode_ || field(r, 4) != lastChip_ ||
        field(r, 13) != lastComIdx_) {
      CaliModeTable& mt = existing(prefixed("BOARD_", field(r, 2)), field(r, 0));
      std::string chipKey(prefixed("DATA_CHIP_", field(r, 4)));
      CaliComData* chip = mt.data.find(chipKey);
      if (!chip) {
        mt.note(chipKey);
        chip = &mt.data.ensure(chipKey);
      }
      // lastCom_ points into a deque element, which later emplace_back calls do not move, so it
      // stays valid across rows.
      lastCom_ = &chip->ensure(prefixed("COM_", field(r, 13)));
      // Kept as string copies because the compared fields are views into the current row only.
      lastBoard_ = field(r, 2);
      lastMode_ = field(r, 0);
      lastChip_ = field(r, 4);
      lastComIdx_ = field(r, 13);
    }
    // Unlike the other leaves, a repeated DATA key is not refused: set replaces the record in
    // place, so the last row wins.
    lastCom_->set(key_, rec);
  }

 private:
  // prefix + text in a reused buffer: valid until the next call.
  std::string_view prefixed(std::string_view prefix, std::string_view text) {
    scratch_.assign(prefix);
    scratch_ += text;
    return scratch_;
  }

  // Converts a stored value into the form used in the repeated-entry log.
  static Value shown(const std::string& v) { return Value(v); }
  template <class T>
  static Value shown(const std::vector<T>& v) {
    return Value(List(v.begin(), v.end()));
  }

  CaliTableData& t_;
  const Logger& log_;
  int nb_, nc_, nk_;
  // Null until the first DATA row, which forces the lookup on that row.
  CaliDataKeys* lastCom_ = nullptr;
  std::string lastBoard_, lastMode_, lastChip_, lastComIdx_;
  // Reused buffers: key_ for the DATA key and scratch_ behind prefixed, so most rows allocate no
  // new text.
  std::string key_, scratch_;
};

}  // namespace

// The frequency must be a number, because the file search and header check compare it as a float.
CalibrationTableManager::CalibrationTableManager(std::string sn, Value freq, const RFLayoutFn& rf_layout,
                                                 bool support_polar, std::optional<std::string> web_client_id,
                                                 bool fetchCsvFromFile, db::DBQueryerMaker dbMaker)
    : logger_(getLogger("CaliTbl")), sn_(std::move(sn)), freq_(std::move(freq)), support_polar_(support_polar) {
  if (!freq_.isNumber()) throw TypeError(std::string("frequency must be a number, got ") + freq_.kindName());
  std::tie(num_board_, num_ic_per_board_, num_channel_per_ic_) = rf_layout();
  web_mode_ = web_client_id.has_value();
  if (support_polar_) {
    // 265/10 = 26.5 up to 295/10 = 29.5 in steps of 0.5: seven fixed frequencies, and the
    // constructor returns before any database or file setup.
    for (int f = 265; f <= 295; f += 5) freq_list_.emplace_back(f / 10.0);
    return;
  }
  if (web_mode_) {
    db_ = std::make_unique<VAQTableDB>("calibration", Value(Dict{{"sn", sn_}, {"frequency", freq_}}), dbMaker);
    return;
  }
  if (fetchCsvFromFile) {
    // The serial number becomes part of file names, so it is checked as a plain name part before
    // any search.
    fsutil::requirePlainFileNamePart(sn_, "serial number");
    fetch_files_ = true;
    defaultDir_ = Utils::_get_files_dir();
    _searchCaliFile();
  }
}

double CalibrationTableManager::freqNumber() const { return freq_.asFloat(); }

const Value& CalibrationTableManager::polarRecord() const {
  if (!support_polar_) throw ValueError("no built-in calibration record for a single-polarisation device");
  return fenn_cali();
}

// The files of this serial number are exactly "<sn>_<freq>GHz<ext>": the
// serial number is compared as text, so "X1" never takes "X12_..." files.
// A manager without a files directory (dual-polarisation, web, stream-fed)
// has nothing to search: its frequency list is not the files' to change.
Value CalibrationTableManager::_searchCaliFile(const std::string& extension) {
  if (!fetch_files_) return Value(false);
  // The list is rebuilt from the directory on every search; the result stays false unless a name
  // parses to exactly the target frequency.
  freq_list_.clear();
  const double target = freqNumber();
  const std::string prefix = sn_ + "_";
  const std::string suffix = "GHz" + extension;
  Value result(false);
  std::vector<double> freqs;
  for (const auto& name : fsutil::matchFiles(defaultDir_, "*")) {
    // The length check keeps prefix and suffix from overlapping. Example: sn "X1" and ".csv" turn
    // "X1_28.5GHz.csv" into the middle "28.5", that is 28.5.
    if (name.size() < prefix.size() + suffix.size() || !num::startsWith(name, prefix) || !num::endsWith(name, suffix))
      continue;
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    auto f = num::parseFloat(middle);
    if (!f) {
      // Another serial number that extends this one with "_..." or a
      // stray file: not ours.
      logger_.warning("Skip calibration file with no frequency in its name: " + name);
      continue;
    }
    // Float equality with the target; when two names parse to the same number ("28.5" and
    // "28.50"), the later one in match order is returned.
    if (*f == target) result = Value(defaultDir_ + "/" + name);
    freqs.push_back(*f);
  }
  // Ascending; equal frequencies from different names each stay in the list.
  std::sort(freqs.begin(), freqs.end());
  for (double f : freqs) freq_list_.emplace_back(f);
  return result;
}

RetType CalibrationTableManager::checkCaliTableLocation() {
  // Web and dual-polarisation managers always report true; file mode reports true when a file of
  // any frequency exists, not only the current one.
  if (web_mode_ || support_polar_) return RetType::withData(Value(true));
  _searchCaliFile();
  return RetType::withData(Value(!freq_list_.empty()));
}

RetType CalibrationTableManager::getFrequencyList(bool force_refresh) {
  if (support_polar_) return RetType::withData(Value(freq_list_));
  if (web_mode_) {
    try {
      // A reply that is not a sequence is turned into a DB error so that it goes through the same
      // logging and return path.
      RetType r = db_->getTableList("Freq");
      if (!r.RetData.isSequence())
        throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed frequency list: " + r.RetData.repr());
      freq_list_ = r.RetData.items();
    } catch (const VAQTableDBError& e) {
      logger_.error("Exception: " + e.ret.str());
      return e.ret;
    }
  } else if (force_refresh) {
    // Without force_refresh, file mode returns the list of the last search.
    _searchCaliFile();
  }
  return RetType::withData(Value(freq_list_));
}

RetType CalibrationTableManager::queryCaliTableVer() {
  const RetType missing(RetCode::ERROR_BF_CALI_INCOMPLTE, "Can not found any calibration table");
  if (web_mode_) {
    // A web manager without a database answers as if no table were found; any other non-DB
    // exception does the same.
    if (!db_) return missing;
    try {
      return db_->query(Value("VER"));
    } catch (const VAQTableDBError& e) {
      logger_.error("Exception: " + e.ret.str());
      return e.ret;
    } catch (const std::exception&) {
      return missing;
    }
  }
  if (support_polar_) return RetType::withData(fenn_cali()["VER"]);
  // Before any successful parse the header is empty, so file mode reports the missing table.
  if (const auto* v = table_.header.find("VER")) return RetType::withData(Value(*v));
  return missing;
}

RetType CalibrationTableManager::basicCheck(const CaliTableData& table, double freq) const {
  std::string msg;
  // Checks run in order (version, then serial number, then frequency), and only the first failure
  // is reported; a missing header row makes at throw KeyError, which parseRows turns into a parse
  // error.
  if (VER(table.header.at("VER")) < VER(kCaliTableVerLimit)) {
    msg = "Version of Cali table is too low, please upgrade it.";
  } else if (table.header.at("SN") != sn_) {
    msg = "Wrong SN!";
  } else if (toFloat(table.header.at("FCENTER")) != freq) {
    msg = "Wrong Freq";
  } else {
    // A default RetType is the success result.
    return RetType();
  }
  RetType r(RetCode::ERROR_BF_CALI_INCOMPLTE, msg);
  logger_.error(r.str());
  return r;
}

RetType CalibrationTableManager::parseRows(std::istream& in, const std::string& source, double checkFreq,
                                           CaliTableData& t) const {
  // Stays the default success unless the header check fails, END is missing or an exception is
  // caught.
  RetType result;
  bool headerDone = false;
  bool complete = false;
  bool stop = false;
  try {
    // Rows are written into t, which the caller discards unless the result is ok, so a failed
    // parse never touches the table in use.
    RowReader rd(t, num_board_, num_ic_per_board_, num_channel_per_ic_, logger_);
    csv::RowReader rows(in, source, {.stripNul = true});
    while (rows.next()) {
      const RowReader::Fields r = rows.fields();
      // A failed header check stops the storing; the rest is still read.
      if (stop || r.empty()) continue;
      const std::string_view key = r.front();
      // Checked before any branch stores the row, so text that is not UTF-8 stores nothing.
      if (isTableRow(key)) requireUtf8(r);
      // DATA first: nearly every row is one, and it fits no other rule.
      if (key == "DATA") {
        rd.data(r);
      } else if (!headerDone && (key == "VER" || key == "REALVER" || key == "SN" || key == "FCENTER")) {
        const std::string_view v = RowReader::field(r, 0);
        if (logger_.debugEnabled()) logger_.debug(std::string(key) + ": " + std::string(v));
        rd.header(key, v);
      } else if (key == "DR") {
        rd.dr(r);
      } else if (key == "OFFSET_TX" || key == "OFFSET_RX") {
        rd.offset(r);
      } else if (key == "COMDR" || key == "ELEDR") {
        // The header check runs at the first COMDR or ELEDR row, so VER, SN and FCENTER must come
        // before it.
        if (!headerDone) {
          headerDone = true;
          result = basicCheck(t, checkFreq);
          if (!result.ok()) {
            stop = true;
            continue;
          }
        }
        rd.range(r);
      } else if (key == "TEMPADC") {
        rd.tempadc(r);
      } else if (key == "TC") {
        rd.tc(r);
      } else if (key == "COMSTEPDR") {
        rd.comstep(r);
      } else if (key == "END") {
        // Rows after END are still processed; END only marks the file as complete.
        complete = true;
      }
    }
    // Without an END row the whole table counts as broken, however many rows were stored.
    if (complete) {
      logger_.info(source + " parsing done");
    } else {
      result = RetType(RetCode::ERROR_BF_CALI_PARSE, "cali file is broken");
      logger_.error(result.msg());
    }
  } catch (const std::exception& e) {
    result = RetType(RetCode::ERROR_BF_CALI_PARSE, "parse exception");
    logger_.exception(result.msg(), e);
  }
  return result;
}

void CalibrationTableManager::resetCaches() {
  // Every cache is derived from the table or frequency in use, so each of them is dropped
  // together.
  allXXXDR_.reset();
  allOffset_.clear();
  comDataLru_.clear();
  comDataIndex_.clear();
}

std::string CalibrationTableManager::jsonTwinPath(const std::string& csvPath) const {
  // Only the file's own extension changes; directories stay as they are.
  std::string name = csvPath.substr(defaultDir_.size() + 1);
  if (num::endsWith(name, ".csv")) name = name.substr(0, name.size() - 4) + ".json";
  return defaultDir_ + "/" + name;
}

RetType CalibrationTableManager::parse(const Value& freq, std::istream* fileObject, bool exportToJson) {
  if (support_polar_)
    return RetType(RetCode::ERROR_BF_CALI_PARSE, "The calibration table of a dual-polarisation device is built in");
  CaliTableData fresh;
  RetType result;
  if (!fileObject) {
    // The type check applies only to a file or database lookup; a stream is checked against the
    // current frequency.
    if (!freq.isNumber()) throw TypeError(std::string("frequency must be a number, got ") + freq.kindName());
    if (web_mode_) {
      // Web mode only points the database at the new frequency; nothing is parsed here.
      RetType r = db_->setFreq(freq);
      freq_ = freq;
      resetCaches();
      return r;
    }
    // _searchCaliFile reads freq_, so the target is swapped in for the search and restored,
    // leaving the manager's frequency unchanged if the parse fails; the frequency list is rebuilt
    // either way.
    Value saved = freq_;
    freq_ = freq;
    Value found = _searchCaliFile();
    freq_ = saved;
    logger_.info("Cali file path: " + found.str());
    if (!found.isText()) {
      RetType r(RetCode::ERROR_BF_CALI_PATH, "Can not find file for Cali table");
      logger_.error(r.msg());
      return r;
    }
    const std::string path = found.asText();
    fsutil::removeStaleTemporaries(jsonTwinPath(path));
    // Read in blocks: the file text is never held whole.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      RetType r(RetCode::ERROR_BF_CALI_PARSE, "parse exception");
      // errno is read right after the failed open to describe the cause in the log.
      logger_.exception(r.msg(), OSError(errno, "cannot read '" + path + "'"));
      return r;
    }
    result = parseRows(in, path, freq.asFloat(), fresh);
    if (!result.ok()) return result;
    // Done only after a successful parse, once no more rows can grow the data.
    fresh.shrinkToFit();
    // The twin's text is made before the table is replaced: a table that has
    // no JSON form fails the parse whole and the old table stays.
    std::string twin;
    if (exportToJson) {
      try {
        twin = fresh.toJsonText();
      } catch (const std::exception& e) {
        RetType r(RetCode::ERROR_BF_CALI_PARSE, "parse exception");
        logger_.exception(r.msg(), e);
        return r;
      }
    }
    // From here on the new table, frequency and path are used together, and the caches built from
    // the old table are dropped.
    table_ = std::move(fresh);
    freq_ = freq;
    path_cali_ = path;
    resetCaches();
    if (exportToJson) fsutil::atomicWrite(jsonTwinPath(path_cali_), twin);
    return result;
  }
  // A stream keeps the current frequency and path; only the table and caches change.
  result = parseRows(*fileObject, "<stream>", freqNumber(), fresh);
  if (!result.ok()) return result;
  fresh.shrinkToFit();
  table_ = std::move(fresh);
  resetCaches();
  if (exportToJson) logger_.warning("No JSON twin for a table read from a stream: it has no file path");
  return result;
}

RetType CalibrationTableManager::parseRawJson() {
  // Finds the ".json" twin of the current frequency; a manager without a files directory gets
  // false and returns the error.
  Value found = _searchCaliFile(".json");
  if (!found.isText()) return RetType(RetCode::ERROR_BF_CALI_PARSE, "cali file error");
  // A twin that cannot be read is an error of the caller's (a ValueError,
  // never the JSON library's own); the table in use stays as it is.
  CaliTableData t;
  try {
    // Only JSON library errors are translated; a ValueError from fromJson passes through
    // unchanged, and in both cases the table in use is not replaced.
    t = CaliTableData::fromJson(parseJson(fsutil::readFile(found.asText())));
  } catch (const Json::exception& e) {
    throw ValueError(std::string("cali JSON file is not a table: ") + e.what());
  }
  table_ = std::move(t);
  resetCaches();
  return RetType();
}

// ---- look-ups ----

RetType CalibrationTableManager::getDR(const Value& rf_mode) {
  // Only database errors become a returned result; a KeyError for a missing DR row or mode
  // propagates to the caller.
  try {
    if (rf_mode.isNone()) {
      // With no mode given, all ranges come back as a dict of mode name to [low, high].
      if (web_mode_ && !support_polar_) return db_->query(Value("DR"));
      if (support_polar_) return RetType::withData(fenn_cali()["DR"]);
      Dict d;
      // The throw expression inside the conditional raises KeyError("'DR'") when the table holds
      // no DR row.
      for (const auto& [m, pair] : table_.dr ? *table_.dr : throw KeyError("'DR'"))
        d.set(Value(m), Value(List{Value(pair.at(0)), Value(pair.at(1))}));
      return RetType::withData(Value(std::move(d)));
    }
    if (support_polar_) {
      // Dual-polarisation modes use FennicRFMode names, and STANDBY has no range there.
      const FennicRFMode m = modeByName<FennicRFMode>(rf_mode);
      if (m == FennicRFMode::STANDBY) {
        logger_.warning("DR not support for STANDBY mode");
        return RetType::withMsg("DR not support for STANDBY mode");
      }
      return RetType::withData(fenn_cali()["DR"][name(m)]);
    }
    RFMode m = toRFMode(rf_mode);
    if (web_mode_) return db_->query(Value::list({"DR", name(m)}));
    const auto& pair = (table_.dr ? *table_.dr : throw KeyError("'DR'")).at(name(m));
    return RetType::withData(Value(List{Value(pair.at(0)), Value(pair.at(1))}));
  } catch (const VAQTableDBError& e) {
    logger_.error("Exception: " + e.ret.str());
    return e.ret;
  }
}

const List& CalibrationTableManager::getXXXDR(const std::string& key) {
  // Returns a reference into the cache, valid until resetCaches drops it.
  auto pick = [&key](const std::map<std::string, List>& m) -> const List& {
    auto it = m.find(key);
    if (it == m.end()) throw KeyError("'" + key + "'");
    return it->second;
  };
  if (allXXXDR_) {
    if (logger_.debugEnabled()) logger_.debug("Fetch " + key + " from cache");
    return pick(*allXXXDR_);
  }
  // n is boards times chips per board, and the loops below read board keys "BOARD_1" to "BOARD_n".
  const std::int64_t n = static_cast<std::int64_t>(num_board_) * num_ic_per_board_;
  std::vector<std::string> names{"COMDR", "ELEDR"};
  if (!support_polar_) names.emplace_back("COMSTEPDR");
  std::map<std::string, List> cache;
  // Each name gets one list per RFMode member, indexed by the member's value; value(m) must fall
  // inside that count, or at throws.
  for (const auto& nm : names) cache[nm] = List(members<RFMode>().size(), Value(List{}));

  // Database reply keys are dotted, so only the text after the last dot names the kind: "TX.COMDR"
  // gives "COMDR".
  auto add = [&cache](const std::string& entryKey, Value v, RFMode m) {
    auto dot = entryKey.rfind('.');
    std::string nm = dot == std::string::npos ? entryKey : entryKey.substr(dot + 1);
    // A one-element list is unwrapped to its element in every source, so a COMDR holding one value
    // is cached as that value alone.
    if (v.isList() && v.asList().size() == 1) v = Value(v.asList().front());
    auto it = cache.find(nm);
    if (it == cache.end()) throw KeyError("'" + nm + "'");
    it->second.at(static_cast<std::size_t>(value(m))).asList().push_back(std::move(v));
  };

  // Modes are the outer loop and boards the inner, so each mode's list holds one entry per board
  // in board order.
  for (const auto& [mname, m] : members<RFMode>()) {
    const std::string mode(mname);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::string bk = boardKey(i + 1);
      if (support_polar_) {
        const Value& modeRec = fenn_cali()[bk][mode];
        for (const char* nm : {"COMDR", "ELEDR"}) {
          Dict perPolar;
          for (const char* p : kPolarNames) perPolar.set(Value(p), modeRec[p][nm]);
          add(nm, Value(std::move(perPolar)), m);
        }
      } else if (web_mode_) {
        // One query per board asks for all three kinds of this mode; the true flag sends it at
        // once.
        RetType r = db_->query(Value::list({Value::list({mode, "COMDR"}), Value::list({mode, "ELEDR"}),
                                            Value::list({mode, "COMSTEPDR"})}),
                               bk, true);
        if (!r.RetData.isDict())
          throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed range reply: " + r.RetData.repr());
        for (const auto& [k, v] : r.RetData.asDict()) add(k.str(), v, m);
      } else {
        // The table must hold all three kinds for every board and mode, or a KeyError leaves the
        // cache unset.
        const CaliModeTable& mt = table_.mode(bk, mode);
        if (!mt.comdr) throw KeyError("'COMDR'");
        if (!mt.eledr) throw KeyError("'ELEDR'");
        if (!mt.comstepdr) throw KeyError("'COMSTEPDR'");
        add("COMDR", Value(*mt.comdr), m);
        add("ELEDR", Value(*mt.eledr), m);
        Dict steps;
        for (const auto& [com, pair] : *mt.comstepdr) steps.set(Value(com), Value(pair));
        add("COMSTEPDR", Value(std::move(steps)), m);
      }
    }
  }
  allXXXDR_ = std::move(cache);  // kept only once complete
  // Shown in build order (COMDR, ELEDR, COMSTEPDR), not the map's sorted order.
  Dict shown;
  // at cannot fail here: cache has an entry for every name.
  for (const auto& nm : names) shown.set(Value(nm), Value(allXXXDR_->at(nm)));
  logger_.info("All DR: " + Value(std::move(shown)).repr());
  return pick(*allXXXDR_);
}

RetType CalibrationTableManager::getCOMDR() {
  try {
    // Only database errors become a returned result; a KeyError from a missing table entry
    // propagates.
    return RetType::withData(Value(getXXXDR("COMDR")));
  } catch (const VAQTableDBError& e) {
    logger_.error("Exception: " + e.ret.str());
    return e.ret;
  }
}

RetType CalibrationTableManager::getELEDR() {
  try {
    return RetType::withData(Value(getXXXDR("ELEDR")));
  } catch (const VAQTableDBError& e) {
    logger_.error("Exception: " + e.ret.str());
    return e.ret;
  }
}

Value CalibrationTableManager::_getBoardCOMDR(const Value& mode, std::int64_t board_idx) {
  RFMode m = toRFMode(mode);
  // board_idx is 0-based into the per-board list, so board 1 is index 0; negative values are
  // refused.
  if (board_idx < 0) throw IndexError("board index out of range: " + std::to_string(board_idx));
  // RFMode value picks the mode's list, then the board index picks that board's range.
  return getXXXDR("COMDR").at(static_cast<std::size_t>(value(m)))[static_cast<std::size_t>(board_idx)];
}

Value CalibrationTableManager::_getBoardELEDR(const Value& mode, std::int64_t board_idx) {
  RFMode m = toRFMode(mode);
  if (board_idx < 0) throw IndexError("board index out of range: " + std::to_string(board_idx));
  return getXXXDR("ELEDR").at(static_cast<std::size_t>(value(m)))[static_cast<std::size_t>(board_idx)];
}

Value CalibrationTableManager::_getBoardsOffset(const std::vector<std::int64_t>& boards, const std::string& rf_mode_str,
                                                std::int64_t chip) {
  // One cache entry holds every mode for a board list and chip, so a later call with another mode
  // is answered from it.
  const auto cacheKey = std::make_pair(boards, chip);
  if (auto it = allOffset_.find(cacheKey); it != allOffset_.end()) {
    if (logger_.debugEnabled()) logger_.debug("Fetch " + rf_mode_str + " Offset from cache");
    auto e = it->second.find(rf_mode_str);
    if (e == it->second.end()) throw KeyError("'" + rf_mode_str + "'");
    return Value(e->second);
  }
  // The built-in record has no offsets, so a dual-polarisation manager always gets KeyError here.
  if (support_polar_) throw KeyError("'OFFSET_CHIP_" + std::to_string(chip) + "'");
  const std::string chipKey = "OFFSET_CHIP_" + std::to_string(chip);
  std::map<std::string, List> built;
  try {
    std::vector<std::pair<std::string, Value>> raw;
    for (const auto& [mname, m] : members<RFMode>()) {
      const std::string mode(mname);
      Value r = Value(List{});
      for (std::size_t i = 0; i < boards.size(); ++i) {
        const std::string bk = boardKey(boards[i]);
        if (web_mode_) {
          // Earlier boards' queries are sent with false, and only the last call's reply, covering
          // all boards, is kept.
          bool last = i + 1 == boards.size();
          RetType q = db_->query(Value::list({mode, chipKey}), bk, last);
          if (last) r = q.RetData;
        } else {
          List offs;
          // One list of channel offsets per board, in the order the CSV row stored the channels.
          for (const auto& [ch, v] : table_.mode(bk, mode).offsets.at(chipKey)) offs.emplace_back(v);
          r.asList().emplace_back(std::move(offs));
        }
      }
      raw.emplace_back(mode, std::move(r));
    }
    for (auto& [mode, r] : raw) {
      List lists;
      // A dict reply is taken as the answer of a single board.
      if (r.isDict()) {
        List vals;
        for (const auto& [k, v] : r.asDict()) vals.push_back(v);
        lists.emplace_back(std::move(vals));
      } else if (r.isList()) {
        for (const auto& entry : r.asList()) {
          if (!web_mode_) {
            lists.push_back(entry);
            continue;
          }
          if (!entry.isDict()) throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed offset reply: " + entry.repr());
          for (const auto& [k, inner] : entry.asDict()) {
            if (!inner.isDict()) throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed offset reply: " + inner.repr());
            List vals;
            for (const auto& [ck, cv] : inner.asDict()) vals.push_back(cv);
            lists.emplace_back(std::move(vals));
          }
        }
      } else {
        throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed offset reply: " + r.repr());
      }
      // Each board must get exactly one list of offsets, or the reply is treated as malformed.
      if (lists.size() != boards.size())
        throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Offset reply does not match the boards asked for");
      if (logger_.debugEnabled())
        for (std::size_t i = 0; i < lists.size(); ++i)
          logger_.debug("OFFSET_" + mode + ": brd:" + std::to_string(boards[i]) + ", offsets:" + lists[i].repr());
      built[mode] = std::move(lists);
    }
  } catch (const VAQTableDBError& e) {
    // On a DB error nothing is cached, the pending queries are cleared and the error is returned
    // as a Value rather than thrown.
    if (db_) db_->cleanQueryCache();
    logger_.error("Exception: " + e.ret.str());
    return Value(e.ret);
  }
  // Stored only after every mode was built, so a failed call leaves no partial entry.
  auto& entry = allOffset_[cacheKey] = std::move(built);
  auto e = entry.find(rf_mode_str);
  if (e == entry.end()) throw KeyError("'" + rf_mode_str + "'");
  return Value(e->second);
}

Value CalibrationTableManager::_getTC() {
  const std::int64_t n = static_cast<std::int64_t>(num_board_) * num_ic_per_board_;
  List boardsOut;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string bk = boardKey(i + 1);
    List one;
    if (support_polar_) {
      // Dual-polarisation boards take one TC entry per polarisation name, in kPolarNames order.
      for (const char* p : kPolarNames) one.push_back(fenn_cali()[bk]["TC"][p]);
    } else {
      // Each RFMode member appends its values in declaration order: with two members and two
      // values each, a board gets four integers.
      for (const auto& [mname, m] : members<RFMode>()) {
        const std::string mode(mname);
        if (web_mode_) {
          Value d = db_->query(Value::list({mode, "TC"}), bk, true).RetData;
          if (!d.isSequence()) throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed TC reply: " + d.repr());
          for (const auto& v : d.items()) one.emplace_back(tcInt(v));
        } else {
          const CaliModeTable& mt = table_.mode(bk, mode);
          if (!mt.tc) throw KeyError("'TC'");
          // The table keeps TC as text, so each value is converted to an integer here.
          for (const auto& s : *mt.tc) one.emplace_back(toInt(s));
        }
      }
    }
    boardsOut.emplace_back(std::move(one));
  }
  // The board lists are wrapped in one more single-element list.
  return Value(List{Value(std::move(boardsOut))});
}

// ---- COM steps and correction data ----

std::vector<std::string> CalibrationTableManager::appendComDictToList(const Dict& comDict, double min, double max) {
  std::vector<std::string> out;
  for (const auto& [k, pair] : comDict) {
    const List& p = pair.items();
    // A COM step is kept when its second value is at most min and its first at least max: ["10",
    // "-5"] with min 0 and max 8 passes, since -5 <= 0 and 10 >= 8.
    if (toFloat(p.at(1)) <= min && toFloat(p.at(0)) >= max) out.push_back(k.str());
  }
  return out;
}

std::vector<std::string> CalibrationTableManager::_searchComStepDR(std::int64_t board, const std::string& rf_mode_str,
                                                                   double min, double max, const Value& /*polar*/) {
  std::vector<std::string> out;
  if (web_mode_) {
    auto m = enumFromName<RFMode>(rf_mode_str);
    if (!m) throw KeyError("'" + rf_mode_str + "'");
    // board is 1-based here, so board 1 reads index 0 of the cached per-board list.
    if (board < 1) throw IndexError("board out of range: " + std::to_string(board));
    const Value& steps =
        getXXXDR("COMSTEPDR").at(static_cast<std::size_t>(value(*m)))[static_cast<std::size_t>(board - 1)];
    out = appendComDictToList(steps.asDict(), min, max);
  } else {
    const CaliModeTable& mt = table_.mode(boardKey(board), rf_mode_str);
    if (!mt.comstepdr) throw KeyError("'COMSTEPDR'");
    // Same test as appendComDictToList, applied to the stored pairs in COM order.
    for (const auto& [com, pair] : *mt.comstepdr)
      if (toFloat(pair.at(1)) <= min && toFloat(pair.at(0)) >= max) out.push_back(com);
  }
  if (logger_.debugEnabled()) logger_.debug("Search COMSTEPDR -> COM list: " + listRepr(out));
  return out;
}

std::string CalibrationTableManager::dataKey(const Value& channel, const Value& gain, const Value& phase) {
  // Mirrors the key RowReader::data builds: gain 1.25 gives 12 (truncated), an integer gain 2
  // gives 20; channel and phase must print as the CSV text did, so 3 and -90 give "3_12_-90".
  std::int64_t g = gain.isFloat() ? num::truncToInt(gain.asFloat() * 10.0) : gain.asInt() * 10;
  return channel.str() + "_" + std::to_string(g) + "_" + phase.str();
}

List CalibrationTableManager::_getComData(const std::string& rf_mode_str, std::int64_t board, std::int64_t chip,
                                          const List& channel, const List& gain, const List& phase,
                                          const List& com_list) {
  List result;
  const std::string chipKey = "DATA_CHIP_" + std::to_string(chip);
  try {
    std::vector<std::string> dotted;  // web: every query of the call, in order
    // board is a count: boards 1 to board are read, and gain, phase and com_list each hold one
    // entry per board.
    for (std::int64_t b = 0; b < board; ++b) {
      const bool last = b == board - 1;
      const std::string bk = boardKey(b + 1);
      const auto bi = static_cast<std::size_t>(b);
      const List& g = gain.at(bi).items();
      const List& p = phase.at(bi).items();
      const List& coms = com_list.at(bi).items();
      if (logger_.debugEnabled())
        logger_.debug("[ComData] key: " + rf_mode_str + ", " + std::to_string(b) + "/" + std::to_string(chip) + "/" +
                      Value(channel).repr() + " gain/phase: " + gain.at(bi).repr() + "/" + phase.at(bi).repr() +
                      " with com list: " + com_list.at(bi).repr());
      // COM key -> its DATA keys, first appearance order.
      std::vector<std::pair<std::string, std::vector<std::string>>> keyMap;
      for (const auto& c : coms) {
        const std::string& com = c.asText();
        std::vector<std::string> keys;
        keys.reserve(channel.size());
        for (const auto& ch : channel) {
          // Channels are 1-based, so channel 1 picks gain and phase index 0.
          std::int64_t idx = ch.asInt() - 1;
          if (idx < 0) throw IndexError("channel out of range: " + ch.repr());
          keys.push_back(dataKey(ch, g.at(static_cast<std::size_t>(idx)), p.at(static_cast<std::size_t>(idx))));
        }
        // A COM listed twice keeps its first position but takes the later key list.
        auto it = std::find_if(keyMap.begin(), keyMap.end(), [&](const auto& e) { return e.first == com; });
        if (it == keyMap.end())
          keyMap.emplace_back(com, std::move(keys));
        else
          it->second = std::move(keys);
      }

      if (!web_mode_) {
        auto missing = [&](std::string msg) {
          logger_.error(msg);
          return VAQTableDBError(RetCode::ERROR_BF_CALI_INCOMPLTE, msg);
        };
        auto missingLevel = [&](const std::string& path) {
          return missing("Can not find the ComData from key: " + path);
        };
        const CaliBoard* brd = table_.boards.find(bk);
        // Each missing level is logged and thrown as a DB error with the dotted path found so far,
        // which the handler below rethrows.
        if (!brd) throw missingLevel(bk);
        const CaliModeTable* mt = brd->find(rf_mode_str);
        if (!mt) throw missingLevel(bk + "." + rf_mode_str);
        const CaliComData* chipData = mt->data.find(chipKey);
        if (!chipData) throw missingLevel(bk + "." + rf_mode_str + "." + chipKey);
        Dict boardMap;
        for (const auto& [com, keys] : keyMap) {
          const CaliDataKeys* recs = chipData->find(com);
          if (!recs) throw missingLevel(bk + "." + rf_mode_str + "." + chipKey + "." + com);
          List found;
          found.reserve(keys.size());
          for (const auto& k : keys) {
            const CaliDataRecord* rec = recs->find(k);
            // Records keep channel order, so the i-th record belongs to the i-th channel asked
            // for.
            if (!rec) throw missing("[" + com + "] Can not find the ComData from key: " + k);
            found.push_back(rec->toValue());
          }
          boardMap.set(Value(com), Value(std::move(found)));
        }
        if (logger_.debugEnabled()) logger_.debug("[ComData] Fetched from " + bk + ": " + Value(boardMap).repr());
        result.emplace_back(std::move(boardMap));
        continue;
      }

      List queries;
      std::string onlyKey;
      for (const auto& [com, keys] : keyMap)
        for (const auto& k : keys) {
          queries.push_back(Value::list({rf_mode_str, chipKey, com, k}));
          onlyKey = rf_mode_str + "." + chipKey + "." + com + "." + k;
          dotted.push_back(onlyKey);
        }
      // Queries of earlier boards are only queued; the last board's call fetches the answer for
      // all boards together.
      if (!last) {
        db_->query(Value(queries), bk, false);
        continue;
      }
      // The cache key joins every board's dotted keys, so a hit needs the same boards, COMs and
      // channel keys in the same order.
      const std::string cacheKey = num::join(dotted, "-");
      Value data;
      if (auto hit = comDataIndex_.find(cacheKey); hit != comDataIndex_.end()) {
        logger_.debug("[ComData] Fetched from cache");
        // splice moves the hit to the front without copying, marking it most recently used; the
        // back entry is the one evicted at the limit.
        comDataLru_.splice(comDataLru_.begin(), comDataLru_, hit->second);
        data = hit->second->second;
      } else {
        data = db_->query(Value(queries), bk, true).RetData;
        comDataLru_.emplace_front(cacheKey, data);
        comDataIndex_[cacheKey] = comDataLru_.begin();
        if (comDataLru_.size() > kComDataCacheLimit) {
          comDataIndex_.erase(comDataLru_.back().first);
          comDataLru_.pop_back();
        }
      }
      dotted.clear();
      // The queued queries are dropped whether the answer came from the cache or the database.
      db_->cleanQueryCache();
      // A lone query's one-key answer comes back unwrapped: put its key back.
      if (board == 1 && queries.size() == 1 && !data.isDict()) data = Value(Dict{{Value(onlyKey), data}});
      // One board's dict is wrapped in a list so that the loop below handles both reply shapes.
      if (data.isDict()) data = Value(List{data});
      if (logger_.debugEnabled())
        logger_.debug("[ComData] Fetched from " + std::to_string(board) + " boards: " + data.repr());
      if (!data.isList() || data.asList().size() != static_cast<std::size_t>(board))
        throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "ComData reply does not match the boards asked for");
      for (const auto& element : data.asList()) {
        if (!element.isDict())
          throw VAQTableDBError(RetCode::ERROR_DB_FEEDBACK, "Malformed ComData reply: " + element.repr());
        Dict boardMap;
        std::string current;
        List values;
        bool started = false;
        // Keys read "mode.chip.COM.key", so part 2 is the COM; records group by COM only while
        // keys of one COM arrive together, and the map entry is replaced with the longer list at
        // each key.
        for (const auto& [k, v] : element.asDict()) {
          auto parts = num::split(k.str(), ".");
          const std::string& com = parts.at(2);
          if (!started || com != current) {
            started = true;
            current = com;
            values.clear();
          }
          values.push_back(v);
          boardMap.set(Value(current), Value(values));
        }
        result.emplace_back(std::move(boardMap));
      }
    }
  } catch (const VAQTableDBError&) {
    if (db_) db_->cleanQueryCache();
    throw;
  } catch (const std::exception& e) {
    if (db_) db_->cleanQueryCache();
    logger_.exception("Exception to fetch ComData", e);
  }
  return result;
}

}  // namespace plvcore::vaqdev
