#include "store/schema.h"

namespace kelm::store {

Result<void> migrate_schema(Connection& connection) { return connection.exec("PRAGMA user_version = 28"); }

}  // namespace kelm::store
