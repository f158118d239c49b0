// Antenna kits of one beamformer device: element spacing, steering limits and
// per-channel phase offsets, one CSV file "KELVO_<name>.csv" per kit in the
// working files directory (local mode) or handed over by the application's
// callbacks (web mode).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/logging.hpp"
#include "plvcore/ret_type.hpp"
#include "plvcore/value.hpp"
#include "vaqdev/tables/table_enums.hpp"

namespace plvcore::vaqdev {

// One reading of the local clock: broken-down local time, microseconds of
// the second and the local offset from UTC in seconds.
struct KelvoClockReading {
  std::tm local{};
  int microseconds = 0;
  long utcOffsetSeconds = 0;
};
using KelvoClock = std::function<KelvoClockReading()>;

class KelvoTableManager {
 public:
  KelvoTableManager(std::int64_t devtype, int total_ch, std::string path = "files/", int num_polar = 1,
                    std::vector<std::int64_t> support_dev = {}, std::optional<std::string> web_client_id = std::nullopt);

  // Sorted paths of the kit files of the working files directory.
  std::vector<std::string> _getKelvoTablePath() const;
  // Loads every kit file into the kit table.
  RetType parse();

  RetType _selectKelvo(const std::string& kitName);
  // callback(devtype, total_ch, support_dev) -> result record whose data is a whole kit table.
  RetType getKelvoList(bool force_refresh = false, const Callable& callback = {});
  RetType getKelvoInfo(std::optional<std::string> kitName = std::nullopt, bool local = false);

  // spacing/steering: lists of numbers; offsets: a list of numbers or a map
  // polarisation name -> list of numbers; custom: 1 custom, 0 official.
  RetType setKelvoInfo(const std::string& kitName, const List& spacing, const List& steeringH, const List& steeringV,
                       const Value& offsetTx, const Value& offsetRx, std::int64_t custom = 1,
                       const Callable& callback = {}, const Value& dev_type = Value(),
                       std::optional<std::string> newKitName = std::nullopt);
  RetType deleteKelvoInfo(const std::string& kitName, const Callable& callback = {}, bool check = true);
  RetType saveKelvoFile(std::optional<std::string> kitName = std::nullopt, const Callable& callback = {},
                        bool check = true, std::optional<Dict> context = std::nullopt);

  // kitName + "_" + the time suffix of now (local time, hundredths, UTC offset).
  std::string computeKelvoFullName(const std::string& kitName) const;
  // Whether `time_str` is a time suffix without its leading "_".
  static bool checkKelvoTimeFormat(const std::string& time_str);
  // Whether the count of values of an editable field matches the device.
  bool checkKelvoField(const std::string& field_name, const Value& field) const;

  // Replaces the clock of the time suffix (tests fix it); an empty clock restores the system clock.
  void setClock(KelvoClock clock);
  static KelvoClockReading systemClock();

  const Dict& KelvoTable() const { return KelvoTable_; }
  const std::string& _kelvo_name() const { return kelvo_name_; }
  int _num_polarization() const { return num_polarization_; }

 private:
  RetType renameKelvo(const std::string& oldName, const std::string& newName, const Callable& callback = {});
  // Checks the name and returns the kit file path inside the files directory.
  std::string kitFilePath(const std::string& kitName) const;
  void writeKit(const std::string& path, const std::string& kitName, const Dict& record) const;
  // Reads one kit file; nullopt when it is refused (already logged).
  std::optional<std::pair<std::string, Dict>> readKitFile(const std::string& path) const;
  bool hasTimeSuffix(const std::string& name) const;
  std::vector<std::string> names() const;

  Logger logger_;
  std::int64_t devtype_;
  int num_polarization_;
  std::vector<std::int64_t> supportDevs_;
  int totol_ch_;
  std::string kelvo_name_;
  bool web_mode_;
  Dict KelvoTable_;
  std::optional<std::string> defaultDir_;
  Dict fieldlimit_;
  KelvoClock clock_;
};

}  // namespace plvcore::vaqdev
