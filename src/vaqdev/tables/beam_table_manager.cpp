/*
 * Keeps one device's beam table: a JSON-backed map with a TX and an RX section, each mapping
 * beam-id text to an entry holding a description, a type and either a beam config (db, theta, phi)
 * or a channel config grouped per chip. _load builds the file name from serial number, frequency
 * and kit name inside the table folder, upgrades old list-based tables, writes the table back, or
 * creates an empty default table when no file exists. When a callback is given, loading and saving
 * are handed to it instead of the local file. setBeamPattern starts from the stored or a default
 * entry, runs it through the injected check functions and stores the result; the batch setter
 * applies many beams with rollback and saves once. Default entries read the ranges given by
 * _updateFreq, so those must be set before defaults are generated.
 */
#include "vaqdev/tables/beam_table_manager.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/fs_util.hpp"
#include "core/guard.hpp"
#include "core/json_value.hpp"
#include "core/numbers.hpp"
#include "core/utils.hpp"
#include "core/web_callback.hpp"
#include "plvcore/errors.hpp"

namespace fs = std::filesystem;

namespace plvcore::vaqdev {

namespace {

// Both sections in a fixed order, TX first, wherever the code walks both.
constexpr RFMode kModes[] = {RFMode::TX, RFMode::RX};

std::string modeName(RFMode m) { return plvcore::name(m); }

// Element i of a look-up that may be a list or a map keyed by integers.
const Value& at(const Value& container, std::int64_t i) {
  // A list is indexed by position with a bounds check; any other container is treated as a map
  // keyed by the integer.
  if (container.isSequence()) {
    const auto& items = container.items();
    if (i < 0 || static_cast<std::size_t>(i) >= items.size())
      throw IndexError("look-up index " + std::to_string(i) + " out of range");
    return items[static_cast<std::size_t>(i)];
  }
  return container.asDict().at(Value(i));
}

// The lowest of the values `pick` takes from the entries of a map by
// polarisation.
template <class Pick>
const Value& lowestOf(const Value& perPolar, Pick pick) {
  // Tracks the entry with the smallest float value; on ties the first one seen is kept. A map
  // without entries raises ValueError.
  const Value* low = nullptr;
  for (const auto& [polar, entry] : perPolar.asDict()) {
    const Value& v = pick(entry);
    if (!low || v.asFloat() < low->asFloat()) low = &v;
  }
  if (!low) throw ValueError("a range map without any polarisation");
  return *low;
}

// The top of a (min, max) range. A map by polarisation gives the lowest
// top, which both polarisations can take.
const Value& rangeTop(const Value& range) {
  // Example: {H: (0, 20), V: (0, 18)} gives 18. The returned reference points into `range`, so the
  // argument must outlive its use.
  if (range.isDict()) return lowestOf(range, [](const Value& r) -> const Value& { return r.items().at(1); });
  return range.items().at(1);
}

// An element limit, or the lowest of a map by polarisation.
const Value& elementLimit(const Value& limit) {
  // Same reduction for a per-element limit: {H: 5, V: 4} gives 4; a plain number is returned as
  // is.
  if (limit.isDict()) return lowestOf(limit, [](const Value& l) -> const Value& { return l; });
  return limit;
}

// Sum of two numbers; int stays int.
Value addNumbers(const Value& a, const Value& b) {
  // Two ints give an int (20 + 5 = 25); any float makes the sum a float (20 + 5.5 = 25.5).
  if (a.isInt() && b.isInt()) return Value(a.asInt() + b.asInt());
  return Value(a.asFloat() + b.asFloat());
}

// Used only for log text: 28 prints as "28.0".
std::string oneDecimal(const Value& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v.asFloat());
  return buf;
}

// Beam types are stored as the enum's number, so the comparison is against value(BeamType::BEAM),
// not its name.
bool isBeamType(const Value& beamType) { return beamType == Value(value(BeamType::BEAM)); }

// The group key is the board_ field key followed by the 1-based chip number over the whole device;
// channel keys likewise carry the channel number within the chip.
std::string groupKey(std::int64_t g) { return key(BTBeamField::board_) + std::to_string(g); }
std::string channelKey(std::int64_t c) { return key(BTBeamField::channel_) + std::to_string(c); }

const char* kDesc = "beam_description";
const char* kType = "beam_type";
const char* kBeamCfg = "beam_config";
const char* kChCfg = "channel_config";

}  // namespace

