/*
 * Keeps settings and the outcomes of passes as text rows in the sync_state table, one row per key,
 * and clears the facts table on request. Functions that take a Store lock it and then mostly hand
 * on to forms that take a StoreLock, so several reads and writes can share one lock. Key builders
 * give each row its name, query_setting does the single reads, and an upsert and a delete do the
 * writes; a missing row means "not set". Changes that must agree with each other, such as the rows
 * of one pass run, go through a transaction. A process-wide counter also tells how many passes
 * were reopened.
 */
#include "store/settings.h"

#include <atomic>

#include "core/time.h"
#include "core/trouble.h"
#include "store/queries.h"
#include "store/write_transaction.h"

namespace kelm::store {
namespace {

// Joins the three parts with dots, so ("pass", "x", "ok") gives "pass.x.ok"; the 2 in the reserve
// is for those dots. The parts go in unescaped and the result is the stored key itself, so a
// changed spelling here would leave rows already saved under the old key unfound.
std::string entity_key(std::string_view area, std::string_view entity, std::string_view field) {
  std::string key;
  key.reserve(area.size() + entity.size() + field.size() + 2);
  key.append(area).append(".").append(entity).append(".").append(field);
  return key;
}

}  // namespace

std::string pass_began_key(std::string_view pass) { return entity_key("pass", pass, "began"); }
std::string pass_at_key(std::string_view pass) { return entity_key("pass", pass, "at"); }
std::string pass_said_key(std::string_view pass) { return entity_key("pass", pass, "said"); }
std::string pass_ok_key(std::string_view pass) { return entity_key("pass", pass, "ok"); }
std::string pass_more_key(std::string_view pass) { return entity_key("pass", pass, "more"); }
std::string pass_kind_key(std::string_view pass) { return entity_key("pass", pass, "kind"); }
std::string ai_route_key(std::string_view action) { return entity_key("ai", action, "route"); }
std::string ai_model_key(std::string_view action) { return entity_key("ai", action, "model"); }
// Keyed by provider, while route and model are keyed by action. Both kinds share the "ai." area,
// and the differing last part keeps their rows apart even when an action and a provider have the
// same name.
std::string ai_flavour_key(std::string_view provider) {
  return entity_key("ai", provider, "flavour");
}
std::string ai_cap_key(std::string_view provider) { return entity_key("ai", provider, "cap"); }
// The account comes last, so everything after the fixed start is the account, even if it contains
// dots.
std::string mail_flags_key(std::string_view account) {
  return "mail.flags." + std::string(account);
}
std::string mail_lists_key(std::string_view account) {
  return "mail.lists." + std::string(account);
}
std::string mailbox_kept_key(std::string_view account) {
  return std::string(kMailboxKeptPrefix) + std::string(account);
}

namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM sync_state WHERE key = ?1";

}  // namespace

Result<std::optional<std::string>> query_setting(StoreLock& lock, std::string_view key) {
  // Read on every model call (the provider's cap and flavour), so prepared once per connection.
  KELM_TRY(auto statement, lock->prepare_cached(kSelectSetting));
  return read_optional_row(statement, {key}, text_column());
}

Result<std::optional<std::string>> load_setting(Store& store, std::string_view key) {
  KELM_TRY(auto lock, lock_store(store));
  return query_setting(lock, key);
}

namespace {

constexpr std::string_view kUpsertSetting = R"sql(
  INSERT INTO sync_state (key, value, updated_at) VALUES (?1, ?2, ?3)
  ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at
)sql";

}  // namespace

// The caller passes the bookkeeping time, so that several rows written together can carry the same
// instant. An existing row is updated in place, with both its value and its time replaced.
Result<void> upsert_setting_locked(StoreLock& lock, std::string_view key, std::string_view value,
                                   std::string_view updated_at) {
  KELM_TRY(auto statement, lock->prepare(kUpsertSetting));
  KELM_TRY_VOID(statement.bind_all(key, value, updated_at));
  return statement.run();
}

Result<void> save_setting_locked(StoreLock& lock, std::string_view key, std::string_view value) {
  // The row's own bookkeeping, on the process's clock: every layer saves settings, most of them
  // far below any command's or pass's clock. A value that is an instant comes from the caller.
  return upsert_setting_locked(lock, key, value, now_rfc3339());
}

Result<void> save_setting(Store& store, std::string_view key, std::string_view value) {
  KELM_TRY(auto lock, lock_store(store));
  return save_setting_locked(lock, key, value);
}

namespace {

constexpr std::string_view kDeleteSetting = "DELETE FROM sync_state WHERE key = ?1";

}  // namespace

Result<void> delete_setting_locked(StoreLock& lock, std::string_view key) {
  KELM_TRY(auto statement, lock->prepare(kDeleteSetting));
  KELM_TRY_VOID(statement.bind(1, key));
  return statement.run();
}

