// How a caller hands in the client of one remote table: a maker called with
// the table's name. Apart from the client's own header, so that what a
// device gets at run time can carry a maker without the HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace plvcore::db {

class IDBQueryer;

using DBQueryerMaker = std::function<std::unique_ptr<IDBQueryer>(const std::string& table_name)>;

}  // namespace plvcore::db
