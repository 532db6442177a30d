#pragma once
// The gensync pass: registers this computer, pushes the mail index's conversation summaries and
// the ledger's obligations (each with its standing) after their push cursors, and pulls what the
// founder's other computers pushed into sync_items. Everything that carries over between runs
// lives in the gensync.* settings and sync_items; cursors only move forward, a batch is saved as
// handled once its answer came, and the scheduler runs the pass once at a time.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/auth_state.h"
#include "cloud/cloud_error.h"
#include "core/time.h"
#include "devices/sync_records.h"
#include "devices/sync_status.h"
#include "store/passes.h"

namespace kelm::store {
class Index;
class Store;
}  // namespace kelm::store

namespace kelm::devices {

inline constexpr std::size_t kMostPerRun = 500;  // summaries, and obligations, per run
inline constexpr std::size_t kPullLimit = 200;
inline constexpr std::size_t kMostPullPages = 10;

// One POST of one batch to "/v1/sync/push"; a 400 is Refused, a 409 Stale (this computer no
// longer holds the day's brief lock), a 410 Other (the device was removed). Also the brief's push.
boost::asio::awaitable<cloud::CloudResult<PushAnswer>> gensync_exchange(cloud::AuthState& auth,
                                                                       std::string device_id,
                                                                       std::vector<PushItem> items);

// The error of a push answered with another status than 200.
cloud::CloudError sync_reply_error(int status, std::string_view body);

// (instant, id); both empty at the start. Ordered by instant, then id, bytewise.
using PushCursor = std::pair<std::string, std::string>;
PushCursor load_push_cursor(store::Store& store, std::string_view key);
void save_push_cursor(store::Store& store, std::string_view key, std::string_view instant,
                      std::string_view id);
// The obligation cursor of this namespace; another namespace's cursor starts over.
PushCursor obligation_push_cursor(store::Store& store, std::string_view name_space);

// The obligation items after the cursor, ascending by (updated_at, id).
std::vector<PushItem> obligation_push_items(const std::vector<ledger::Obligation>& obligations,
                                            const PushCursor& cursor, bool send_evidence);

// Sends the entries in batches, counting into the run; a batch refused with 400 is counted and
// passed, any other failure stops with this batch's cursor unsaved.
boost::asio::awaitable<cloud::CloudResult<void>> push_batches(store::Store& store,
                                                             cloud::AuthState& auth,
                                                             std::string cursor_key,
                                                             std::string device_id,
                                                             std::vector<PushEntry> entries,
                                                             SyncRun& run);

// Up to 10 pages after gensync.pull.since; this computer's own items are skipped.
boost::asio::awaitable<cloud::CloudResult<void>> pull_sync_items(store::Store& store,
                                                                cloud::AuthState& auth,
                                                                std::string own_device_id,
                                                                SyncRun& run);

// "N sent, M received" (", K refused by Kelm"), or the trouble.
std::string sync_outcome(const SyncRun& run);

// The pass body.
boost::asio::awaitable<store::PassOutcome> run_gensync(std::shared_ptr<store::Index> index,
                                                       cloud::AuthState& auth,
                                                       const Clock& clock = process_clock());

}  // namespace kelm::devices