// A web client id switches the manager to web mode, where no local folder is set up. The check
// functions are optional here but are required later by the checks that call them.
BeamPatternTableManager::BeamPatternTableManager(std::string sn, std::int64_t devtype, int num_beam,
                                                 std::function<RFLayout()> rf_layout,
                                                 std::optional<BeamCheckFuncs> check_funcs,
                                                 std::optional<std::string> web_client_id)
    : logger_(getLogger("BeamTbl")),
      web_mode_(web_client_id.has_value()),
      sn_(std::move(sn)),
      devtype_(devtype),
      num_beam_(num_beam) {
  if (check_funcs) {
    func_beam_checking_ = check_funcs->beam;
    func_ic_gain_checking_ = check_funcs->icGain;
  }
  // The table folder exists only in local mode; in web mode it stays empty and file work needs a
  // callback.
  if (!web_mode_) defaultDir_ = (fs::path(Utils::_get_files_dir()) / "BeamTable").string();
  init(std::move(rf_layout));
}

// Wraps the fixed layout triple in a callable that returns a copy of it, then delegates to the
// main constructor.
BeamPatternTableManager::BeamPatternTableManager(std::string sn, std::int64_t devtype, int num_beam, RFLayout rf_layout,
                                                 std::optional<BeamCheckFuncs> check_funcs,
                                                 std::optional<std::string> web_client_id)
    : BeamPatternTableManager(std::move(sn), devtype, num_beam, [rf_layout] { return rf_layout; },
                              std::move(check_funcs), std::move(web_client_id)) {}

void BeamPatternTableManager::init(std::function<RFLayout()> layout) {
  // An empty function is refused. The layout is called once here, so later layout changes are not
  // seen.
  if (!layout) throw TypeError("rf_layout must be a callable or a (boards, chips, channels) triple");
  // Fills the three counts that generateDefaultBeam, upgradeTable and the checks depend on.
  std::tie(num_board_, num_ic_per_board_, num_channel_per_ic_) = layout();
  if (num_board_ < 0 || num_ic_per_board_ < 0 || num_channel_per_ic_ < 0)
    throw ValueError("rf_layout gives a negative count");
  // Total channels over the device, e.g. 2 boards x 4 chips x 4 channels = 32.
  totalCH_ = num_board_ * num_ic_per_board_ * num_channel_per_ic_;
}

// generateDefaultBeam and upgradeTable read these ranges by mode and chip index, so they must be
// set before either runs.
void BeamPatternTableManager::_updateFreq(Value freq, Value DR, Value comDR, Value eleDR) {
  freq_ = std::move(freq);
  DR_ = std::move(DR);
  COMDR_ = std::move(comDR);
  ELEDR_ = std::move(eleDR);
}

void BeamPatternTableManager::_updateKelvo(std::string kitName) { kelvo_ = std::move(kitName); }

bool BeamPatternTableManager::holdsTableOf(const Value& freq) const {
  // The comparison is numeric: a table loaded for 28 matches a request for 28.0, and no match is
  // possible while no table is held.
  return !BeamTable.isNone() && tableFreq_.isNumber() && freq.isNumber() && tableFreq_.asFloat() == freq.asFloat();
}

// Example: serial "A1", frequency 28.0 and kit "K" give "Beam_Configuration_A1_28GHz_K.json".
// Whole floats lose their decimals, so 28 and 28.0 name the same file, while other values use
// num::floatText. An empty kit adds no suffix.
std::string BeamPatternTableManager::beamTableFileName(const std::string& sn, const Value& freq, const std::string& kit) {
  std::string f;
  if (freq.isInt() || freq.isEnum()) {
    f = std::to_string(freq.asInt());
  } else {
    double d = freq.asFloat();
    if (std::isfinite(d) && d == std::floor(d)) {
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      f = buf;
    } else {
      f = num::floatText(d);
    }
  }
  std::string name = "Beam_Configuration_" + sn + "_" + f + "GHz";
  if (!kit.empty()) name += "_" + kit;
  return name + ".json";
}

