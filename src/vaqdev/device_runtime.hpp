// What a device needs at run time to reach its hardware and to wait: handed
// to it by the service that makes it, never taken from process-wide slots, so
// a device behaves the same whatever else the process did.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm/dev_connection.hpp"
#include "core/clock.hpp"
#include "db/db_queryer_maker.hpp"

namespace plvcore::vaqdev {

struct DeviceRuntime {
  // Opens the device's own link in local mode; empty: the device cannot
  // work without a web callback.
  ConnectionMaker makeConnection;
  // Makes the client of one remote table (web-mode calibration tables).
  // Empty: the table managers load the table database client themselves.
  db::DBQueryerMaker makeDBQueryer;
  // Never null once the service has made it.
  std::shared_ptr<Clock> clock = realClock();
};

}  // namespace plvcore::vaqdev
