// Calibration table manager of one beamformer device: finds the device's
// calibration files, parses the table of the operating frequency (or uses
// the built-in dual-polarisation record, or the remote table database in
// web mode) and answers the look-ups of gain and phase conversion.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/logging.hpp"
#include "plvcore/enums.hpp"
#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"
#include "vaqdev/tables/cali_table.hpp"
#include "vaqdev/tables/table_db.hpp"

namespace plvcore::vaqdev {

// The device's RF layout: boards, chips per board, channels per chip.
using RFLayoutFn = std::function<std::tuple<int, int, int>()>;

class CalibrationTableManager {
 public:
  // Modes: dual-polarisation (support_polar), web (a web client id), local
  // (files "<sn>_<freq>GHz.csv" in the working files directory). A serial
  // number that is used in file names must be a plain file-name part
  // (ValueError otherwise).
  // `dbMaker` makes the table database client in web mode (empty: the
  // client library is loaded).
  CalibrationTableManager(std::string sn, Value freq, const RFLayoutFn& rf_layout, bool support_polar = false,
                          std::optional<std::string> web_client_id = std::nullopt, bool fetchCsvFromFile = true,
                          db::DBQueryerMaker dbMaker = {});

  // Rebuilds the frequency list from this device's files with `extension`
  // and returns the path (text) of the file of the current frequency, or
  // false. A manager that has no files directory (dual-polarisation, web,
  // stream-fed) searches nothing and keeps its list.
  Value _searchCaliFile(const std::string& extension = ".csv");
  RetType checkCaliTableLocation();
  RetType getFrequencyList(bool force_refresh = false);
  RetType queryCaliTableVer();

  // Loads the table of `freq` (or reads `fileObject` when given). A parse
  // that fails leaves frequency, table and caches as they were.
  RetType parse(const Value& freq, std::istream* fileObject = nullptr, bool exportToJson = false);
  RetType parseRawJson();

  // Look-ups.
  RetType getDR(const Value& rf_mode = Value());
  RetType getCOMDR();
  RetType getELEDR();
  Value _getBoardCOMDR(const Value& mode, std::int64_t board_idx);
  Value _getBoardELEDR(const Value& mode, std::int64_t board_idx);
  // Channel offsets [board position][channel] of `chip` on `boards`; the
  // failure's record (as a value) when the table database fails.
  Value _getBoardsOffset(const std::vector<std::int64_t>& boards, const std::string& rf_mode_str = "TX",
                         std::int64_t chip = 1);
  Value _getTC();

  // COM keys whose gain range covers [min, max].
  std::vector<std::string> _searchComStepDR(std::int64_t board, const std::string& rf_mode_str, double min,
                                            double max, const Value& polar = Value());
  // Correction records per table board: [{COM key: [record per channel]}].
  // A record missing from the table raises VAQTableDBError with
  // ERROR_BF_CALI_INCOMPLTE naming the key; a table database failure raises
  // its own VAQTableDBError.
  List _getComData(const std::string& rf_mode_str, std::int64_t board, std::int64_t chip, const List& channel,
                   const List& gain, const List& phase, const List& com_list);

  // The pick rule: COM keys (in map order) whose pair (upper, lower) spans
  // [min, max], bounds included.
  static std::vector<std::string> appendComDictToList(const Dict& comDict, double min, double max);
  // "channel_gain*10_phase" as the table keys correction records.
  static std::string dataKey(const Value& channel, const Value& gain, const Value& phase);

  // State.
  const std::string& sn() const { return sn_; }
  const Value& freq() const { return freq_; }
  const List& freqList() const { return freq_list_; }
  const std::string& path_cali() const { return path_cali_; }
  bool webMode() const { return web_mode_; }
  std::tuple<int, int, int> layout() const { return {num_board_, num_ic_per_board_, num_channel_per_ic_}; }
  // The parsed table (local mode) and the built-in record (dual mode).
  const CaliTableData& localTable() const { return table_; }
  const Value& polarRecord() const;
  VAQTableDB* tableDB() { return db_.get(); }

  static constexpr std::size_t kComDataCacheLimit = 4096;
  static constexpr const char* kCaliTableVerLimit = "2.0.0";

 private:
  RetType basicCheck(const CaliTableData& table, double freq) const;
  // Reads the rows of `in` into `out`; the result record of the parse.
  RetType parseRows(std::istream& in, const std::string& source, double checkFreq, CaliTableData& out) const;
  void resetCaches();
  const List& getXXXDR(const std::string& key);
  double freqNumber() const;
  std::string jsonTwinPath(const std::string& csvPath) const;

  Logger logger_;
  std::string sn_;
  Value freq_;
  List freq_list_;
  bool support_polar_ = false;
  int num_board_ = 0, num_ic_per_board_ = 0, num_channel_per_ic_ = 0;
  bool web_mode_ = false;
  bool fetch_files_ = false;
  CaliTableData table_;
  std::unique_ptr<VAQTableDB> db_;
  std::string defaultDir_;
  std::string path_cali_;

  // Caches, dropped whenever the table changes.
  std::optional<std::map<std::string, List>> allXXXDR_;
  std::map<std::pair<std::vector<std::int64_t>, std::int64_t>, std::map<std::string, List>> allOffset_;
  // Web-mode correction data, least recently used first out.
  std::list<std::pair<std::string, Value>> comDataLru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Value>>::iterator> comDataIndex_;
};

}  // namespace plvcore::vaqdev
