#include "vaqdev/tables/ud_delta_freq.hpp"

#include <sys/stat.h>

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
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    RetType r(RetCode::WARNING, "Delta csv not exist, skip it");
    logger_.warning(r.msg());
    return r;
  }
  logger_.info("Delta csv path: " + path);
  RetType ret;
  try {
    bool found = false;
    for (const auto& row : csv::readFile(path)) {
      if (row.empty()) continue;
      const std::string& first = row.front();
      if (first == sn_ || num::startsWith(first, "#")) continue;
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
