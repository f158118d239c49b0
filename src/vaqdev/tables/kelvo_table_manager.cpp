/*
 * Keeps a table of Kelvo kits keyed by kit name. Each kit is a record of device type, custom flag,
 * spacing, horizontal and vertical steering, and TX and RX channel offsets. Locally the kits live
 * as KELVO_<name>.csv files in the working files directory. parse reads them through readKitFile
 * and gives custom kits whose names lack a time suffix a suffixed name, moving their file;
 * writeKit writes the same row layout back. setKelvoInfo checks counts against fieldlimit_ and
 * stores records. Save, delete and rename either write or remove files or, when a web callback is
 * given, forward the request. getKelvoInfo without a name needs _selectKelvo first.
 */
#include "vaqdev/tables/kelvo_table_manager.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/csv.hpp"
#include "core/fs_util.hpp"
#include "core/guard.hpp"
#include "core/numbers.hpp"
#include "core/quoted_text.hpp"
#include "core/utils.hpp"
#include "core/web_callback.hpp"
#include "plvcore/errors.hpp"

namespace fs = std::filesystem;

namespace plvcore::vaqdev {

namespace {

// A kit name that cannot stand as part of a kit file name.
class BadKitName : public ValueError {
 public:
  using ValueError::ValueError;
};

// First-cell labels of the kit-file rows, shared by readKitFile, writeKit and the stored record
// dictionaries.
const std::string kName = key(KelvoField::KELVO_NAME);
const std::string kDevType = key(KelvoField::DEV_TYPE);
const std::string kType = key(KelvoField::TYPE);

std::int64_t intCell(const std::string& cell) { return num::intFromText(cell); }

double floatCell(const std::string& cell) { return num::floatFromText(cell); }

// Number conversions of setKelvoInfo: numbers and numeric text.
double toFloat(const Value& v) {
  // Numeric text is parsed, a bool counts as 1 or 0, and anything else must already be a number.
  if (v.isText()) return floatCell(v.asText());
  if (v.isBool()) return v.asBool() ? 1.0 : 0.0;
  return v.asFloat();
}
std::int64_t toInt(const Value& v) {
  if (v.isText()) return intCell(v.asText());
  if (v.isBool()) return v.asBool() ? 1 : 0;
  // Floats go through num::truncToInt; integers pass unchanged.
  if (v.isFloat()) return num::truncToInt(v.asFloat());
  return v.asInt();
}

List floatList(const List& in) {
  List out;
  for (const auto& x : in) out.push_back(toFloat(x));
  return out;
}
List intList(const List& in) {
  List out;
  for (const auto& x : in) out.push_back(toInt(x));
  return out;
}
// Offsets come either as one flat list or as a map of polarisation to list; each value becomes an
// integer and the map keeps its keys. Example: {'HORIZON': ['1', '-2']} gives {'HORIZON': [1,
// -2]}.
Value offsets(const Value& v) {
  if (v.isSequence()) return intList(v.items());
  Dict out;
  for (const auto& [k, x] : v.asDict()) out.set(k, intList(x.items()));
  return out;
}

// Reads back the one-cell text form of a per-polarisation offset map, as
// the writer produces it: {'HORIZON': [1, -2], 'VERTICAL': [3, 4]}.
Dict parseOffsetMap(std::string_view s) {
  // i is the read position that every lambda shares; fail throws ValueError quoting the whole
  // text, so any shape error aborts the parse.
  std::size_t i = 0;
  auto fail = [&s]() -> Dict { throw ValueError("malformed offset map '" + std::string(s) + "'"); };
  auto skipBlanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  auto expect = [&](char c) {
    skipBlanks();
    if (i >= s.size() || s[i] != c) fail();
    ++i;
  };
  Dict out;
  expect('{');
  skipBlanks();
  // An empty map {} is accepted.
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skipBlanks();
      // Each key must open with a quote character; readQuotedText reads it from i, after which a
      // ':' must follow.
      if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) fail();
      // The key is read back with the writer's own quoting rule.
      std::string keyText = readQuotedText(s, i);
      expect(':');
      expect('[');
      List values;
      skipBlanks();
      if (i < s.size() && s[i] == ']') {
        ++i;
      } else {
        for (;;) {
          // Each value runs up to the next ',' or ']', and that text, blanks included, goes to
          // intCell; '[1, -2]' passes '1' and ' -2'.
          std::size_t stop = s.find_first_of(",]", i);
          if (stop == std::string_view::npos) fail();
          values.push_back(intCell(std::string(s.substr(i, stop - i))));
          i = stop + 1;
          if (s[stop] == ']') break;
        }
      }
      out.set(keyText, std::move(values));
      skipBlanks();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      expect('}');
      break;
    }
  }
  skipBlanks();
  // Anything but blanks after the closing brace rejects the whole text.
  if (i != s.size()) fail();
  return out;
}