// A BEAM default has the top of the gain range for the mode and zero angles. A CHANNEL default
// walks every channel of the device: with 4 channels per chip, channel 6 becomes chip 2, channel
// 2. Every channel is switched off, at zero degrees, with the element limit as its gain.
void BeamPatternTableManager::generateDefaultBeam(Dict& beam, BeamType beam_type, RFMode mode) const {
  beam.set(kDesc, "");
  beam.set(kType, value(beam_type));
  const std::int64_t mv = value(mode);
  if (beam_type == BeamType::BEAM) {
    const Value& dr = DR_.asDict().at(Value(modeName(mode)));
    beam.set(kBeamCfg, Dict{{"db", rangeTop(dr)}, {"theta", 0}, {"phi", 0}});
    return;
  }
  Dict cc;
  Dict group;
  const int n = num_channel_per_ic_;
  for (int ch = 1; ch <= totalCH_; ++ch) {
    const int g = (ch - 1) / n + 1;
    const int c = (ch - 1) % n + 1;
    // Each chip's group starts at its first channel, with common_db set to the top of that chip's
    // common range.
    if (c == 1) group = Dict{{"common_db", rangeTop(at(at(COMDR_, mv), g - 1))}};
    group.set(channelKey(c), Dict{{"sw", 0}, {"db", elementLimit(at(at(ELEDR_, mv), g - 1))}, {"deg", 0}});
    // A group is stored once its last channel has been added.
    if (c == n) cc.set(groupKey(g), std::move(group));
  }
  beam.set(kChCfg, std::move(cc));
}

RetType BeamPatternTableManager::_load(Value freq, std::string kelvo, const Callable& callback) {
  logger_.info("Loading Beam Table by: " + oneDecimal(freq) + "GHz, KELVO_NAME: '" + kelvo + "'");
  // The table is cleared before anything else, so a failed load leaves getBeamPattern and the
  // setters seeing no table.
  BeamTable = Value();
  tableFreq_ = freq;
  freq_ = std::move(freq);
  kelvo_ = std::move(kelvo);
  std::optional<std::string> badName;
  if (!web_mode_) {
    // Serial number and kit name become parts of the file name: refuse
    // anything that could lead the path out of the table folder.
    path_.clear();
    // Name problems are recorded here, not thrown, so that a callback can still handle the load;
    // without a callback they are reported further on.
    try {
      if (!fsutil::isPlainFileNamePart(sn_))
        throw ValueError("Serial number " + quoteText(sn_) + " is not a valid file name part");
      if (!kelvo_.empty() && !fsutil::isPlainFileNamePart(kelvo_))
        throw ValueError("Kelvo name " + quoteText(kelvo_) + " is not a valid file name part");
      std::string p = (fs::path(defaultDir_) / beamTableFileName(sn_, freq_, kelvo_)).string();
      if (!fsutil::isInside(defaultDir_, p)) throw ValueError("beam table path '" + p + "' leaves the table folder");
      path_ = std::move(p);
    } catch (const ValueError& e) {
      badName = e.what();
    }
  }
  // With a callback, the whole load goes to it with the constructor's parameters as keyword
  // arguments, and no local file is touched.
  if (callback) {
    return callWebCallback(callback,
                           Args(List{}, Dict{{"func_name", "_load"},
                                             {"freq", freq_},
                                             {"kelvo", kelvo_},
                                             {"devtype", devtype_},
                                             {"num_beam", num_beam_},
                                             {"rf_layout", Value::tuple({num_board_, num_ic_per_board_, num_channel_per_ic_})},
                                             {"check_funcs", Value()},
                                             {"web_client_id", Value()}}),
                           PlainAnswer::Refused);
  }
  if (badName) {
    logger_.error("BeamTable loading refused: " + *badName);
    return RetType(RetCode::ERROR_BF_BEAM, *badName);
  }
  // guarded turns any exception inside into an ERROR_BF_BEAM result with the given message.
  return guarded(logger_, RetCode::ERROR_BF_BEAM, "BeamTable loading exception", [&]() -> RetType {
    if (web_mode_) throw RuntimeError("no local beam table file in web mode; a callback is needed");
    // With no file at the path, the folder is created if needed and an empty default table is
    // written and returned.
    if (!fs::exists(path_)) {
      if (!fs::is_directory(defaultDir_)) fs::create_directories(defaultDir_);
      return generateDefaultBeamTableFile();
    }
    fsutil::removeStaleTemporaries(path_);
    Value table = fromJson(parseJson(fsutil::readFile(path_)));
    if (!table.isDict()) throw TypeError(std::string("beam table is ") + table.kindName() + ", not a map");
    std::string version;
    // The new-format version key marks a current table. Otherwise the plain "version" key of the
    // old format must exist, and the table is upgraded in place before it is adopted.
    if (const Value* v = table.asDict().find(Value(key(BTField::VERSION)))) {
      version = v->asText();
      logger_.info("Beam Table version: " + version);
    } else {
      version = table.asDict().at(Value("version")).asText();
      RetType r = upgradeTable(table.asDict());
      if (!r.ok()) return r;
    }
    // Only a completely read (and upgraded) table becomes the manager's.
    BeamTable = std::move(table);
    logger_.info("Loaded Beam Table from: " + path_);
    // The versions are compared as text. The table is written back after every successful load, so
    // an upgraded table replaces the old file.
    if (version != currentBeamTableVersion())
      logger_.info("Upgrade Beam Table version to " + std::string(BTField_version));
    RetType r = _saveToBeamTableFile();
    if (!r.ok()) return r;
    return RetType::withData(BeamTable);
  });
}

