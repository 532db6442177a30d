#pragma once
// The database schema and its migrations: creation batches that run at every open, a ladder of
// steps guarded by PRAGMA user_version, and repairs that inspect the schema.

#include "core/result.h"
#include "store/sqlite.h"

namespace kelm::store {

// Brings the connection's file to kSchemaVersion. Fails with SQLite's error text.
Result<void> migrate_schema(Connection& connection);

}  // namespace kelm::store
