#pragma once
// The settings table `sync_state`: text values by key, each stamped with the instant of its last
// write (now_rfc3339). The key vocabulary of the whole program lives here. A value is never null;
// an empty text is a stored value; an absent key means "not set" and each reader applies its own
// default. Booleans are "1" and "0", address lists are joined with ",", structured values are JSON.
// Operations on a Store take its lock for their whole length; the _locked forms run on a guard the
// caller already holds. Errors are the lock's or SQLite's text unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/store.h"

namespace kelm::store {

// --- Keys, grouped by the subsystem that writes them -------------------------------------------
// Instants are in the form of now_rfc3339 unless a comment says otherwise.

// Owner addresses (2): addresses joined with ","; at most 20 aliases; the seeding's marker instant.
inline constexpr std::string_view kOwnerEmails = "owner.emails";
inline constexpr std::string_view kOwnerAliases = "owner.aliases";
inline constexpr std::string_view kOwnerAliasesSeeded = "owner.aliases.seeded";

// The signed-in account's id (7, also written by 14).
inline constexpr std::string_view kAccountId = "account.id";

// Models and routes (8): agent paths, model names, a route text, the pace ("gentle", "normal",
// "fast" or "paused"; absent means gentle) and the telemetry install id (32 hex characters).
inline constexpr std::string_view kClaudeBin = "claude_bin";
inline constexpr std::string_view kCodexBin = "codex_bin";
inline constexpr std::string_view kGlobalClaudeModel = "global_claude_model";
inline constexpr std::string_view kGlobalRoute = "global_route";
inline constexpr std::string_view kBudgetPace = "budget.pace";
inline constexpr std::string_view kTelemetryInstallId = "telemetry.install_id";

// Notifications (11): "1" or "0"; focus hours "HH:MM-HH:MM"; the last message row scanned.
inline constexpr std::string_view kNotifyEnabled = "notify.enabled";
inline constexpr std::string_view kNotifyFocus = "notify.focus";
inline constexpr std::string_view kNotifySeenThrough = "notify.seen_through";

// The cloud mailbox pass (7): instants, and the last trouble ("" when there was none).
inline constexpr std::string_view kEmailsLastPassAt = "emails.last_pass_at";
inline constexpr std::string_view kEmailsLastFullPassAt = "emails.last_full_pass_at";
inline constexpr std::string_view kEmailsLastAttemptAt = "emails.last_attempt_at";
inline constexpr std::string_view kEmailsLastTrouble = "emails.last_trouble";

// The directly connected mailboxes (5 and 7): an instant, texts joined by " · ".
inline constexpr std::string_view kMailboxesLastAttemptAt = "mailboxes.last_attempt_at";
inline constexpr std::string_view kMailboxesLastTrouble = "mailboxes.last_trouble";
// The kinds of those troubles (core/trouble.h names), in the same order, joined by ",".
inline constexpr std::string_view kMailboxesLastTroubleKinds = "mailboxes.last_trouble_kinds";
inline constexpr std::string_view kMailboxesLastRecovery = "mailboxes.last_recovery";

// Noise sweeps (4): "1"; a version number; a progress mark; a message row.
inline constexpr std::string_view kNoiseAlertsSwept = "noise.alerts_swept";
inline constexpr std::string_view kNoiseHumanSwept = "noise.human_swept";
inline constexpr std::string_view kNoiseHumanBodySweptAt = "noise.human_body_swept_at";
inline constexpr std::string_view kNoiseHumanBulkAt = "noise.human_bulk_at";

// Agents (13): "1" once local routes were freed; the chief of staff's account on this computer.
inline constexpr std::string_view kRoutesFreed = "routes_freed";
inline constexpr std::string_view kAgentsCosLocalAccount = "agents.cos.local_account";

// Filing (12): the founder's choice per filing kind, a JSON object.
inline constexpr std::string_view kFilingChoices = "filing.choices";

// Devices and generated-content sync (15). registered_at is written with format_rfc3339_fewest
// ("+00:00", the fewest fraction digits); the summary push cursor is two texts joined by "|";
// gensync.last is a JSON object.
inline constexpr std::string_view kDevicesDeviceId = "devices.device_id";
inline constexpr std::string_view kDevicesRegisteredAt = "devices.registered_at";
inline constexpr std::string_view kGensyncPushSummary = "gensync.push.summary";
inline constexpr std::string_view kGensyncPushObligation = "gensync.push.obligation";
inline constexpr std::string_view kGensyncPushObligationAccount = "gensync.push.obligation.account";
inline constexpr std::string_view kGensyncPullSince = "gensync.pull.since";
inline constexpr std::string_view kGensyncLast = "gensync.last";

// Brief, narrative and writing style (16): a day "YYYY-MM-DD"; an instant; "2"; a cursor;
// "1" or "0"; the voice preferences as a JSON object.
inline constexpr std::string_view kBriefSettledFor = "brief.settled_for";
inline constexpr std::string_view kBriefRetryAfter = "brief.retry_after";
inline constexpr std::string_view kNarrativePolicy = "narrative.policy";
inline constexpr std::string_view kNarrativeCorrectionsSince = "narrative.corrections_since";
inline constexpr std::string_view kStyleEnabled = "style.enabled";
inline constexpr std::string_view kPersonalPrefs = "personal.prefs";

// Serve mode (2): the port it last listened on, so that a new start keeps the page's address,
// and with it what the browser keeps for that address, whenever the port is free.
inline constexpr std::string_view kServePort = "serve.port";

// The page's own state (3): every key of the page's local storage with its value, one row each
// under this prefix and the page's key, so that it does not depend on the page's address.
inline constexpr std::string_view kPageStoragePrefix = "page.storage.";

// Per-entity keys: area, the entity's key and a field joined with dots.
// Pass status (11): began (a run started and has not finished), at (end of the last run), said
// (its outcome sentence), ok and more ("1" or "0"; more: it left work for an early re-run), kind
// (the name of what failed, core/trouble.h; only while ok is "0").
std::string pass_began_key(std::string_view pass);
std::string pass_at_key(std::string_view pass);
std::string pass_said_key(std::string_view pass);
std::string pass_ok_key(std::string_view pass);
std::string pass_more_key(std::string_view pass);
std::string pass_kind_key(std::string_view pass);
// Actions and providers (8): an action's route text and model name; a provider's flavour ("cli"
// or "api"; absent means "cli") and daily token cap (a positive integer).
std::string ai_route_key(std::string_view action);
std::string ai_model_key(std::string_view action);
std::string ai_flavour_key(std::string_view provider);
std::string ai_cap_key(std::string_view provider);
// Mailbox accounts (5): the last read/starred flag sweep and the last mailing-list header walk.
std::string mail_flags_key(std::string_view account);
std::string mail_lists_key(std::string_view account);
// A mailbox removed with its mail kept (7): its row and what it left out, as a JSON object, until
// it is connected again or its mail is forgotten. Under "mailboxes.", so forgetting everything
// drops it with the other reading state of the mailboxes.
std::string mailbox_kept_key(std::string_view account);
inline constexpr std::string_view kMailboxKeptPrefix = "mailboxes.kept.";

// --- Operations -------------------------------------------------------------------------------

// The stored value, or none when the key is absent.
Result<std::optional<std::string>> load_setting(Store& store, std::string_view key);
Result<std::optional<std::string>> query_setting(StoreLock& lock, std::string_view key);

// Inserts or replaces the value, stamping updated_at with now_rfc3339 (also for an unchanged
// value).
Result<void> save_setting(Store& store, std::string_view key, std::string_view value);
Result<void> save_setting_locked(StoreLock& lock, std::string_view key, std::string_view value);
// The same upsert with the caller's updated_at, for writes that share one instant.
Result<void> upsert_setting_locked(StoreLock& lock, std::string_view key, std::string_view value,
                                   std::string_view updated_at);

// Deletes the key's row; an absent key is no error.
Result<void> delete_setting(Store& store, std::string_view key);
Result<void> delete_setting_locked(StoreLock& lock, std::string_view key);

// Every setting whose key begins with `prefix` (not empty), in key order, each key without the
// prefix.
using SettingRows = std::vector<std::pair<std::string, std::string>>;
Result<SettingRows> load_settings_with_prefix(Store& store, std::string_view prefix);

// Saves each key of `changes` under `prefix` with its value, or deletes it when the value is
// none, in one transaction: all of them are stored, or none.
using SettingChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
Result<void> save_settings_with_prefix(Store& store, std::string_view prefix, const SettingChanges& changes);

// Read-change-write of one setting in one hold of the lock and one write transaction
// (write_transaction.h), so two writers of the same list never lose each other's change, in one
// process or in two. change gets the current value (none when absent) and answers the new value,
// or none to delete the key; its error ends the operation with nothing written. Answers the value
// that now stands. The _locked form joins a transaction the caller already has.
using SettingChange =
    std::function<Result<std::optional<std::string>>(const std::optional<std::string>& current)>;
Result<std::optional<std::string>> update_setting(Store& store, std::string_view key,
                                                  const SettingChange& change);
Result<std::optional<std::string>> update_setting_locked(StoreLock& lock, std::string_view key,
                                                         const SettingChange& change);

// With a path: saves claude_bin (an empty text is stored as such); without: deletes it.
Result<void> save_claude_bin(Store& store, const std::optional<std::string>& path);
// With a model: saves global_claude_model; without: deletes it.
Result<void> save_global_claude_model(Store& store, const std::optional<std::string>& model);

// Deletes telemetry.install_id, then every fact; answers the facts deleted. The two deletions
// are separate: a failure of the second leaves the install id gone and the facts in place.
Result<std::uint64_t> forget_all_facts(Store& store);

// Writes pass.<pass>.at, .said, .ok, .more and .kind (the name of `kind` when not ok, deleted when
// ok) and deletes .began in one transaction sharing one updated_at: all six changes are stored, or
// none.
Result<void> record_pass_run(Store& store, std::string_view pass, std::string_view at,
                             std::string_view said, bool ok, bool more,
                             ErrorKind kind = ErrorKind::kOther);

struct PassSaidOk {
  std::string said;
  bool ok = true;  // false exactly when pass.<pass>.ok holds "0"
};
// None when pass.<pass>.said is absent (the pass never ran), whatever pass.<pass>.ok holds.
Result<std::optional<PassSaidOk>> load_pass_said_ok(Store& store, std::string_view pass);
Result<std::optional<PassSaidOk>> query_pass_said_ok(StoreLock& lock, std::string_view pass);

// True exactly when pass.<pass>.more holds "1".
Result<bool> pass_wants_more(Store& store, std::string_view pass);

// Which of its last run a pass forgets when the index it reads has changed under it.
enum class PassReopen : std::uint8_t {
  kWhenFailed,  // only a failed run: its instant, sentence and flags
  kAlways,      // also a run that succeeded: its instant, so that it is due; a failure as above
};
// Makes the pass due at once, as if it had not run, in one transaction. A failed run is forgotten
// whole: its sentence described an index that no longer is (no mailbox, no mail), and the next
// run says what holds now. A successful run keeps its sentence and loses only its instant, and
// only with kAlways. A run in progress (pass.<pass>.began) is left to record itself. Answers
// whether anything was forgotten.
Result<bool> reopen_pass(Store& store, std::string_view pass, PassReopen how);
// How many times reopen_pass has reopened a pass in this process: the background loop ends its
// pause between cycles when this moves, so that a pass made due runs in the coming seconds.
std::uint64_t passes_reopened();

}  // namespace kelm::store
