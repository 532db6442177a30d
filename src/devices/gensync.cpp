/*
 * Runs one sync between the local store and the account service: it registers this device, pushes
 * summaries and then obligations in batches, and pulls the items of other devices page by page.
 * run_gensync checks that a run is possible, hands a SyncRun through the steps to collect counts
 * and the more flag, and saves it whether or not the steps succeeded. Progress lives in store
 * settings, as a push cursor of instant and id for each kind and a number for the pull. Each is
 * moved after its batch or page has been dealt with, so a run that breaks off is taken up from
 * there by the next one.
 */
#include "devices/gensync.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "cloud/api_call.h"
#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "core/time.h"
#include "devices/device.h"
#include "index/accounts.h"
#include "index/sync_rows.h"
#include "ledger/obligations.h"
#include "netlog/http.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"

namespace kelm::devices {

namespace asio = boost::asio;
using cloud::CloudResult;

namespace {

// Bounds how much of a refusal's raw body is quoted when it holds no error text of its own.
constexpr std::size_t kMostReasonChars = 200;

CloudError store_failure(std::string message) { return {CloudError::Kind::Other, std::move(message)}; }

// Runs a store step off the executor's own work; its failure becomes the run's trouble.
template <class F>
auto store_step(F f) -> CloudResult<typename std::invoke_result_t<F>::value_type> {
  auto result = runtime::run_blocking(std::move(f));
  if (!result) return std::unexpected(store_failure(std::move(result).error()));
  // A step without a value has nothing to dereference, so the choice is made at compile time; a
  // plain if would not compile for such steps.
  if constexpr (std::is_void_v<typename std::invoke_result_t<F>::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

nlohmann::json push_body(std::string_view device_id, const std::vector<PushItem>& items) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& item : items) list.push_back(write_push_item(item));
  return nlohmann::json{{"device_id", device_id}, {"items", std::move(list)}};
}

// Gives 0 when the setting is absent, cannot be read or is not a whole number, so a damaged value
// starts the pull over instead of stopping it. For example, "+42" gives 42, while "42x" and a
// number too large for 64 bits give 0.
std::int64_t read_pull_since(store::Store& store) {
  auto stored = store::load_setting(store, store::kGensyncPullSince);
  if (!stored || !*stored) return 0;
  std::string_view text = **stored;
  // std::from_chars does not accept a leading plus sign, so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

// The columns an obligation item is formed from, a page of the namespace's obligations at a
// time in id order, with the decisions of that page folded into standings. The ledger's own
// reads also join the conversation and the evidence message and order the whole account at once;
// a run needs none of that, and a page per lock hold keeps a large ledger from holding the store
// for the other commands' whole wait.
constexpr std::string_view kObligationPage = R"sql(
  SELECT id, action_text, evidence_message_id, due_raw, due_at, COALESCE(addressed, 'unknown'),
         confidence, first_seen_at, last_seen_at
  FROM obligations INDEXED BY obligations_by_account_id
  WHERE account = ?1 AND id > ?2
  ORDER BY id LIMIT ?3
)sql";

// The range runs from after the page's start up to and including its last id, so it covers the
// same obligations as the page. Sorting by obligation, instant and rowid hands the decisions of
// one obligation over together, oldest first. INDEXED BY makes SQLite refuse the statement if that
// index cannot be used, so dropping or renaming the index breaks this read.
constexpr std::string_view kObligationPageDecisions = R"sql(
  SELECT d.obligation_id, d.verdict, d.source, d.note, d.housekeeping, d.at
  FROM obligations o INDEXED BY obligations_by_account_id
  JOIN obligation_decisions d ON d.obligation_id = o.id
  WHERE o.account = ?1 AND o.id > ?2 AND o.id <= ?3
  ORDER BY d.obligation_id, d.at, d.rowid
)sql";

// The page size is also the most obligations read during one hold of the store lock.
constexpr std::int64_t kObligationsPerHold = 1000;

// One page after `after`; empty at the end.
Result<std::vector<ledger::Obligation>> obligation_page(store::Store& store, std::string_view name_space,
                                                        std::string_view after) {
  std::vector<ledger::Obligation> page;
  // The lock is held until the function returns, so the obligations and their decisions are read
  // in one hold and no other holder can write between the two reads.
  KELM_TRY(auto lock, store::lock_store(store));
  {
    KELM_TRY(auto statement, lock->prepare_cached(kObligationPage));
    KELM_TRY_VOID(statement.bind_all(name_space, after, kObligationsPerHold));
    while (true) {
      KELM_TRY(bool more, statement.step());
      if (!more) break;
      const store::Row row(statement);
      ledger::Obligation o;
      KELM_TRY(o.id, row.text(0));
      KELM_TRY(o.action_text, row.text(1));
      KELM_TRY(o.evidence_message_id, row.text(2));
      KELM_TRY(o.due_raw, row.optional_text(3));
      KELM_TRY(o.due_at, row.optional_text(4));
      KELM_TRY(auto addressed, row.text(5));
      o.addressed = ledger::stored_addressed(addressed);
      KELM_TRY(auto confidence, row.optional_real(6));
      // A confidence that is infinite or not a number is left unset, and the obligation itself is
      // kept.
      if (confidence && std::isfinite(*confidence)) o.confidence = confidence;
      KELM_TRY(o.first_seen_at, row.text(7));
      KELM_TRY(o.last_seen_at, row.text(8));
      page.push_back(std::move(o));
    }
  }
  // The decisions query needs the last id of the page, and an empty vector has no back().
  if (page.empty()) return page;
  KELM_TRY(auto decisions, lock->prepare_cached(kObligationPageDecisions));
  KELM_TRY_VOID(decisions.bind_all(name_space, after, std::string_view(page.back().id)));
  KELM_TRY(auto standings, ledger::fold_standings(decisions));
  for (auto& o : page) o.standing = ledger::standing_in(standings, o.id);
  return page;
}

// The instant comes first, so comparing two cursors as pairs orders them by time and then by id,
// the order in which entries are pushed.
PushCursor entry_cursor(const PushEntry& entry) { return {entry.second.updated_at, entry.first}; }

asio::awaitable<CloudResult<void>> push_summaries(store::Store& store, cloud::AuthState& auth,
                                                  const std::string& device_id, SyncRun& run) {
  const PushCursor cursor = runtime::run_blocking([&] { return load_push_cursor(store, store::kGensyncPushSummary); });
  KELM_CO_TRY(auto rows, store_step([&] {
                return index::summaries_to_push(store, cursor.first, cursor.second,
                                                static_cast<std::int64_t>(kMostPerRun + 1));
              }));
  if (rows.size() > kMostPerRun) {
    run.more = true;
    rows.resize(kMostPerRun);
  }
  if (rows.empty()) co_return CloudResult<void>{};
  // Taken after the cut, so it names the last row this run covers and not the extra one.
  const PushCursor last{rows.back().summary_updated_at, rows.back().id};
  // A failed push returns here, before the final save, so the cursor stays at the last batch that
  // was dealt with.
  KELM_CO_TRY_VOID(co_await push_batches(store, auth, std::string(store::kGensyncPushSummary), device_id,
                                         summary_push_items(rows), run));
  // Rows that gave no item (a blank summary) are passed too, also when they end the read.
  runtime::run_blocking([&] { save_push_cursor(store, store::kGensyncPushSummary, last.first, last.second); });
  co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<void>> push_obligations(store::Store& store, cloud::AuthState& auth,
                                                    const std::string& device_id, SyncRun& run) {
  // Without a mail account there are no obligations to name, which counts as success and lets the
  // pull go ahead.
  KELM_CO_TRY(auto name_space, store_step([&] { return index::mail_account(store); }));
  if (!name_space) co_return CloudResult<void>{};
  const PushCursor cursor = runtime::run_blocking([&] { return obligation_push_cursor(store, *name_space); });
  auto account = runtime::run_blocking([&] { return store::load_setting(store, store::kAccountId); });
  // Evidence goes along only when the stored account id equals the namespace; an absent or
  // unreadable setting leaves it out.
  const bool send_evidence = account && *account && **account == *name_space;
  // Only the first 500 after the cursor go, and whether there were more: the rest of a large
  // ledger is dropped page by page instead of being held to the end.
  const auto earlier = [](const PushItem& a, const PushItem& b) {
    return std::tie(a.updated_at, a.id) < std::tie(b.updated_at, b.id);
  };
  std::vector<PushItem> items;
  bool dropped = false;
  std::string after;
  // Pages arrive in id order but items go out in order of time, so a late page can still hold the
  // earliest item. Every page therefore has to be read before the first items are known.
  while (true) {
    KELM_CO_TRY(auto page, store_step([&] { return obligation_page(store, *name_space, after); }));
    if (page.empty()) break;
    after = page.back().id;
    for (auto& item : obligation_push_items(page, cursor, send_evidence)) items.push_back(std::move(item));
    if (items.size() > 2 * kMostPerRun) {
      // nth_element puts the earliest items in front without sorting the rest. With a limit of
      // 500, the list is cut to its 501 earliest once it passes 1000. Nothing dropped here could
      // be among the first 500, since later pages only add rivals.
      std::nth_element(items.begin(), items.begin() + kMostPerRun, items.end(), earlier);
      items.resize(kMostPerRun + 1);
      dropped = true;
    }
  }
  // push_batches takes the last entry of a batch as the cursor for all of it, so the order has to
  // be ascending before the entries are built.
  std::sort(items.begin(), items.end(), earlier);
  if (items.size() > kMostPerRun || dropped) {
    run.more = true;
    items.resize(kMostPerRun);
  }
  std::vector<PushEntry> entries;
  entries.reserve(items.size());
  for (auto& item : items) {
    std::string id = item.id;
    entries.emplace_back(std::move(id), std::move(item));
  }
  co_return co_await push_batches(store, auth, std::string(store::kGensyncPushObligation), device_id,
                                  std::move(entries), run);
}

// Registration, then the two pushes, then the pull; the first failure ends the run.
asio::awaitable<CloudResult<void>> sync_steps(store::Store& store, cloud::AuthState& auth, SyncRun& run) {
  // Each run registers first, because the pushes name the device id from the reply and the pull
  // uses it to leave out this device's own items.
  KELM_CO_TRY(auto device, co_await register_device(store, auth));
  // Set before the pushes, so a run that fails later is still saved with the device's name.
  run.device_name = device.name;
  KELM_CO_TRY_VOID(co_await push_summaries(store, auth, device.id, run));
  KELM_CO_TRY_VOID(co_await push_obligations(store, auth, device.id, run));
  co_return co_await pull_sync_items(store, auth, device.id, run);
}

}  // namespace

// Turns a failed push reply into an error whose kind steers push_batches: Refused, from a 400,
// steps over the batch, while the other kinds end the run. A 400 with {"error":"bad item"} reads
// "Kelm refused a batch: bad item"; without such a text the start of the body is quoted.
CloudError sync_reply_error(int status, std::string_view body) {
  if (status == 400) {
    std::string reason = cut_chars(body, kMostReasonChars);
    auto read = read_json_text<nlohmann::json>(body);
    // A body that is not JSON becomes a null value, which fails the object test below and leaves
    // the quoted body as the reason.
    const nlohmann::json parsed = read ? std::move(*read) : nlohmann::json();
    if (parsed.is_object()) {
      if (auto error = parsed.find("error"); error != parsed.end() && error->is_string()) {
        reason = error->get<std::string>();
      }
    }
    return {CloudError::Kind::Refused, "Kelm refused a batch: " + reason};
  }
  if (status == 409) return {CloudError::Kind::Stale, "This computer no longer holds today's brief lock."};
  if (status == 410) {
    return {CloudError::Kind::Other, "This computer was removed from your devices; it will register again."};
  }
  return cloud::read_cloud_error(static_cast<std::uint16_t>(status), body);
}

// Sends one batch and reads the answer for each item. The id and the items are taken by value, so
// the coroutine's own frame keeps them alive while it waits for the reply.
asio::awaitable<CloudResult<PushAnswer>> gensync_exchange(cloud::AuthState& auth, std::string device_id,
                                                         std::vector<PushItem> items) {
  KELM_CO_TRY(auto reply, co_await device_request(auth, "POST", "/v1/sync/push", push_body(device_id, items)));
  if (reply.status != 200) co_return std::unexpected(sync_reply_error(reply.status, reply.body));
  auto answer = read_push_answer(reply.body);
  if (!answer) {
    co_return cloud::cloud_fail(
        CloudError::Kind::Other,
        netlog::unreadable_answer(cloud::kAccountService, "sync answer: " + answer.error()));
  }
  co_return std::move(*answer);
}

// Splits the setting at its first bar, so an id may contain a bar but an instant may not. "T1|a|b"
// gives the instant T1 and the id a|b. A missing, unreadable or barless setting gives two empty
// texts, which sort before any real entry and so start the push from the beginning.
PushCursor load_push_cursor(store::Store& store, std::string_view key) {
  auto stored = store::load_setting(store, key);
  if (!stored || !*stored) return {};
  const std::string& text = **stored;
  const auto bar = text.find('|');
  if (bar == std::string::npos) return {};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

void save_push_cursor(store::Store& store, std::string_view key, std::string_view instant,
                      std::string_view id) {
  // A cursor never goes back: a batch once answered is never sent again.
  const PushCursor stored = load_push_cursor(store, key);
  // The pairs are compared as text, which follows time only while the instants share one format.
  // With T1|b stored, T1|a and T1|b are both ignored, and T1|c or T2|a is written.
  if (PushCursor{std::string(instant), std::string(id)} <= stored) return;
  (void)store::save_setting(store, key, fmt::format("{}|{}", instant, id));
}

// The cursor belongs to one namespace, and a change of account starts it afresh. The cursor is
// cleared before the new owner is written: if the work stops in between, the old owner still
// stands and the next call clears again, whereas the other order would leave the new account with
// the old one's cursor.
PushCursor obligation_push_cursor(store::Store& store, std::string_view name_space) {
  auto owner = store::load_setting(store, store::kGensyncPushObligationAccount);
  if (owner && *owner && **owner == name_space) return load_push_cursor(store, store::kGensyncPushObligation);
  (void)store::save_setting(store, store::kGensyncPushObligation, "");
  (void)store::save_setting(store, store::kGensyncPushObligationAccount, name_space);
  return {};
}

std::vector<PushItem> obligation_push_items(const std::vector<ledger::Obligation>& obligations,
                                            const PushCursor& cursor, bool send_evidence) {
  // The key of each candidate first, so that data is formed only for what goes after the cursor.
  struct Candidate {
    // A view into the obligation and not a copy, so the caller's vector has to stay unchanged
    // until the items are formed.
    std::string_view updated_at;
    std::string id;
    const ledger::Obligation* obligation;
  };
  std::vector<Candidate> candidates;
  for (const auto& obligation : obligations) {
    // An obligation without a standing is not pushed.
    if (!obligation.standing) continue;
    // Either a new decision or a new sighting makes an obligation due again, so the later of the
    // two instants is its key. The comparison is on text.
    const std::string_view updated = std::max<std::string_view>(obligation.standing->at, obligation.last_seen_at);
    std::string id = sync_id(obligation.id);
    // An entry equal to the cursor has already been dealt with, so it is skipped as well. The id
    // compared is the one made by sync_id, not the ledger's own.
    if (std::pair<std::string_view, std::string_view>(updated, id) <=
        std::pair<std::string_view, std::string_view>(cursor.first, cursor.second)) {
      continue;
    }
    candidates.push_back({updated, std::move(id), &obligation});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.updated_at, a.id) < std::tie(b.updated_at, b.id);
  });
  std::vector<PushItem> items;
  items.reserve(candidates.size());
  for (const auto& candidate : candidates) {
    if (auto item = obligation_item(*candidate.obligation, send_evidence)) items.push_back(std::move(*item));
  }
  return items;
}