RetType BeamPatternTableManager::upgradeTable(Dict& table) {
  const std::string version = table.at(Value("version")).asText();
  logger_.info("Beam Table version: " + version);
  // Version strings are compared as text, character by character. For tables older than v1.1.0
  // with a kit name, each element is turned into a BEAM entry whose flat db, theta and phi move
  // into beam_config; the flat keys are then removed in every case.
  if (version < "v1.1.0") {
    for (RFMode m : kModes) {
      for (Value& elem : table.at(Value(modeName(m) + "_beam_list")).asList()) {
        Dict& e = elem.asDict();
        if (!kelvo_.empty()) {
          e.set(kType, value(BeamType::BEAM));
          e.set(kBeamCfg, Dict{{"db", e.at(Value("db"))}, {"theta", e.at(Value("theta"))}, {"phi", e.at(Value("phi"))}});
        }
        for (const char* k : {"db", "theta", "phi", "channel_switch"}) e.erase(Value(k));
      }
    }
  }
  // The old version key gives way to the header fields of the current format, taken from this
  // manager's state.
  table.erase(Value("version"));
  table.set(key(BTField::VERSION), currentBeamTableVersion());
  table.set(key(BTField::DEV_TYPE), devtype_);
  table.set(key(BTField::FREQ), freq_);
  table.set(key(BTField::KELVO_NAME), kelvo_);
  const int n = num_channel_per_ic_;
  for (RFMode m : kModes) {
    const std::string mname = modeName(m);
    const std::int64_t mv = value(m);
    const Value listKey(mname + "_beam_list");
    // The list is copied before its key is erased; the converted map is stored under the mode name
    // instead.
    List elems = table.at(listKey).asList();
    table.erase(listKey);
    Dict defBeam, defChannel;
    // These default beams are only logged here; nothing is stored from them.
    generateDefaultBeam(defBeam, BeamType::BEAM, m);
    generateDefaultBeam(defChannel, BeamType::CHANNEL, m);
    logger_.debug("[" + mname + "] Default beam config: " + Value(defBeam).repr());
    logger_.debug("[" + mname + "] Default channel config: " + Value(defChannel).repr());
    Dict beams;
    for (const Value& elem : elems) {
      const Dict& e = elem.asDict();
      const Value& idv = e.at(Value("beamId"));
      // A non-integer beamId aborts the upgrade with TypeError; an integer such as 3 becomes the
      // key "3".
      if (!idv.isInt()) throw TypeError(std::string("beamId is ") + idv.kindName() + ", not an integer");
      const std::string id = std::to_string(idv.asInt());
      const Value* bt = e.find(Value(kType));
      // Elements with no type, or a None type, are dropped from the upgraded table.
      if (!bt || bt->isNone()) continue;
      Dict entry{{kDesc, ""}, {kType, *bt}};
      if (isBeamType(*bt)) {
        entry.set(kBeamCfg, e.at(Value(kBeamCfg)));
      } else {
        const List& recs = e.at(Value(kChCfg)).asList();
        // The channel records must number exactly totalCH_, otherwise the upgrade stops with
        // ERROR_BF_BEAM_FILE.
        if (recs.size() != static_cast<std::size_t>(totalCH_)) {
          std::string msg = mname + " BeamID:" + id + ": count of channel_config(" + std::to_string(recs.size()) +
                            ") not match with channel count(" + std::to_string(totalCH_) + ")";
          logger_.error(msg);
          return RetType(RetCode::ERROR_BF_BEAM_FILE, msg);
        }
        Dict cc, group;
        for (int ch = 1; ch <= totalCH_; ++ch) {
          const Dict* rec = nullptr;
          // A linear search by the "channel" field, so the records may come in any order; with
          // duplicate channels the first record wins.
          for (const Value& r : recs)
            if (r.asDict().at(Value("channel")) == Value(ch)) {
              rec = &r.asDict();
              break;
            }
          if (!rec) {
            std::string msg = "Can not find channel seq: " + std::to_string(ch);
            logger_.error(msg);
            return RetType(RetCode::ERROR_BF_BEAM_FILE, msg);
          }
          const int g = (ch - 1) / n + 1;
          const int c = (ch - 1) % n + 1;
          // Upgraded groups get a None common_db; only new defaults carry a value.
          if (c == 1) group = Dict{{"common_db", Value()}};
          // Example: a common top of 20 and an element limit of 5 give 25; a stored db of 27 is
          // clamped to 25, while 24 is kept.
          Value limit = addNumbers(rangeTop(at(at(COMDR_, mv), g - 1)), elementLimit(at(at(ELEDR_, mv), g - 1)));
          const Value& db = rec->at(Value("db"));
          group.set(channelKey(c), Dict{{"sw", rec->at(Value("sw"))},
                                        {"db", db.asFloat() > limit.asFloat() ? limit : db},
                                        {"deg", rec->at(Value("deg"))}});
          if (c == n) cc.set(groupKey(g), std::move(group));
        }
        entry.set(kChCfg, std::move(cc));
      }
      logger_.debug("Transfer config: [" + mname + "][" + id + "] " + elem.repr());
      beams.set(id, std::move(entry));
    }
    table.set(mname, std::move(beams));
  }
  return RetType();
}