Result<void> delete_setting(Store& store, std::string_view key) {
  KELM_TRY(auto lock, lock_store(store));
  return delete_setting_locked(lock, key);
}

namespace {

// A range of the key, so that the primary key's index answers it.
constexpr std::string_view kSelectSettingsFrom = R"sql(
  SELECT key, value FROM sync_state WHERE key >= ?1 AND key < ?2 ORDER BY key
)sql";

// The first text after every text that begins with `prefix`.
std::string past_prefix(std::string_view prefix) {
  // Raising the last byte gives the exclusive end of the range: "mail.flags." ends at
  // "mail.flags/", because '.' is 0x2E and '/' is 0x2F. A trailing 0xFF can't be raised, so it is
  // dropped first and the byte before it is raised instead. The casts matter where char is signed,
  // as 0xFF would otherwise compare as -1.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

}  // namespace

Result<SettingRows> load_settings_with_prefix(Store& store, std::string_view prefix) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare(kSelectSettingsFrom));
  // A named local, because the statement is bound to a view of it and the loop below still steps
  // that statement.
  const std::string end = past_prefix(prefix);
  KELM_TRY_VOID(statement.bind_all(prefix, std::string_view(end)));
  SettingRows rows;
  for (;;) {
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    const Row row(statement);
    KELM_TRY(auto key, row.text(0));
    KELM_TRY(auto value, row.text(1));
    // Keys are returned without the prefix, the same form save_settings_with_prefix takes. The
    // range admits only keys that begin with the prefix, so the cut never runs past a key's end.
    rows.emplace_back(key.substr(prefix.size()), std::move(value));
  }
  return rows;
}

// Applies the changes in one transaction and under one timestamp. A change with a value is
// upserted, one without a value deletes its row, and the first error ends the loop.
Result<void> save_settings_with_prefix(Store& store, std::string_view prefix, const SettingChanges& changes) {
  return in_write_transaction(store, [&](StoreLock& lock) -> Result<void> {
    const std::string now = now_rfc3339();
    for (const auto& [key, value] : changes) {
      const std::string full = std::string(prefix) + key;
      if (value) {
        KELM_TRY_VOID(upsert_setting_locked(lock, full, *value, now));
      } else {
        KELM_TRY_VOID(delete_setting_locked(lock, full));
      }
    }
    return ok();
  });
}

// Reads, changes and writes inside one transaction, so the value handed to `change` is still the
// current one when the result is written. `change` gets an empty optional for an unset key and
// returns one to delete the row; its error leaves before any write. The result is what the row now
// holds.
Result<std::optional<std::string>> update_setting_locked(StoreLock& lock, std::string_view key,
                                                         const SettingChange& change) {
  return in_write_transaction(lock, [&](StoreLock& held) -> Result<std::optional<std::string>> {
    KELM_TRY(auto current, query_setting(held, key));
    KELM_TRY(auto next, change(current));
    if (next) {
      KELM_TRY_VOID(save_setting_locked(held, key, *next));
    } else {
      KELM_TRY_VOID(delete_setting_locked(held, key));
    }
    return next;
  });
}

Result<std::optional<std::string>> update_setting(Store& store, std::string_view key,
                                                  const SettingChange& change) {
  KELM_TRY(auto lock, lock_store(store));
  return update_setting_locked(lock, key, change);
}

namespace {

// The key is spelled out here, while saving goes through kClaudeBin. Both must name the same row,
// or clearing the setting would leave the saved value behind. The same goes for the global model
// below.
constexpr std::string_view kDeleteClaudeBin = "DELETE FROM sync_state WHERE key = 'claude_bin'";
constexpr std::string_view kDeleteGlobalClaudeModel =
    "DELETE FROM sync_state WHERE key = 'global_claude_model'";

Result<void> run_locked(Store& store, std::string_view sql) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto statement, lock->prepare(sql));
  return statement.run();
}

}  // namespace

Result<void> save_claude_bin(Store& store, const std::optional<std::string>& path) {
  if (path) return save_setting(store, kClaudeBin, *path);
  return run_locked(store, kDeleteClaudeBin);
}

Result<void> save_global_claude_model(Store& store, const std::optional<std::string>& model) {
  if (model) return save_setting(store, kGlobalClaudeModel, *model);
  return run_locked(store, kDeleteGlobalClaudeModel);
}

namespace {

constexpr std::string_view kDeleteFacts = "DELETE FROM facts";

}  // namespace