// Sends the entries batch by batch and moves the cursor after each one, so a failure in the third
// batch keeps the progress of the first two. The entries must come in ascending order of instant
// and id, or the cursor would pass over some that were not sent.
asio::awaitable<CloudResult<void>> push_batches(store::Store& store, cloud::AuthState& auth,
                                                std::string cursor_key, std::string device_id,
                                                std::vector<PushEntry> entries, SyncRun& run) {
  for (auto& batch : batch_push_items(std::move(entries))) {
    // Copied before the items are moved out of the batch, since the instant is read from the item.
    const PushCursor after = entry_cursor(batch.back());
    std::vector<PushItem> items;
    items.reserve(batch.size());
    for (auto& entry : batch) items.push_back(std::move(entry.second));
    const std::size_t count = items.size();
    auto answer = co_await gensync_exchange(auth, device_id, std::move(items));
    if (answer) {
      for (const auto& result : answer->results) {
        if (result.status == "accepted") ++run.pushed;
        if (result.status == "stale") ++run.stale;
      }
    } else if (answer.error().kind == CloudError::Kind::Refused) {
      // The refusal covers the batch as a whole, so all its items count as refused. The cursor
      // still moves past them; otherwise the same batch would be sent and refused on every run,
      // holding up all that follows.
      run.refused += count;
    } else {
      // Returns before the cursor is saved, so this batch is sent again by the next run.
      co_return std::unexpected(std::move(answer.error()));
    }
    runtime::run_blocking([&] { save_push_cursor(store, cursor_key, after.first, after.second); });
  }
  co_return CloudResult<void>{};
}

