/*
 * Reads the delta frequency for one serial number from "<sn>.csv" in the files directory. The
 * first row whose first field is neither the serial number nor a "#" comment gives the integer.
 * The constructor only checks the serial number. parse() fills delta_freq_, which stays 0 until
 * such a row is found, and getUDDeltaFreq() hands that value back.
 */
#include "vaqdev/tables/ud_delta_freq.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "core/csv.hpp"
#include "core/fs_util.hpp"
#include "core/numbers.hpp"
#include "core/utils.hpp"

namespace plvcore::vaqdev {

UDDeltaFreqTableManager::UDDeltaFreqTableManager(std::string sn)
    : logger_(getLogger("UDDeltaTbl")), sn_(std::move(sn)), defaultDir_(Utils::_get_files_dir()) {
  fsutil::requirePlainFileNamePart(sn_, "serial number");
}

RetType UDDeltaFreqTableManager::parse() {
  std::string path = defaultDir_ + "/" + sn_ + ".csv";
  struct stat st {};
  // A missing path, and one that is a directory or another non-regular file, both end here as a
  // warning rather than an error.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    RetType r(RetCode::WARNING, "Delta csv not exist, skip it");
    logger_.warning(r.msg());
    return r;
  }
  logger_.info("Delta csv path: " + path);
  RetType ret;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError(errno, "cannot read '" + path + "'");
    // Rows are read one at a time and reading stops at the delta row, so
    // whatever follows it (however malformed) is never parsed.
    csv::RowReader rows(in, path);
    bool found = false;
    while (rows.next()) {
      const auto row = rows.fields();
      if (row.empty()) continue;
      const std::string_view first = row.front();
      if (first == sn_ || num::startsWith(first, "#")) continue;
      // A first field that is not an integer throws before the assignment, so delta_freq_ keeps
      // its old value and the catch below returns ERROR.
      delta_freq_ = num::intFromText(first);
      logger_.info("Update delta freq to " + std::to_string(delta_freq_));
      found = true;
      break;
    }
    if (!found) {
      ret = RetType(RetCode::WARNING, "No delta freq info, skip it");
      logger_.warning(ret.msg());
    }
  } catch (const std::exception& e) {
    ret = RetType(RetCode::ERROR, "Exception while delta csv parsing");
    logger_.exception(ret.msg(), e);
  }
  return ret;
}

}  // namespace plvcore::vaqdev