Result<std::uint64_t> forget_all_facts(Store& store) {
  KELM_TRY(auto lock, lock_store(store));
  // The install id goes first: should the facts survive a failure, a fresh identity is still taken.
  KELM_TRY_VOID(delete_setting_locked(lock, kTelemetryInstallId));
  KELM_TRY(auto statement, lock->prepare(kDeleteFacts));
  KELM_TRY_VOID(statement.run());
  // Counts the rows of the latest delete, the facts, so no other statement may run on the
  // connection in between.
  return static_cast<std::uint64_t>(lock->changes());
}

// Replaces the pass's previous outcome in one transaction, so a reader never pairs a new text with
// an old ok flag. `kind` is stored only for a failed run; a successful one ignores the argument
// and removes the kind an earlier failure left.
Result<void> record_pass_run(Store& store, std::string_view pass, std::string_view at,
                             std::string_view said, bool ok, bool more, ErrorKind kind) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto transaction, Transaction::begin(lock.connection()));
  // The rows' bookkeeping, as in save_setting_locked; the run's own instant is the caller's `at`.
  const std::string updated_at = now_rfc3339();
  KELM_TRY_VOID(upsert_setting_locked(lock, pass_at_key(pass), at, updated_at));
  KELM_TRY_VOID(upsert_setting_locked(lock, pass_said_key(pass), said, updated_at));
  KELM_TRY_VOID(upsert_setting_locked(lock, pass_ok_key(pass), ok ? "1" : "0", updated_at));
  KELM_TRY_VOID(upsert_setting_locked(lock, pass_more_key(pass), more ? "1" : "0", updated_at));
  if (ok) {
    KELM_TRY_VOID(delete_setting_locked(lock, pass_kind_key(pass)));
  } else {
    KELM_TRY_VOID(upsert_setting_locked(lock, pass_kind_key(pass), to_string(kind), updated_at));
  }
  // The run is over, so its began mark goes in the same commit that stores the outcome.
  KELM_TRY_VOID(delete_setting_locked(lock, pass_began_key(pass)));
  return transaction.commit();
}

Result<std::optional<PassSaidOk>> query_pass_said_ok(StoreLock& lock, std::string_view pass) {
  KELM_TRY(auto said, query_setting(lock, pass_said_key(pass)));
  if (!said) return std::optional<PassSaidOk>();
  KELM_TRY(auto ok_text, query_setting(lock, pass_ok_key(pass)));
  // Only a stored "0" counts as failed; a text without an ok row is reported as ok.
  return std::optional<PassSaidOk>(
      PassSaidOk{std::move(*said), ok_text != std::optional<std::string>("0")});
}

Result<std::optional<PassSaidOk>> load_pass_said_ok(Store& store, std::string_view pass) {
  KELM_TRY(auto lock, lock_store(store));
  return query_pass_said_ok(lock, pass);
}

Result<bool> pass_wants_more(Store& store, std::string_view pass) {
  KELM_TRY(auto more, load_setting(store, pass_more_key(pass)));
  return more == std::optional<std::string>("1");
}

// How often a pass was reopened in this process, which the scheduler's pause watches to end early:
// a reopen may come from any command or pass, and the one scheduler of the process must see it.
namespace {
std::atomic<std::uint64_t> reopened{0};
}  // namespace

std::uint64_t passes_reopened() { return reopened.load(); }

// Returns true only when it cleared a recorded run. A pass with no `at` row has nothing to reopen,
// so a second call in a row gives false, as does kWhenFailed on a pass that didn't fail. Both
// early returns come before any write.
Result<bool> reopen_pass(Store& store, std::string_view pass, PassReopen how) {
  KELM_TRY(auto lock, lock_store(store));
  KELM_TRY(auto transaction, Transaction::begin(lock.connection()));
  KELM_TRY(auto at, query_setting(lock, pass_at_key(pass)));
  if (!at) return false;
  KELM_TRY(auto ok, query_setting(lock, pass_ok_key(pass)));
  const bool failed = ok == std::optional<std::string>("0");
  if (!failed && how == PassReopen::kWhenFailed) return false;
  KELM_TRY_VOID(delete_setting_locked(lock, pass_at_key(pass)));
  KELM_TRY_VOID(delete_setting_locked(lock, pass_more_key(pass)));
  // After a success the text and ok flag stay, so query_pass_said_ok still reports the last
  // result. After a failure they go along with the kind, and it reports nothing until the next run
  // is recorded.
  if (failed) {
    KELM_TRY_VOID(delete_setting_locked(lock, pass_said_key(pass)));
    KELM_TRY_VOID(delete_setting_locked(lock, pass_ok_key(pass)));
    KELM_TRY_VOID(delete_setting_locked(lock, pass_kind_key(pass)));
  }
  KELM_TRY_VOID(transaction.commit());
  // Raised after the commit, so whoever sees the new count also finds the rows already cleared; a
  // failed commit leaves the count alone.
  reopened.fetch_add(1);
  return true;
}

}  // namespace kelm::store