// Reads pages from the stored position on and writes the rows of other devices into the store. The
// position is saved after a page's rows are in, so a failure part way reads that page again
// instead of losing its remaining items.
asio::awaitable<CloudResult<void>> pull_sync_items(store::Store& store, cloud::AuthState& auth,
                                                   std::string own_device_id, SyncRun& run) {
  std::int64_t since = runtime::run_blocking([&] { return read_pull_since(store); });
  for (std::size_t page = 1;; ++page) {
    KELM_CO_TRY(auto reply, co_await device_request(auth, "GET",
                                                    fmt::format("/v1/sync/pull?since={}&limit={}", since, kPullLimit)));
    if (reply.status != 200) {
      co_return std::unexpected(cloud::read_cloud_error(static_cast<std::uint16_t>(reply.status), reply.body));
    }
    auto answer = read_pull_answer(reply.body);
    if (!answer) {
      co_return cloud::cloud_fail(
          CloudError::Kind::Other,
          netlog::unreadable_answer(cloud::kAccountService, "synced items: " + answer.error()));
    }
    for (const auto& envelope : answer->items) {
      // Items this device pushed come back in the pull and are left out; an item that names no
      // device is taken.
      if (envelope.device_id && *envelope.device_id == own_device_id) continue;
      KELM_CO_TRY(bool changed, store_step([&] { return index::upsert_sync_item(store, pulled_row(envelope)); }));
      // The count covers rows the store reports as changed, so an item that alters nothing does
      // not add to it.
      if (changed) ++run.pulled;
    }
    // The position moves forward only, so an answer with an equal or smaller value cannot set the
    // stored one back.
    if (answer->next_since > since) {
      since = answer->next_since;
      runtime::run_blocking([&] { (void)store::save_setting(store, store::kGensyncPullSince, std::to_string(since)); });
    }
    if (!answer->has_more) break;
    // The cap bounds one run and leaves the rest to the next through the more flag. It also ends
    // the loop if the service keeps reporting more without moving its position.
    if (page >= kMostPullPages) {
      run.more = true;
      break;
    }
  }
  co_return CloudResult<void>{};
}

