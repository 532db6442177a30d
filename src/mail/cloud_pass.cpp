/*
 * Brings a cloud mailbox into the local store in one pass: it checks the account and its mail
 * scope, lists messages page by page, classifies them, fetches a limited number of bodies and
 * groups everything into chains. The steps hand work to each other through the store, so their
 * order matters. Requests to the service are awaited, while store work goes through
 * runtime::run_blocking. A first page that cannot be listed ends the pass, whereas trouble with a
 * later page or a single body is reported as an event and the pass carries on. An outer function
 * wraps this in a trace span and notes the attempt, whether it worked or not.
 */
#include "mail/cloud_pass.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "cloud/account.h"
#include "cloud/commands.h"
#include "core/display_name.h"
#include "core/text.h"
#include "core/time.h"
#include "core/trouble.h"
#include "index/chains.h"
#include "index/noise_store.h"
#include "index/owner_set.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::mail {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cloud::CloudError;

constexpr std::uint32_t kPageSize = 100;
// Together with the page size this caps a full pass at 2000 x 100 = 200,000 listed messages, and
// an incremental one at 40 x 100 = 4,000.
constexpr std::uint64_t kFullPages = 2000;
constexpr std::uint64_t kIncrementalPages = 40;
constexpr std::uint64_t kQuietPagesToStop = 2;
// One budget for both sources of bodies: the rescue window takes from it first and the backlog
// gets what remains.
constexpr std::int64_t kBodiesPerRun = 200;
constexpr std::int64_t kClassifyPerRun = 5000;
// Ages, not dates, so the larger number is the older edge. The band between 32 and 25 days back is
// seven days wide, and its bodies are fetched before the backlog.
constexpr std::chrono::hours kRescueOlderEdge = 32 * 24h;
constexpr std::chrono::hours kRescueNewerEdge = 25 * 24h;

// Both spellings of a direction come down to the short one. An unknown word becomes no direction
// at all instead of being stored as it stands.
std::optional<std::string> stored_direction(const std::optional<std::string>& direction) {
  if (!direction) return std::nullopt;
  if (*direction == "in" || *direction == "inbound") return "in";
  if (*direction == "out" || *direction == "outbound") return "out";
  if (*direction == "draft") return "draft";
  return std::nullopt;
}

// The process's clock: the cloud mailbox pass also runs as the start-up catch-up and the index
// sync, which have no pass handle.
std::string instant_ago(std::chrono::hours age) { return format_rfc3339(now() - age); }

// A span event of the run: the run's trace, the root span as its parent.
void record_event(const store::Span& span, store::Store& store, std::string_view name,
                  std::uint64_t count) {
  const store::FactIds ids{span.trace_id, store::new_span_id(), span.span_id};
  // The cap keeps a huge unsigned count from turning negative in the cast. A failed write is
  // dropped on purpose, so that trace keeping cannot end a mail pass.
  runtime::run_blocking([&] {
    (void)store::record_fact(store, store::FactEvent::kSynced, name,
                              static_cast<std::int64_t>(std::min<std::uint64_t>(count, INT64_MAX)),
                              std::nullopt, ids);
  });
}

// Recipients are reduced to their addresses, without names. The body state and purge time travel
// along, so an answer without text still records what the service said about it.
index::FetchedDetail detail_from(const cloud::EmailDetail& email) {
  index::FetchedDetail detail;
  detail.id = email.id;
  for (const auto& to : email.to) detail.to.push_back(to.email);
  for (const auto& cc : email.cc) detail.cc.push_back(cc.email);
  detail.server_body_state = email.body_state;
  detail.body = email.body_text;
  detail.body_html = email.body_html;
  detail.body_purged_at = email.body_purged_at;
  return detail;
}

// For requests that brought back no message: the state is a word chosen by the caller, and
// recipients and body stay unset.
index::FetchedDetail detail_without_body(std::string id, std::string state) {
  index::FetchedDetail detail;
  detail.id = std::move(id);
  detail.server_body_state = std::move(state);
  return detail;
}

