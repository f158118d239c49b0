// Creates a service in a working directory, shows its version and
// directories, scans and calls a device operation by serial number.
//
//   quickstart [working_root] [--lan]
//
// By default it scans the serial ports and the USB-to-SPI bridge, which
// sends nothing over the network; --lan adds the UDP broadcast discovery on
// every IPv4 interface that is up, for use on a bench network. The bridge's
// vendor library is not part of PLVCore: when it is not installed, USB is
// left out of the scan and one line says so.
#include <iostream>
#include <string>

#include "plvcore/service.hpp"

int main(int argc, char** argv) {
  using namespace plvcore;
  std::string root = "quickstart_work";
  bool lan = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--lan")
      lan = true;
    else
      root = a;
  }
  PLVCoreService service({}, std::nullopt, root);
  if (!service.running()) {
    std::cout << "service did not start\n";
    return 1;
  }
  std::cout << "PLVCore version: " << service.version() << "\n";
  std::cout << "Directories: " << service.getRootDirectory().RetData.repr() << "\n";
  DevInterface wanted = DevInterface::COMPORT | DevInterface::USB;
  if (lan) wanted = wanted | DevInterface::LAN;
  const DevInterface which = PLVCoreService::scannableInterfaces(wanted);
  if (!contains(which, DevInterface::USB))
    std::cout << "Info: USB left out of the scan: the USB-to-SPI bridge's vendor library (LibFT4222) was not "
                 "found; install it or set PLVCORE_FT4222_LIB to its file to scan USB.\n";
  std::cout << "Scanning " << name(which) << " ...\n";
  RetType scan;
  try {
    scan = service.scanDevices(which);
  } catch (const std::exception& e) {
    std::cout << "Scan failed: " << describeException(e) << "\n";
    return 1;
  }
  // A scan that finds nothing reports ERROR_SCAN; its message says more than
  // "nothing found" only when an interface failed on the way.
  const bool nothingFound = scan.RetData.asList().empty();
  if (!nothingFound || scan.msg() != "Can not found any device")
    std::cout << "Scan result: " << scan.str() << ", records " << scan.RetData.repr() << "\n";
  const auto table = service.getScanInfo().RetData.asDict();
  if (table.empty()) {
    const RetType ver = service.call("queryPLVCoreVer", Args{}).asRecord();
    std::cout << "No device found. Calls by name work without one: queryPLVCoreVer -> " << ver.str() << ", data "
              << ver.RetData.repr() << "\n";
    return 0;
  }
  for (const auto& [sn, entry] : table) {
    std::cout << "Found " << sn.str() << " " << entry.repr() << "\n";
    std::cout << "  initDev -> " << service.initDev(sn.asText()).str() << "\n";
    std::cout << "  queryFWVer -> " << service.call("queryFWVer", Args{sn}).repr() << "\n";
  }
  return 0;
}