RetType BeamPatternTableManager::generateDefaultBeamTableFile() {
  logger_.info("Generate Beam Table: " + path_);
  // The new table has empty TX and RX sections, so each beam reads as a default until it is set.
  RetType made = guarded(logger_, RetCode::ERROR_BF_BEAM, "BeamTable generating exception", [&] {
    BeamTable = Dict{{key(BTField::VERSION), currentBeamTableVersion()},
                     {key(BTField::SN), sn_},
                     {key(BTField::DEV_TYPE), devtype_},
                     {key(BTField::FREQ), freq_},
                     {key(BTField::KELVO_NAME), kelvo_},
                     {modeName(RFMode::TX), Dict{}},
                     {modeName(RFMode::RX), Dict{}}};
    return RetType();
  });
  if (!made.ok()) return made;
  // A table that could not be written is reported as such: the caller must
  // not believe the beams it stores will survive.
  RetType r = _saveToBeamTableFile();
  if (!r.ok()) return r;
  return RetType::withData(BeamTable);
}

RetType BeamPatternTableManager::writeTable(const Value& table) {
  // The three checks ensure the table is only ever written to a file chosen by a local _load and
  // only after that load completed.
  if (web_mode_) throw RuntimeError("no local beam table file in web mode; a callback is needed");
  if (path_.empty()) throw RuntimeError("no beam table file: no table was loaded");
  if (table.isNone()) throw RuntimeError("no beam table to save: the last load did not complete");
  // dump throws on text that is not UTF-8, before anything is written.
  std::string text = toJson(table).dump(2, ' ', false);
  // The whole table is replaced through fsutil::atomicWrite.
  fsutil::atomicWrite(path_, text);
  return RetType();
}

