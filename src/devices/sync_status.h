#pragma once
// The record of the last gensync run (setting gensync.last) and what the page's devices view
// shows of it, beside the counts of the items pulled from the founder's other computers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "core/result.h"
#include "index/records.h"

namespace kelm::store {
class Index;
class Store;
}  // namespace kelm::store

namespace kelm::devices {

struct SyncRun {
  std::string at;  // the run's start, "+00:00" with the fraction the clock gives
  std::optional<std::string> device_name;  // none when the registration failed
  std::uint64_t pushed = 0;
  std::uint64_t stale = 0;
  std::uint64_t pulled = 0;
  std::uint64_t refused = 0;
  bool more = false;
  std::optional<std::string> trouble;  // "Could not sync: …" after a failure
};
// Every key in the record's order, camelCase, a missing text as null; read under the same keys.
const JsonFields<SyncRun>& json_fields(const SyncRun*);
nlohmann::ordered_json write_sync_run(const SyncRun& run);
// None for a text that is not a whole record.
std::optional<SyncRun> read_sync_run(std::string_view text);

// Writes gensync.last; a failed write is dropped and the earlier value stays.
void save_sync_run(store::Store& store, const SyncRun& run);

struct SyncStatus {
  std::optional<SyncRun> last;
  std::vector<index::ReceivedCount> received;
};
// {last, received}: the last run or null, and each kind's {kind, count, newestAt}.
const JsonOut<SyncStatus>& json_out(const SyncStatus*);

// The last run (none when absent or unreadable) and the live pulled items per kind. Fails with
// the store's open error or its failure to count.
Result<SyncStatus> gensync_status(const store::Index& index);

}  // namespace kelm::devices