// Failures after which no further body of this run can succeed: the connection, the session and
// the service's rate limit. Anything else belongs to the one message.
bool ends_the_bodies(const CloudError& error) {
  // There is no default case, so a compiler's switch warning can point out a kind added later. A
  // value outside the list reaches the last return and ends the bodies.
  switch (error.kind) {
    case CloudError::Kind::NotSignedIn:
    case CloudError::Kind::Stale:
    case CloudError::Kind::MissingScope:
    case CloudError::Kind::Refused:
    case CloudError::Kind::NoOrganization:
    case CloudError::Kind::RateLimited:
      return true;
    case CloudError::Kind::NotFound:
      return false;
    case CloudError::Kind::Other:
      // This kind covers both sorts of failure: an unreachable service ends the bodies, anything
      // else counts against the one message.
      return error.unreachable;
  }
  return true;
}

// The ids stand in fetching order. The first from_window of them come from the rescue window, the
// rest from the backlog.
struct BodyList {
  std::vector<std::string> ids;
  std::size_t from_window = 0;
};

Result<BodyList> body_list(store::Store& store) {
  std::string older = instant_ago(kRescueOlderEdge);
  KELM_TRY(auto purged, runtime::run_blocking([&] { return index::latest_purged_received_at(store); }));
  // The service keeps no body older than the newest one it purged: asking for those is wasted.
  if (purged && *purged > older) older = *purged;
  const std::string newer = instant_ago(kRescueNewerEdge);
  KELM_TRY(auto window, runtime::run_blocking([&] {
             return index::cloud_bodies_in_window(store, older, newer, kBodiesPerRun);
           }));
  BodyList list{std::move(window), 0};
  // Must be taken before the backlog is appended, because the pass tells rescued bodies from
  // others by their position.
  list.from_window = list.ids.size();
  // With 60 ids from the window, the backlog is asked for 140. Duplicates dropped below are not
  // replaced, so the list may end up shorter than the budget.
  const auto wanted = kBodiesPerRun - static_cast<std::int64_t>(list.from_window);
  if (wanted > 0) {
    KELM_TRY(auto backlog,
             runtime::run_blocking([&] { return index::cloud_bodies_backlog(store, wanted); }));
    for (auto& id : backlog) {
      // A message may turn up in both queries; a second entry would fetch it again and count it
      // twice.
      if (std::find(list.ids.begin(), list.ids.end(), id) == list.ids.end()) {
        list.ids.push_back(std::move(id));
      }
    }
  }
  return list;
}

}  // namespace

// Sets neither body nor recipients; those are recorded later, message by message, through
// record_message_detail.
index::NewMessage message_from_email(const cloud::EmailListItem& item, std::string_view account) {
  index::NewMessage message;
  message.id = item.id;
  message.account = std::string(account);
  message.thread_id = item.thread_id;
  if (item.subject) message.subject = bounded_subject(*item.subject);
  message.from_email = item.from.email;
  if (item.from.name) message.from_name = bounded_display_name(*item.from.name);
  message.received_at = item.received_at;
  message.snippet = item.snippet;
  message.is_read = item.is_read;
  message.is_starred = item.is_starred;
  message.has_attachments = item.has_attachments;
  message.importance = item.importance_score;
  // Without an analysis these fields keep their defaults, so a missing one is not mistaken for an
  // answer.
  if (item.analysis) {
    message.intent = item.analysis->intent;
    message.urgency = item.analysis->urgency;
    message.needs_reply = item.analysis->needs_reply;
    message.analysis_summary = item.analysis->summary;
  }
  message.direction = stored_direction(item.direction);
  return message;
}

std::vector<index::NewMessage> messages_from_emails(const std::vector<cloud::EmailListItem>& items,
                                                    std::string_view account) {
  std::vector<index::NewMessage> messages;
  messages.reserve(items.size());
  for (const auto& item : items) messages.push_back(message_from_email(item, account));
  return messages;
}