RetType BeamPatternTableManager::_saveToBeamTableFile(const Callable& callback, std::optional<Value> new_table) {
  // With a callback, saving is handed to it, along with the new table when one is given.
  if (callback) {
    Dict kw{{"func_name", "saveToBeamTableFile"}};
    if (new_table) kw.set("new_table", *new_table);
    return callWebCallback(callback, Args(List{}, std::move(kw)), PlainAnswer::Refused);
  }
  return guarded(logger_, RetCode::ERROR_BF_BEAM_FILE, "BeamFile saving exception", [&] {
    logger_.debug("Saving beam file to " + path_);
    // A `new_table` is written to the file without being adopted as BeamTable.
    return writeTable(new_table ? *new_table : BeamTable);
  });
}

RetType BeamPatternTableManager::getBeamIdStorage() const { return RetType::withData(num_beam_); }

RetType BeamPatternTableManager::getBeamPattern(RFMode mode, std::int64_t beamId) {
  if (BeamTable.isNone()) {
    logger_.error("BeamTable is not ready");
    return RetType(RetCode::ERROR_BF_BEAM, "BeamTable is not ready");
  }
  // The mode section is looked up after the readiness check; the id range 1 to num_beam_ is
  // checked next.
  const Dict& section = BeamTable.asDict().at(Value(modeName(mode))).asDict();
  if (beamId < 1 || beamId > num_beam_) {
    std::string msg = "Invaid beam id: " + std::to_string(beamId);
    logger_.error(msg);
    return RetType(RetCode::ERROR_BF_BEAM, msg);
  }
  // An id with no stored entry gets a fresh CHANNEL default, which is returned but not stored.
  if (const Value* entry = section.find(Value(std::to_string(beamId)))) return RetType::withData(*entry);
  Dict def;
  generateDefaultBeam(def, BeamType::CHANNEL, mode);
  return RetType::withData(std::move(def));
}

RetType BeamPatternTableManager::validateChannelConfig(const Dict& config, RFMode mode) {
  // The check function is required here, and config must hold a channel config with every group
  // present.
  if (!func_ic_gain_checking_) throw RuntimeError("no chip gain check function");
  const Dict& cc = config.at(Value(kChCfg)).asDict();
  // One group per chip over the whole device, each checked against its own chip.
  for (int i = 0; i < numGroups(); ++i) {
    const std::string gk = groupKey(i + 1);
    const Dict& brd = cc.at(Value(gk)).asDict();
    const Value& com = brd.at(Value("common_db"));
    List gains;
    // The gains of channels 1 to num_channel_per_ic_ are gathered in order, then passed with the
    // mode, the 0-based chip index and the group's common gain.
    for (int c = 1; c <= num_channel_per_ic_; ++c) gains.push_back(brd.at(Value(channelKey(c))).asDict().at(Value("db")));
    const std::string gainText = Value(gains).repr();
    logger_.debug("Checking " + gk + " gain list: " + gainText + " with common gain: " + com.str());
    RetType r = func_ic_gain_checking_(mode, i, gains, com);
    if (!r.ok()) {
      std::string msg = "Checking " + gk + " gain list failed";
      logger_.error(msg);
      return RetType(RetCode::ERROR_BF_BEAM, msg);
    }
    logger_.debug("Checked  " + gk + " gain list: " + gainText);
  }
  return RetType();
}