// True for an empty view as well; every caller checks the length first.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
// Only called on views that passed allDigits.
int digits(std::string_view s) { return std::atoi(std::string(s).c_str()); }

// Bracketed, comma-separated list of quoted names, used in the field-check failure message.
std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + quoteText(names[i]);
  return out + "]";
}

}  // namespace

// The path argument is ignored; web mode is chosen by whether a client id is given.
KelvoTableManager::KelvoTableManager(std::int64_t devtype, int total_ch, std::string /*path*/, int num_polar,
                                     std::vector<std::int64_t> support_dev, std::optional<std::string> web_client_id)
    : logger_(getLogger("KelvoTbl")),
      devtype_(devtype),
      num_polarization_(num_polar),
      supportDevs_(std::move(support_dev)),
      totol_ch_(total_ch),
      web_mode_(web_client_id.has_value()) {
  // In web mode defaultDir_ stays empty, so kitFilePath and _getKelvoTablePath throw RuntimeError
  // there.
  if (!web_mode_) defaultDir_ = fs::path(Utils::_get_files_dir()).string();
  const std::int64_t offsetCount = std::int64_t{total_ch} * num_polar;
  // The exact value counts checkKelvoField demands: two for spacing and for each steering field,
  // and channels times polarisations for each offset field. For example, 16 channels and 2
  // polarisations give 32.
  fieldlimit_ = Dict{{key(KelvoField::SPACING), 2},
                     {key(KelvoField::STEERING_H), 2},
                     {key(KelvoField::STEERING_V), 2},
                     {key(KelvoField::OFFSET_TX), offsetCount},
                     {key(KelvoField::OFFSET_RX), offsetCount}};
}

// An injected clock replaces systemClock in computeKelvoFullName; an empty one brings the system
// clock back.
void KelvoTableManager::setClock(KelvoClock clock) { clock_ = std::move(clock); }

// Local wall time broken down by localtime_r, microseconds from the nanosecond part, and the UTC
// offset in seconds taken from tm_gmtoff.
KelvoClockReading KelvoTableManager::systemClock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  KelvoClockReading r;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &r.local);
  r.microseconds = static_cast<int>(ts.tv_nsec / 1000);
  r.utcOffsetSeconds = r.local.tm_gmtoff;
  return r;
}

// Appends '_', the local time as 14 digits, two digits of hundredths and a ±HHMM offset. For
// example, 456789 microseconds give '45', an offset of 19800 s gives '+0530', and -12600 s gives
// '-0330'.
std::string KelvoTableManager::computeKelvoFullName(const std::string& kitName) const {
  const KelvoClockReading r = clock_ ? clock_() : systemClock();
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d%H%M%S", &r.local);
  char frac[8];
  std::snprintf(frac, sizeof frac, "%02d", (r.microseconds / 10000) % 100);
  const long off = r.utcOffsetSeconds;
  const long mag = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld%02ld", off < 0 ? '-' : '+', mag / 3600, (mag % 3600) / 60);
  return kitName + "_" + when + frac + zone;
}