asio::awaitable<Result<ingest::IngestReport>> sync_cloud_mail(cloud::AuthState& auth,
                                                              store::Store& store,
                                                              ingest::ProgressChannel progress,
                                                              const store::Span& span, bool full,
                                                              CloudPassHooks hooks) {
  auto account = co_await cloud::refresh_owner_set(auth, store);
  if (!account) co_return fail(cloud::to_error(account.error()));
  const std::string account_id = account->org.id;
  const auto& scopes = account->scopes;
  // Checked before the hooks and the first listing, so an older session gets an instruction it can
  // follow and nothing has been changed on its behalf.
  if (std::find(scopes.begin(), scopes.end(), kMailReadScope) == scopes.end()) {
    co_return fail(
        "this session was signed in before Kelm could read mail. Sign out and in again to grant " +
        std::string(kMailReadScope));
  }
  // Either hook may be empty. Both run before any message of this pass is stored under the
  // account, and an error from one ends the pass.
  if (hooks.rehome_local_account) {
    KELM_CO_TRY_VOID(runtime::run_blocking([&] { return hooks.rehome_local_account(store, account_id); }));
  }
  if (hooks.seed_chief_of_staff) {
    KELM_CO_TRY_VOID(runtime::run_blocking([&] { return hooks.seed_chief_of_staff(store, account_id); }));
  }

  ingest::IngestReport report;
  report.account = account_id;
  const std::uint64_t page_limit = full ? kFullPages : kIncrementalPages;
  std::optional<std::string> cursor;
  std::uint64_t quiet = 0;
  for (std::uint64_t page = 1; page <= page_limit; ++page) {
    auto listed = co_await cloud::emails_list(auth, cursor, kPageSize);
    if (!listed) {
      ingest::emit_ingest_event(progress, ingest::progress::Trouble{"list", listed.error().message});
      // If the first page fails there is nothing to work with, so the caller gets the error. A
      // later failure keeps the pages already stored, marks the report as truncated and goes on to
      // the remaining steps.
      if (page == 1) co_return fail(cloud::to_error(listed.error()));
      report.truncated = true;
      break;
    }
    const auto batch = messages_from_emails(listed->emails, account_id);
    // Each page is stored before the next is asked for, so a listing that breaks off loses none of
    // the earlier pages.
    KELM_CO_TRY(auto counts, runtime::run_blocking([&] { return index::upsert_message(store, batch); }));
    report.pages = page;
    report.seen += batch.size();
    report.inserted += counts.inserted;
    report.updated += counts.updated;
    ingest::emit_ingest_event(progress, ingest::progress::Page{page, batch.size(), counts.inserted,
                                                               counts.updated});
    cursor = std::move(listed->next_cursor);
    // Comes before the limit test below, so a mailbox that ends exactly on the last allowed page
    // is not reported as truncated.
    if (batch.empty() || !cursor) break;
    if (!full) {
      // Only inserts count as news, not updates. Pages with 0, 3, 0 and 0 inserts take the counter
      // to 1, 0, 1 and 2, and the pass stops after the fourth.
      quiet = counts.inserted > 0 ? 0 : quiet + 1;
      if (quiet >= kQuietPagesToStop) break;
    }
    if (page == page_limit) report.truncated = true;
  }

  // Saved as soon as the listing is over, so it stands even if classification or the bodies fail
  // afterwards.
  KELM_CO_TRY_VOID(runtime::run_blocking(
      [&] { return store::save_setting(store, store::kEmailsLastPassAt, now_rfc3339()); }));
  record_event(span, store, "listed", report.inserted + report.updated);
  if (full) {
    KELM_CO_TRY_VOID(runtime::run_blocking(
        [&] { return store::save_setting(store, store::kEmailsLastFullPassAt, now_rfc3339()); }));
  }

  // The single address steps in only when the account gives no list.
  std::vector<std::string> owners = account->user.emails;
  if (owners.empty()) owners.push_back(account->user.email);
  owners = index::normalise_addresses(std::move(owners));
  KELM_CO_TRY(auto classified, runtime::run_blocking([&] {
                return index::classify_unclassified(store, owners, kClassifyPerRun);
              }));
  KELM_CO_TRY(auto promoted, runtime::run_blocking([&] { return index::promote_alerts(store); }));
  // Recorded only when something was promoted, as with the classified count below; the listed
  // event is written even for zero.
  if (promoted > 0) record_event(span, store, "alerts_promoted", static_cast<std::uint64_t>(promoted));
  if (classified > 0) {
    report.classified = static_cast<std::uint64_t>(classified);
    record_event(span, store, "classified", report.classified);
  }

  // Chosen after the pages are stored, so messages that arrived in this very pass can be picked
  // too.
  KELM_CO_TRY(auto bodies, body_list(store));
  for (std::size_t at = 0; at < bodies.ids.size(); ++at) {
    const std::string& id = bodies.ids[at];
    auto fetched = co_await cloud::emails_get(auth, id);
    if (fetched) {
      const auto detail = detail_from(*fetched);
      KELM_CO_TRY_VOID(runtime::run_blocking([&] { return index::record_message_detail(store, detail); }));
      ++report.bodies_fetched;
      // With from_window at 3, positions 0 to 2 count as rescued and later ones only as fetched.
      if (at < bodies.from_window) ++report.bodies_rescued;
      ingest::emit_ingest_event(progress, ingest::progress::Body{at + 1, bodies.ids.size()});
      continue;
    }
    // A missing message is an answer rather than trouble: it is recorded and counted, no trouble
    // event is sent, and the loop goes on.
    if (fetched.error().kind == CloudError::Kind::NotFound) {
      const auto gone = detail_without_body(id, "not_found");
      KELM_CO_TRY_VOID(runtime::run_blocking([&] { return index::record_message_detail(store, gone); }));
      ++report.bodies_gone;
      continue;
    }
    ingest::emit_ingest_event(progress, ingest::progress::Trouble{"body", fetched.error().message});
    // Stands before the write below, so a lost connection or a rate limit does not mark this
    // message as failed.
    if (ends_the_bodies(fetched.error())) break;
    // One message the service cannot give: recorded, so that it does not hold up the others and
    // the next runs, which would otherwise ask for it first every time.
    const auto failed = detail_without_body(id, "fetch_failed");
    KELM_CO_TRY_VOID(runtime::run_blocking([&] { return index::record_message_detail(store, failed); }));
  }
  // A run that only met missing messages still leaves an event, with a count of 0.
  if (report.bodies_fetched > 0 || report.bodies_gone > 0) {
    record_event(span, store, "bodies", report.bodies_fetched);
  }
  if (report.bodies_rescued > 0) record_event(span, store, "rescued", report.bodies_rescued);

  // Reached even when the bodies were cut short, so newly listed messages still get their chains.
  KELM_CO_TRY(auto chains, runtime::run_blocking([&] { return index::assign_chains(store); }));
  report.chains = chains.chains;
  report.largest_chain = chains.largest;
  report.singletons = chains.singletons;
  report.thread_fallbacks = chains.thread_fallbacks;
  ingest::emit_ingest_event(progress,
                            ingest::progress::Chains{chains.chains, chains.largest, chains.singletons,
                                                     chains.thread_fallbacks,
                                                     chains.summaries_invalidated});
  // Sent last, when the counts in the report are filled in. A pass that fails earlier returns
  // without it.
  ingest::emit_ingest_event(progress, ingest::progress::Done{report});
  co_return report;
}

