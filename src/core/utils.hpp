// Process-wide utilities: the working directories recorded for the table
// managers, and the operation label that prefixes log lines.
#pragma once

#include <string>

namespace plvcore {

class Utils {
 public:
  // Records the working directories; throws ValueError for an empty path.
  static void _initRoot(const std::string& root, const std::string& files_dir, const std::string& log_dir);
  static std::string _get_files_dir();
  static std::string _get_root_dir();
  static std::string _get_log_dir();

  // When set, operations record their label for log-line prefixes.
  static bool fromLib();
  static void setFromLib(bool on);
  static void _setFuncName(const std::string& label);
  // The label last recorded; empty text when none was recorded.
  static std::string _getFuncName();
};

}  // namespace plvcore
