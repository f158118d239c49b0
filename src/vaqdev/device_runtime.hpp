// What a device needs at run time to reach its hardware and to wait: handed
// to it by the service that makes it, never taken from process-wide slots, so
// a device behaves the same whatever else the process did.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comm/dev_connection.hpp"
#include "core/clock.hpp"

namespace plvcore::db {
class IDBQueryer;
}

namespace plvcore::vaqdev {

// Makes the client of one remote table (web-mode calibration tables).
using DBQueryerMaker = std::function<std::unique_ptr<db::IDBQueryer>(const std::string& table_name)>;

struct DeviceRuntime {
  // Opens the device's own link in local mode; empty: the device cannot
  // work without a web callback.
  ConnectionMaker makeConnection;
  // Empty: the table managers load the table database client themselves.
  DBQueryerMaker makeDBQueryer;
  // Never null once the service has made it.
  std::shared_ptr<Clock> clock = realClock();
};

}  // namespace plvcore::vaqdev