// With 3 pushed, 2 pulled and 1 refused this gives "3 sent, 2 received, 1 refused by Kelm".
// Trouble replaces the counts altogether, and stale items are not mentioned.
std::string sync_outcome(const SyncRun& run) {
  if (run.trouble) return *run.trouble;
  std::string says = fmt::format("{} sent, {} received", run.pushed, run.pulled);
  if (run.refused != 0) says += fmt::format(", {} refused by Kelm", run.refused);
  return says;
}

// The index is held by value, so the store behind it lives through the waits; auth and clock are
// references and must outlive the coroutine. An install that stays local or has no session ends
// with true in the outcome's second field, while a missing index, an unreadable keyring or a
// failed sync ends with false.
asio::awaitable<store::PassOutcome> run_gensync(std::shared_ptr<store::Index> index,
                                                cloud::AuthState& auth, const Clock& clock) {
  if (cloud::local_only()) co_return store::PassOutcome{"This install does not sign in to Kelm", true, false};
  if (!index) co_return store::PassOutcome{"no index", false, false};
  auto opened = index->get();
  if (!opened) co_return store::PassOutcome{"no index", false, false};
  store::Store& store = opened->get();
  auto tokens = co_await cloud::keychain_read_timed();
  // A failed read and an empty keyring are kept apart: the first says nothing about the session,
  // the second means there is none.
  if (!tokens) co_return store::PassOutcome{"system keyring locked", false, false};
  if (!*tokens) co_return store::PassOutcome{"Not signed in to Kelm", true, false};

  SyncRun run;
  // Taken before the first step, so the saved run carries the time it began.
  run.at = format_rfc3339_fewest(clock.now());
  auto done = co_await sync_steps(store, auth, run);
  if (!done) run.trouble = "Could not sync: " + done.error().message;
  // Saved before the outcome is chosen, so a failed run is recorded too, with its trouble and the
  // counts it had reached.
  runtime::run_blocking([&] { save_sync_run(store, run); });
  if (run.trouble) co_return store::PassOutcome{*run.trouble, false, false};
  co_return store::PassOutcome{sync_outcome(run), true, run.more};
}

}  // namespace kelm::devices