RetType BeamPatternTableManager::setBeamPattern(RFMode mode, std::int64_t beamId, const Value& beamType,
                                                std::optional<Dict> config, std::optional<std::string> description,
                                                bool save) {
  const std::string id = std::to_string(beamId);
  RetType set = guarded(logger_, RetCode::ERROR_BF_BEAM, "SetBeamPattern exception", [&]() -> RetType {
    // The current entry, stored or default, is the base that the request is applied to.
    RetType r = getBeamPattern(mode, beamId);
    if (!r.ok()) return r;
    Dict beam = r.RetData.asDict();
    const BeamType bt = beamType.asEnumOf<BeamType>();
    if (description) beam.set(kDesc, *description);
    beam.set(kType, value(bt));
    std::optional<Dict> entry;
    if (bt == BeamType::BEAM) {
      // When an entry changes from a channel config to a beam, it is rebuilt from a fresh BEAM
      // default, keeping a given description.
      if (beam.contains(Value(kChCfg))) {
        Dict fresh;
        generateDefaultBeam(fresh, bt, mode);
        if (description) fresh.set(kDesc, *description);
        beam = std::move(fresh);
      }
      // Without a config, the stored beam config is checked again.
      const Dict& src = config ? *config : beam.at(Value(kBeamCfg)).asDict();
      Value gain = src.at(Value("db")), theta = src.at(Value("theta")), phi = src.at(Value("phi"));
      if (!func_beam_checking_) throw RuntimeError("no beam check function");
      // The check may adjust the values; its three returned values are stored as db, theta and phi
      // in that order.
      r = func_beam_checking_(mode, gain, theta, phi, Value());
      if (!r.ok()) return r;
      const List& accepted = r.RetData.items();
      if (accepted.size() != 3)
        throw ValueError("beam check returned " + std::to_string(accepted.size()) + " values, not 3");
      Dict& bc = beam.at(Value(kBeamCfg)).asDict();
      bc.set("db", accepted[0]);
      bc.set("theta", accepted[1]);
      bc.set("phi", accepted[2]);
      entry = std::move(beam);
    } else if (beam.contains(Value(kBeamCfg)) && !config) {
      logger_.debug("Skip check beam:" + id + " due to original type is beam_config");
    } else {
      if (!config) {
        logger_.debug("Skip assign channel config, just checking original gains");
      } else {
        // Only the keys given in each group are overwritten; all other keys keep their stored
        // values.
        for (const auto& [gk, gv] : *config) {
          Dict& group = beam.at(Value(kChCfg)).asDict().at(gk).asDict();
          for (const auto& [k, v] : gv.asDict()) group.set(k, v);
        }
      }
      RetType check;
      try {
        // An exception inside the check is turned into a refusal, and the stored beam is left
        // unchanged.
        check = validateChannelConfig(beam, mode);
      } catch (const std::exception& e) {
        // A beam the check cannot even read is refused; the stored one stays.
        logger_.exception("Invalid channel config", e);
        return RetType(RetCode::ERROR_BF_BEAM, "BeamID_" + id + ": Invalid channel config: " + describeException(e));
      }
      if (!check.ok()) {
        std::string msg = "BeamID_" + id + ": Checking channel config failed: " + check.msg();
        logger_.error(msg);
        return RetType(RetCode::ERROR_BF_BEAM, msg);
      }
      entry = std::move(beam);
    }
    logger_.info("Set/update beam:" + id + " pattern -> " + (entry ? Value(*entry).repr() : std::string("None")));
    Dict& section = BeamTable.asDict().at(Value(modeName(mode))).asDict();
    if (!entry) {
      // Removing an id that is not stored raises KeyError, which guarded reports as an error.
      if (!section.erase(Value(id))) throw KeyError(id);
    } else {
      section.set(id, std::move(*entry));
    }
    return RetType();
  });
  if (!set.ok()) return set;
  // The save is optional so that batch callers can store many beams and write the table once.
  if (save) {
    RetType r = _saveToBeamTableFile();
    if (!r.ok()) return r;
  }
  return RetType();
}

RetType BeamPatternTableManager::_getBatchBeamPattern(std::int64_t mode_filter, const Callable& callback) {
  // The integer is converted to the filter's flag enum.
  return _getBatchBeamPattern(enumFromInt<BTModeFilter>(mode_filter), callback);
}

RetType BeamPatternTableManager::_getBatchBeamPattern(BTModeFilter mode_filter, const Callable& callback) {
  logger_.info("getBatchBeamPattern with filter: " + flagText(mode_filter));
  // With a callback, the table is reloaded through it and its data replaces BeamTable.
  if (callback) {
    logger_.info("calling _load()");
    RetType r = _load(freq_, kelvo_, callback);
    if (!r.ok()) return r;
    BeamTable = r.RetData;
  } else if (BeamTable.isNone()) {
    logger_.error("BeamTable is not ready");
    return RetType(RetCode::ERROR_BF_BEAM, "BeamTable is not ready");
  }
  Dict batch;
  // Each flag in the filter adds its mode's section to the result.
  for (auto [flag, m] : {std::pair{BTModeFilter::TX, RFMode::TX}, std::pair{BTModeFilter::RX, RFMode::RX}})
    if (contains(mode_filter, flag)) batch.set(modeName(m), BeamTable.asDict().at(Value(modeName(m))));
  return RetType::withData(std::move(batch));
}