asio::awaitable<Result<ingest::IngestReport>> mail_sync_pass(cloud::AuthState& auth,
                                                             store::Store& store,
                                                             ingest::ProgressChannel progress,
                                                             bool full, CloudPassHooks hooks,
                                                             ExportTraces export_traces) {
  store::Span span = store::start_trace(store::FactEvent::kSynced, full ? "full" : "incremental");
  // The pass only borrows the span, which must stay whole until this await has returned; it is
  // moved away below.
  auto result = co_await sync_cloud_mail(auth, store, std::move(progress), span, full,
                                         std::move(hooks));
  // Runs for success and failure alike. The attempt time is therefore saved even when the first
  // page failed, a case in which the last-pass time stays untouched.
  runtime::run_blocking([&] {
    if (result) {
      store::finish_span_with_count(
          std::move(span), store,
          static_cast<std::int64_t>(std::min<std::uint64_t>(result->inserted + result->updated,
                                                            INT64_MAX)));
    } else {
      // The span carries only a class drawn from the error; the full text goes into the trouble
      // setting.
      store::finish_span_as(std::move(span), store, store::FactEvent::kCommandFailed,
                             trouble_class(result.error()));
    }
    (void)store::save_setting(store, store::kEmailsLastAttemptAt, now_rfc3339());
    (void)store::save_setting(store, store::kEmailsLastTrouble, result ? "" : result.error());
  });
  // The program's own step is model::export_traces, handed in by whoever runs the pass; its
  // failures stay with it.
  if (export_traces) co_await export_traces(store);
  // The caller gets the pass's own result, whatever became of the settings above or the trace
  // export.
  co_return result;
}

}  // namespace kelm::mail
