// Creates a service in a working directory, shows its version and
// directories, scans the LAN and calls a device operation by serial number.
#include <iostream>

#include "plvcore/service.hpp"

int main(int argc, char** argv) {
  using namespace plvcore;
  std::string root = argc > 1 ? argv[1] : "quickstart_work";
  PLVCoreService service({}, std::nullopt, root);
  if (!service.running()) {
    std::cout << "service did not start\n";
    return 1;
  }
  std::cout << "PLVCore version: " << service.version() << "\n";
  std::cout << "Directories: " << service.getRootDirectory().RetData.repr() << "\n";
  RetType scan;
  try {
    scan = service.scanDevices(DevInterface::LAN);
  } catch (const std::exception& e) {
    std::cout << "Scan failed: " << describeException(e) << "\n";
    return 0;
  }
  std::cout << "Scan: " << scan.str() << " records " << scan.RetData.repr() << "\n";
  auto info = service.getScanInfo();
  const auto& table = info.RetData.asDict();
  if (table.empty()) {
    std::cout << "No device found; a call by serial number reports that:\n";
    Value r = service.call("queryFWVer", Args{Value("NO-SUCH-SN")});
    std::cout << "  queryFWVer('NO-SUCH-SN') -> " << r.repr() << "\n";
    return 0;
  }
  for (const auto& [sn, entry] : table) {
    std::cout << "Found " << sn.str() << " at " << entry.repr() << "\n";
    std::cout << "  initDev -> " << service.initDev(sn.asText()).str() << "\n";
    std::cout << "  queryFWVer -> " << service.call("queryFWVer", Args{sn}).repr() << "\n";
  }
  return 0;
}
