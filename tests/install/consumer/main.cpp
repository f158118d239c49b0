/*
 * Starts a service, calls getScanInfo with no arguments, prints its state, and exits 0 only if it
 * runs and the call succeeded.
 */
#include <iostream>

#include "plvcore/service.hpp"

int main(int argc, char** argv) {
  // The first command-line argument, if any, replaces "consumer_root".
  plvcore::PLVCoreService service({}, std::nullopt, argc > 1 ? argv[1] : "consumer_root");
  auto r = service.call("getScanInfo", plvcore::Args{});
  std::cout << "consumer: running=" << service.running() << " version=" << service.version()
            << " scan=" << r.repr() << std::endl;
  return service.running() && r.asRecord().ok() ? 0 : 1;
}