// Accepts the suffix shape that computeKelvoFullName writes. The text before the first '+' or '-'
// must be 16 characters: the first 14 form a real calendar date and time, with leap years counted,
// and the last two are unchecked. The offset is two digits of hours, then minutes up to 59,
// optionally after a colon, then optional seconds. Example: a valid stamp followed by '+05:30' or
// '+0530:15' passes, while '+053' fails on length.
bool KelvoTableManager::checkKelvoTimeFormat(const std::string& time_str) {
  const std::size_t sign = time_str.find_first_of("+-");
  if (sign == std::string::npos) return false;
  const std::string_view all(time_str);
  std::string_view stamp = all.substr(0, sign);
  if (stamp.size() < 2) return false;
  stamp.remove_suffix(2);  // the hundredths are not examined
  if (stamp.size() != 14 || !allDigits(stamp)) return false;
  const int year = digits(stamp.substr(0, 4)), month = digits(stamp.substr(4, 2)), day = digits(stamp.substr(6, 2));
  const int hour = digits(stamp.substr(8, 2)), minute = digits(stamp.substr(10, 2)), second = digits(stamp.substr(12, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // UTC offset: +HHMM, +HH:MM, optionally followed by seconds (SS or :SS).
  std::string_view zone = all.substr(sign + 1);
  // Text from a second sign onward is dropped, so only the first offset is examined.
  zone = zone.substr(0, zone.find_first_of("+-"));
  auto two = [](std::string_view s, bool sixty) {
    return s.size() == 2 && allDigits(s) && (!sixty || digits(s) <= 59);
  };
  if (zone.size() < 4 || !two(zone.substr(0, 2), false)) return false;
  zone.remove_prefix(2);
  // The length check above leaves at least two characters here, so front() has one to read.
  const bool colon = zone.front() == ':';
  if (colon) zone.remove_prefix(1);
  if (zone.size() < 2 || !two(zone.substr(0, 2), true)) return false;
  zone.remove_prefix(2);
  if (zone.empty()) return true;
  if (zone.front() == ':') zone.remove_prefix(1);
  return two(zone, true);
}

// The part after the last '_' must pass checkKelvoTimeFormat, so a name without '_' never counts
// as suffixed.
bool KelvoTableManager::hasTimeSuffix(const std::string& name) const {
  const auto parts = num::split(name, "_");
  return parts.size() >= 2 && checkKelvoTimeFormat(parts.back());
}

// Full paths of the KELVO_*.csv files, sorted so that parse visits them in path order.
std::vector<std::string> KelvoTableManager::_getKelvoTablePath() const {
  std::vector<std::string> out;
  if (!defaultDir_) throw RuntimeError("no working files directory in web mode");
  for (const auto& n : fsutil::matchFiles(*defaultDir_, "KELVO_*.csv")) out.push_back((fs::path(*defaultDir_) / n).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names that are not a plain file-name part, and joined paths that leave the directory, are
// refused with BadKitName; save and delete turn that into ERROR_BF_KELVO carrying the message.
std::string KelvoTableManager::kitFilePath(const std::string& kitName) const {
  if (!defaultDir_) throw RuntimeError("no working files directory in web mode");
  if (!fsutil::isPlainFileNamePart(kitName)) throw BadKitName("Kelvo name " + quoteText(kitName) + " is not a valid file name part");
  std::string p = (fs::path(*defaultDir_) / ("KELVO_" + kitName + ".csv")).string();
  if (!fsutil::isInside(*defaultDir_, p)) throw BadKitName("Kelvo file '" + p + "' leaves the files directory");
  return p;
}

// Returns the kit's name and record, or nullopt after logging when the kit is skipped or anything
// throws, such as a row with too few cells making row.at fail. Empty rows and rows with unknown
// labels are ignored, and the name row is required.
std::optional<std::pair<std::string, Dict>> KelvoTableManager::readKitFile(const std::string& path) const {
  try {
    fsutil::removeStaleTemporaries(path);
    Dict rec;
    std::string name;
    for (const csv::Row& row : csv::readFile(path)) {
      if (row.empty()) continue;
      const std::string& field = row[0];
      auto val = [&row](std::size_t i) -> const std::string& { return row.at(i + 1); };
      const std::size_t nvals = row.size() - 1;
      if (field == kName) {
        name = val(0);
      } else if (field == kDevType) {
        std::int64_t v = intCell(val(0));
        // A device type outside supportDevs_ skips the whole file, not just the row.
        if (std::find(supportDevs_.begin(), supportDevs_.end(), v) == supportDevs_.end()) {
          logger_.warning("Skip " + path + ", due to dev type(" + std::to_string(v) + ") not match");
          return std::nullopt;
        }
        rec.set(field, v);
      } else if (field == kType) {
        std::int64_t v = intCell(val(0));
        // A custom flag above 1 skips the file.
        if (v > 1) {
          logger_.error("Unknown custom type: " + std::to_string(v));
          return std::nullopt;
        }
        rec.set(field, v);
      } else if (field == key(KelvoField::SPACING) || field == key(KelvoField::STEERING_H) ||
                 field == key(KelvoField::STEERING_V)) {
        // Spacing and steering rows keep their first two values as floats; further cells are not
        // read.
        rec.set(field, List{floatCell(val(0)), floatCell(val(1))});
      } else if (field == key(KelvoField::OFFSET_TX) || field == key(KelvoField::OFFSET_RX)) {
        // A single cell starting with '{' holds the per-polarisation map. Its lists together must
        // hold channels times polarisations values; for example, 8 channels and 2 polarisations
        // need 16.
        if (nvals == 1 && num::startsWith(num::strip(val(0)), "{")) {
          // Per-polarisation offsets, as the writer stores them in one cell.
          Dict m = parseOffsetMap(num::strip(val(0)));
          std::size_t count = 0;
          for (const auto& [k, l] : m) count += l.size();
          const std::size_t want = static_cast<std::size_t>(totol_ch_) * static_cast<std::size_t>(num_polarization_);
          if (count != want) {
            logger_.error(field + ": number of channel:" + std::to_string(count) + " not equal to " + std::to_string(want));
            return std::nullopt;
          }
          rec.set(field, std::move(m));
          continue;
        }
        // The flat form must hold exactly totol_ch_ values, one per cell.
        if (nvals != static_cast<std::size_t>(totol_ch_)) {
          logger_.error(field + ": number of channel:" + std::to_string(nvals) + " not equal to " +
                        std::to_string(totol_ch_));
          return std::nullopt;
        }
        List values;
        for (std::size_t i = 0; i < nvals; ++i) values.push_back(intCell(val(i)));
        rec.set(field, std::move(values));
      }
    }
    if (name.empty()) {
      logger_.error("Skip " + path + " due to unknown file");
      return std::nullopt;
    }
    return std::make_pair(std::move(name), std::move(rec));
  } catch (const std::exception& e) {
    logger_.exception("exception", e);
    return std::nullopt;
  }
}

// Writes the name row, then the seven fields in a fixed order. Lists spread over one cell per
// value, and anything else, such as an offset map, goes into one cell as its str() text;
// readKitFile reads that cell back through parseOffsetMap. A record missing one of the fields
// makes at() throw to the caller.
void KelvoTableManager::writeKit(const std::string& path, const std::string& kitName, const Dict& record) const {
  std::vector<csv::Row> rows{{kName, kitName}};
  for (KelvoField f : {KelvoField::DEV_TYPE, KelvoField::TYPE, KelvoField::SPACING, KelvoField::STEERING_H,
                       KelvoField::STEERING_V, KelvoField::OFFSET_TX, KelvoField::OFFSET_RX}) {
    const std::string field = key(f);
    const Value& v = record.at(Value(field));
    csv::Row row{field};
    if (v.isList()) {
      for (const auto& x : v.asList()) row.push_back(x.str());
    } else {
      row.push_back(v.str());
    }
    rows.push_back(std::move(row));
  }
  csv::writeFile(path, rows);
}

// Does nothing in web mode. With no kit files it fails before clearing, so the table held so far
// stays; otherwise the table is rebuilt from the files that readKitFile accepts.
RetType KelvoTableManager::parse() {
  if (web_mode_) return RetType();
  const auto files = _getKelvoTablePath();
  if (files.empty()) {
    std::string msg = "'" + *defaultDir_ + "' does not exist any Kelvo table";
    logger_.error(msg);
    return RetType(RetCode::ERROR_BF_NO_KELVO, msg);
  }
  KelvoTable_.clear();
  for (const auto& path : files) {
    auto kit = readKitFile(path);
    if (!kit) continue;
    auto& [name, rec] = *kit;
    KelvoTable_.set(name, rec);
    logger_.info("Parsing (" + name + ")" + path + " done");
    const Value* type = rec.find(Value(kType));
    // Only custom kits (type 1) are checked for a time-suffixed name.
    if (!type || *type != Value(1)) continue;
    if (hasTimeSuffix(name)) {
      logger_.debug("Valid custom Kelvo name");
      continue;
    }
    logger_.info("Invalid custom Kelvo name(old format): " + name);
    // The record is held under both names until the file move settles which one stays.
    const std::string newName = computeKelvoFullName(name);
    KelvoTable_.set(newName, rec);
    logger_.info(" -> new custom Kelvo name(new format): " + newName);
    // The new file is written first; only then the file that was read goes.
    // On any failure the kit stays under its old name, as on disk.
    std::string newPath;
    try {
      newPath = kitFilePath(newName);
      writeKit(newPath, newName, rec);
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) throw OSError(ec.value(), "cannot delete '" + path + "': " + ec.message());
      KelvoTable_.erase(Value(name));
      logger_.info("Deleted " + path);
    } catch (const std::exception& e) {
      logger_.exception("Rename file failed", e);
      // If the new path is the path just read, removing it would delete the only copy, so it is
      // kept.
      if (!newPath.empty() && fs::path(newPath) != fs::path(path)) {
        std::error_code ec;
        fs::remove(newPath, ec);
      }
      KelvoTable_.erase(Value(newName));
    }
  }
  // If every file was skipped, the table is left empty and the call yields ERROR_BF_NO_KELVO.
  if (KelvoTable_.empty()) {
    logger_.error("No available Kelvo table here");
    return RetType(RetCode::ERROR_BF_NO_KELVO, "No available Kelvo table here");
  }
  return RetType();
}

// Kit names in the table's iteration order.
std::vector<std::string> KelvoTableManager::names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : KelvoTable_) out.push_back(k.asText());
  return out;
}

// An empty name is accepted and clears the selection; an unknown name leaves the selection
// unchanged.
RetType KelvoTableManager::_selectKelvo(const std::string& kitName) {
  if (!kitName.empty() && !KelvoTable_.contains(Value(kitName))) {
    std::string msg = "There is NOT matched Kelvo name: " + kitName;
    logger_.error(msg);
    return RetType(RetCode::ERROR_BF_NO_KELVO, msg);
  }
  kelvo_name_ = kitName;
  return RetType();
}

// With a callback, the web answer replaces the whole table; the callback is given the device type,
// channel count and supported types. parse then runs only when forced or when the table is empty.
// Its result is not returned, so the names are reported even when parsing failed.
RetType KelvoTableManager::getKelvoList(bool force_refresh, const Callable& callback) {
  if (callback) {
    List support(supportDevs_.begin(), supportDevs_.end());
    RetType r = callWebCallback(callback, Args(List{devtype_, totol_ch_, Value(std::move(support))}), PlainAnswer::Refused);
    if (!r.ok()) return r;
    KelvoTable_ = r.RetData.asDict();
  }
  if (force_refresh || KelvoTable_.empty()) parse();
  return RetType::withData(names());
}

// The kit is chosen in this order: an explicit non-empty name, then the whole table when local is
// set, then the selected kit. A name not in the table makes at() throw inside guarded.
RetType KelvoTableManager::getKelvoInfo(std::optional<std::string> kitName, bool local) {
  return guarded(logger_, RetCode::ERROR_BF_KELVO, "getKelvoInfo exception", [&] {
    RetType r;
    if (kitName && !kitName->empty()) {
      r.RetData = KelvoTable_.at(Value(*kitName));
    } else if (local) {
      r.RetData = KelvoTable_;
    } else if (kelvo_name_.empty()) {
      r = RetType(RetCode::ERROR_BF_KELVO, "Fail to getKelvoInfo, please call selectKelvo() first");
      logger_.error(r.msg());
    } else {
      r.RetData = KelvoTable_.at(Value(kelvo_name_));
    }
    return r;
  });
}

// A map counts the values of all its lists, and anything else counts its own size; the total must
// equal the field's entry in fieldlimit_. Example: two lists of 16 offsets meet a limit of 32.
bool KelvoTableManager::checkKelvoField(const std::string& field_name, const Value& field) const {
  std::size_t count = 0;
  if (field.isDict()) {
    for (const auto& [k, v] : field.asDict()) count += v.size();
  } else {
    count = field.size();
  }
  if (static_cast<std::int64_t>(count) == fieldlimit_.at(Value(field_name)).asInt()) return true;
  logger_.error("setKelvoInfo: Wrong counts:" + std::to_string(count) + " of value for " +
                (field.isDict() ? "dict field: " : "field: ") + field_name);
  return false;
}

// Counts are checked only when dev_type is None. The record is then stored in one of five ways,
// chosen by whether the name is already held and by the custom flag, and the name used is
// returned.
RetType KelvoTableManager::setKelvoInfo(const std::string& kitName, const List& spacing, const List& steeringH,
                                        const List& steeringV, const Value& offsetTx, const Value& offsetRx,
                                        std::int64_t custom, const Callable& callback, const Value& dev_type,
                                        std::optional<std::string> newKitName) {
  return guarded(logger_, RetCode::ERROR_BF_KELVO, "exception", [&]() -> RetType {
    if (custom != 0 && custom != 1) {
      std::string msg = "Unknown custom type: " + std::to_string(custom);
      logger_.error(msg);
      return RetType(RetCode::ERROR_BF_KELVO, msg);
    }
    Dict rec{{kDevType, dev_type.isNone() ? Value(devtype_) : Value(dev_type.asInt())}, {kType, custom}};
    if (dev_type.isNone()) {
      std::vector<std::string> failed;
      const std::pair<KelvoField, const List*> limits[] = {
          {KelvoField::SPACING, &spacing}, {KelvoField::STEERING_H, &steeringH}, {KelvoField::STEERING_V, &steeringV}};
      // Spacing and steering stop at the first wrong count, but both offset fields are always
      // checked, so the message can name up to three fields.
      for (const auto& [f, l] : limits)
        if (!checkKelvoField(key(f), Value(*l))) {
          failed.push_back(key(f));
          break;
        }
      if (!checkKelvoField(key(KelvoField::OFFSET_TX), offsetTx)) failed.push_back(key(KelvoField::OFFSET_TX));
      if (!checkKelvoField(key(KelvoField::OFFSET_RX), offsetRx)) failed.push_back(key(KelvoField::OFFSET_RX));
      if (!failed.empty())
        return RetType(RetCode::ERROR_BF_KELVO, "Kelvo field checking failed: " + listText(failed));
    }
    rec.set(key(KelvoField::SPACING), floatList(spacing));
    rec.set(key(KelvoField::STEERING_H), floatList(steeringH));
    rec.set(key(KelvoField::STEERING_V), floatList(steeringV));
    rec.set(key(KelvoField::OFFSET_TX), offsets(offsetTx));
    rec.set(key(KelvoField::OFFSET_RX), offsets(offsetRx));

    std::string name = kitName;
    const bool held = KelvoTable_.contains(Value(kitName));
    // A new custom kit gets a timestamped name only when a callback is given; otherwise it keeps
    // the name as passed.
    if (!held && custom == 1) {
      logger_.debug("Set new Kelvo");
      if (callback) name = computeKelvoFullName(kitName);
      KelvoTable_.set(name, std::move(rec));
    } else if (!held) {
      logger_.debug("WEB-PLV loaded official Kelvo");
      KelvoTable_.set(name, std::move(rec));
    } else if (custom == 1 && !newKitName) {
      logger_.debug("Exist the same Kelvo -> just update");
      Dict& stored = KelvoTable_.at(Value(kitName)).asDict();
      // Each field of the new record is set on the stored one.
      for (auto& [k, v] : rec) stored.set(k, v);
    } else if (custom == 1) {
      const std::string newName = computeKelvoFullName(*newKitName);
      // The record must be in the table under the new name before renameKelvo runs, because its
      // save writes the record from there.
      KelvoTable_.set(newName, std::move(rec));
      RetType r = renameKelvo(kitName, newName, callback);
      if (!r.ok()) {
        logger_.error("Rename file failed");
        return r;
      }
      name = newName;
    } else {
      logger_.warning("Duplicated official Kelvo case -> skip it");
    }
    return RetType::withData(name);
  });
}

// With check, the list is refreshed and the kit must exist and be custom. A callback gets the
// request with check off, and the local entry goes only when the answer is ok and check was set.
RetType KelvoTableManager::deleteKelvoInfo(const std::string& kitName, const Callable& callback, bool check) {
  try {
    if (check) {
      getKelvoList();
      if (!KelvoTable_.contains(Value(kitName))) {
        std::string msg = kitName + " not exist in list";
        logger_.error(msg);
        return RetType(RetCode::ERROR_BF_KELVO, msg);
      }
      if (KelvoTable_.at(Value(kitName)).asDict().at(Value(kType)) != Value(1)) {
        std::string msg = kitName + " must be customized Kelvo for deletion";
        logger_.error(msg);
        return RetType(RetCode::ERROR_BF_KELVO, msg);
      }
    }
    if (callback) {
      logger_.info("Forward to deleting Kelvo");
      RetType r = callWebCallback(callback, Args(List{}, Dict{{"func_name", "deleteKelvoInfo"}, {"kitName", kitName}, {"check", false}}),
                                  PlainAnswer::Refused);
      if (r.ok() && check) KelvoTable_.erase(Value(kitName));
      return r;
    }
    const std::string path = kitFilePath(kitName);
    // The entry leaves the table only once its file is gone.
    std::error_code ec;
    // symlink_status does not follow a link, so a link is removed rather than its target. A
    // directory is refused, and a missing file only logs a warning and still returns success.
    const auto st = fs::symlink_status(path, ec);
    if (fs::exists(st)) {
      if (fs::is_directory(st)) throw OSError(EISDIR, "cannot delete '" + path + "': is a directory");
      fs::remove(path, ec);
      if (ec) throw OSError(ec.value(), "cannot delete '" + path + "': " + ec.message());
      logger_.info("Deleted " + path);
    } else {
      logger_.warning(path + " did not exist; nothing to delete");
    }
    // Without check, the table is left as it is.
    if (check) KelvoTable_.erase(Value(kitName));
    return RetType();
  } catch (const BadKitName& e) {
    logger_.error(e.what());
    return RetType(RetCode::ERROR_BF_KELVO, e.what());
  } catch (const std::exception& e) {
    logger_.exception("exception", e);
    return RetType(RetCode::ERROR_BF_KELVO, "exception");
  }
}

// With check, a missing name falls back to the selected kit, the list is refreshed and the kit
// must be present; without check, a name is required. A callback receives the stored record as
// context. Locally, the given context is written if present, otherwise the stored record.
RetType KelvoTableManager::saveKelvoFile(std::optional<std::string> kitName, const Callable& callback, bool check,
                                         std::optional<Dict> context) {
  try {
    if (check) {
      if (!kitName) {
        if (kelvo_name_.empty()) {
          RetType r(RetCode::ERROR_BF_KELVO, "Fail to save, please call selectKelvo() first or assign kelvo name");
          logger_.error(r.msg());
          return r;
        }
        kitName = kelvo_name_;
      }
      getKelvoList();
      if (!KelvoTable_.contains(Value(*kitName))) {
        std::string msg = *kitName + " not exist in list";
        logger_.error(msg);
        return RetType(RetCode::ERROR_BF_KELVO, msg);
      }
    }
    if (!kitName) throw ValueError("no kit name to save");
    if (callback) {
      logger_.info("Forward to saving Kelvo");
      RetType r = callWebCallback(callback,
                                  Args(List{}, Dict{{"func_name", "saveKelvoFile"},
                                                    {"kitName", *kitName},
                                                    {"check", false},
                                                    {"context", KelvoTable_.at(Value(*kitName))}}),
                                  PlainAnswer::Refused);
      if (!r.ok()) return r;
      return RetType();
    }
    const std::string path = kitFilePath(*kitName);
    logger_.info("Ready to save " + path);
    writeKit(path, *kitName, context ? *context : KelvoTable_.at(Value(*kitName)).asDict());
    return RetType();
  } catch (const BadKitName& e) {
    logger_.error(e.what());
    return RetType(RetCode::ERROR_BF_KELVO, e.what());
  } catch (const std::exception& e) {
    // The reason (file name too long, disk full, no permission) is the
    // user's to see, not only the log's.
    logger_.exception("exception", e);
    return RetType(RetCode::ERROR_BF_KELVO, std::string("exception: ") + e.what());
  }
}

RetType KelvoTableManager::renameKelvo(const std::string& oldName, const std::string& newName, const Callable& callback) {
  logger_.debug("Rename Kelvo -> save new then delete old one");
  // Refuse before anything is written: the old kit must be listed and custom.
  getKelvoList();
  if (!KelvoTable_.contains(Value(oldName))) {
    std::string msg = oldName + " not exist in list";
    logger_.error(msg);
    return RetType(RetCode::ERROR_BF_KELVO, msg);
  }
  const Value* type = KelvoTable_.at(Value(oldName)).asDict().find(Value(kType));
  if (!type || *type != Value(1)) {
    std::string msg = oldName + " must be customized Kelvo for deletion";
    logger_.error(msg);
    return RetType(RetCode::ERROR_BF_KELVO, msg);
  }
  // The new file first: a failed write leaves the old kit as it was.
  RetType r = saveKelvoFile(newName, callback, false);
  if (!r.ok()) return r;
  // With check set, delete refreshes the list again and removes the old name from the table once
  // its file is gone.
  return deleteKelvoInfo(oldName, callback, true);
}

}  // namespace plvcore::vaqdev
