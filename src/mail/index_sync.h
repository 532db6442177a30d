#pragma once
// The cloud mailbox read on request (index_sync) and once at start (the catch-up), both under
// the index's one-sync-at-a-time flag, which each takes with one exchange and clears on every way
// out, also when its task is dropped. Neither runs in local-only mode.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cloud/auth_state.h"
#include "command/call.h"
#include "core/json_reader.h"
#include "core/result.h"
#include "ingest/ingest_progress.h"
#include "mail/cloud_pass.h"

namespace kelm::store {
class Index;
}

namespace kelm::mail {

inline constexpr std::string_view kIndexSyncedEvent = "kelm://index-synced";
inline constexpr std::string_view kLocalOnlyMailbox =
    "local-only mode: Kelm's mailbox is not read. Connect a mailbox directly to fill the index.";
inline constexpr std::string_view kNoSessionHere =
    "no Kelm session on this machine \u2014 sign in to read your mail";
inline constexpr std::string_view kKeyringLocked =
    "the system keyring was locked, so Kelm could not reach its credential. Unlock it and press "
    "Catch up.";
inline constexpr std::string_view kSyncWasRunning = "a sync was already running";
inline constexpr std::string_view kSyncIsRunning = "a sync is already running";

// The payload of kelm://index-synced: ok with the messages newly stored, or the pass's sentence.
struct IndexSynced {
  bool ok = false;
  std::optional<std::uint64_t> inserted;  // only when ok
  std::optional<std::string> error;       // only when not ok
};
const JsonOut<IndexSynced>& json_out(const IndexSynced*);

// What the pass needs besides the session and the store: the agents' steps, and the trace export
// it runs after its own work (the telemetry code lives above this library; empty: no export).
struct CloudRunHooks {
  CloudPassHooks pass;
  ExportTraces export_traces;
};

// index_sync: refuses in local-only mode (kLocalOnlyMailbox) and while another sync holds the
// flag (kSyncIsRunning); otherwise one pass with the page's channel, full or incremental.
boost::asio::awaitable<Result<ingest::IngestReport>> index_sync(std::shared_ptr<store::Index> index,
                                                                cloud::AuthState& auth,
                                                                ingest::ProgressChannel progress,
                                                                bool full, CloudRunHooks hooks = {});

// The start-up catch-up: with an open store it records the launch, then refuses (reason in
// emails.last_trouble, no event) in local-only mode, without a stored session, when the keyring
// does not answer in time or while another sync runs; otherwise one incremental pass, after which
// kelm://index-synced goes out through `emit`.
using EmitSynced = std::function<void(std::string_view event, const IndexSynced& payload)>;
boost::asio::awaitable<void> run_index_sync(std::shared_ptr<store::Index> index,
                                            cloud::AuthState& auth, EmitSynced emit,
                                            CloudRunHooks hooks = {});

}  // namespace kelm::mail