RetType BeamPatternTableManager::_setBatchBeamPattern(const Value& batch_config, std::int64_t option,
                                                      const Callable& callback) {
  if (!batch_config.isDict()) throw TypeError(std::string("batch_config must be a map, got ") + batch_config.kindName());
  return _setBatchBeamPattern(batch_config, enumFromInt<BTSetOption>(option), callback);
}

RetType BeamPatternTableManager::_setBatchBeamPattern(const Value& batch_config, BTSetOption option,
                                                      const Callable& callback) {
  if (!batch_config.isDict()) throw TypeError(std::string("batch_config must be a map, got ") + batch_config.kindName());
  logger_.info("setBatchBeamPattern with option: " + flagText(option));
  const Dict& batch = batch_config.asDict();
  // Only text keys that name an RF mode take part; any other key is ignored.
  auto batchModes = [&batch] {
    std::vector<std::pair<RFMode, const Dict*>> out;
    for (const auto& [k, v] : batch)
      if (k.isText())
        if (auto m = enumFromName<RFMode>(k.asText())) out.emplace_back(*m, &v.asDict());
    return out;
  };
  // SAVE takes precedence: when it is set, VALIDATE and GET are not applied.
  if (contains(option, BTSetOption::SAVE)) {
    // REPLACE_ALL installs both maps as given, with no beam checks.
    if (contains(option, BTSetOption::REPLACE_ALL)) {
      // Both maps are checked for presence first, so a refused batch changes nothing.
      for (RFMode m : kModes)
        if (!batch.contains(Value(modeName(m)))) throw KeyError("batch has no beam map for " + modeName(m));
      if (BeamTable.isNone()) throw RuntimeError("BeamTable is not ready");
      for (RFMode m : kModes) BeamTable.asDict().set(modeName(m), batch.at(Value(modeName(m))));
    } else {
      // All or nothing: a refused beam, or a malformed one, restores the table.
      Value before = BeamTable;
      try {
        for (const auto& [m, beams] : batchModes()) {
          for (const auto& [idText, entry] : *beams) {
            const Dict& e = entry.asDict();
            const Value& bt = e.at(Value(kType));
            Dict cfg = e.at(Value(isBeamType(bt) ? kBeamCfg : kChCfg)).asDict();
            std::string desc = e.at(Value(kDesc)).asText();
            // A decimal integer, blanks around it allowed (" 1" is beam 1).
            auto id = num::parseInt(idText.asText());
            if (!id) throw ValueError("beam id '" + idText.asText() + "' is not a decimal integer");
            // Each beam is stored without saving; one save follows after all beams are stored.
            RetType r = setBeamPattern(m, *id, bt, std::move(cfg), std::move(desc), false);
            if (!r.ok()) {
              BeamTable = std::move(before);
              return r;
            }
          }
        }
      } catch (...) {
        BeamTable = std::move(before);
        throw;
      }
    }
    // The full table is saved, through the callback when one is given.
    RetType r = _saveToBeamTableFile(callback, BeamTable);
    if (!r.ok()) return r;
    return RetType::withData(BeamTable);
  }
  // VALIDATE checks each beam without storing it, stopping at the first failure.
  if (contains(option, BTSetOption::VALIDATE)) {
    for (const auto& [m, beams] : batchModes()) {
      for (const auto& [idText, entry] : *beams) {
        const Dict& e = entry.asDict();
        if (isBeamType(e.at(Value(kType)))) {
          const Dict& bc = e.at(Value(kBeamCfg)).asDict();
          if (!func_beam_checking_) throw RuntimeError("no beam check function");
          RetType r = func_beam_checking_(m, bc.at(Value("db")), bc.at(Value("theta")), bc.at(Value("phi")), Value());
          if (!r.ok()) return r;
        } else {
          RetType r = validateChannelConfig(e, m);
          if (!r.ok()) return r;
        }
      }
    }
  }
  RetType r;
  // GET returns the batch itself as the result data.
  if (contains(option, BTSetOption::GET)) r.RetData = batch_config;
  return r;
}

}  // namespace plvcore::vaqdev
