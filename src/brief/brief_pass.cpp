/*
 * Writes the day's brief: run_brief_job picks route, model and session, run_brief_pass does the
 * work, and brief_pass_outcome turns its report into a sentence. A pass first renews the stored
 * narrative when it is due, then, when signed in, asks for the account's brief lock, which can end
 * the run early. It then gathers what is owed, the calendar, tasks and the state of mail, with a
 * coverage value for each, so that the model and the later checks can tell an empty source from an
 * unread one. The checked answer is saved in the store before it is pushed, and the lock is
 * completed after the account accepts it. The narrative step must come before the brief's facts
 * are built, because the two meet through the store.
 */
#include "brief/brief_pass.h"

#include <algorithm>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/agents_table.h"
#include "brief/brief_prompt.h"
#include "brief/coverage_checks.h"
#include "brief/era_lines.h"
#include "brief/narrative.h"
#include "brief/recent_chains.h"
#include "brief/text_checks.h"
#include "cloud/account.h"
#include "cloud/api_call.h"
#include "cloud/command_args.h"
#include "cloud/commands.h"
#include "cloud/endpoints.h"
#include "cloud/tokens.h"
#include "core/text.h"
#include "core/time.h"
#include "devices/brief_lock.h"
#include "devices/device.h"
#include "devices/gensync.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/flags.h"
#include "index/mail_queries.h"
#include "index/sync_rows.h"
#include "ledger/age_sweep.h"
#include "ledger/ledger_views.h"
#include "mailtext/noise.h"
#include "memory/memory_queries.h"
#include "model/reading_model.h"
#include "model/router.h"
#include "model/settings.h"
#include "runtime/runtime.h"
#include "store/settings.h"

namespace kelm::brief {

namespace {

namespace asio = boost::asio;
using cloud::ReadingState;
using cloud::SourceCoverage;

constexpr std::int64_t kRecentChains = 60;
constexpr std::uint64_t kMostOwed = 10;
// Four pages of 50 let a run ask for up to 200 events; a cursor still left after that makes the
// calendar partial.
constexpr std::size_t kMostCalendarPages = 4;
constexpr std::uint32_t kCalendarPageSize = 50;
// Five pages of 100 let a run ask for up to 500 tasks, of which at most kTasksShown reach the
// prompt.
constexpr std::size_t kMostTaskPages = 5;
constexpr std::uint32_t kTaskPageSize = 100;
constexpr std::size_t kTasksShown = 8;
constexpr std::size_t kMostCorrectionPages = 10;
constexpr std::size_t kModelLabelBytes = 100;
// Twenty minutes, used when the lock of another computer carries an expiry that does not parse.
constexpr auto kLockRetry = std::chrono::seconds(1200);
constexpr std::string_view kNarrativeKind = "narrative";
constexpr std::string_view kNarrativeId = "founder";
constexpr std::string_view kBriefKind = "brief";
// Stored beside the narrative. Changing this value makes the next run write the narrative again,
// even if one was already written that day.
constexpr std::string_view kCurrentPolicy = "2";
constexpr std::string_view kNoMailbox = "no mailbox is connected";
constexpr std::string_view kNoBrief = "the model's answer had no brief in it";

SourceCoverage coverage(ReadingState reading, std::optional<std::string> reason = std::nullopt,
                        std::uint64_t items = 0) {
  SourceCoverage out;
  out.reading = reading;
  out.items = items;
  out.reason = std::move(reason);
  return out;
}

bool complete(const SourceCoverage& source) { return source.reading == ReadingState::kComplete; }

// The switch has no default label, so a compiler can still warn about a kind that is not handled;
// the return after it covers a value no case names.
std::string unavailable_reason(const cloud::CloudError& error) {
  switch (error.kind) {
    case cloud::CloudError::Kind::NotSignedIn:
      return "signed out of Kelm";
    case cloud::CloudError::Kind::MissingScope:
      return "Kelm needs permission again";
    case cloud::CloudError::Kind::RateLimited:
      return "Kelm asked too often; it will try again";
    case cloud::CloudError::Kind::Stale:
    case cloud::CloudError::Kind::Refused:
    case cloud::CloudError::Kind::NoOrganization:
    case cloud::CloudError::Kind::NotFound:
    case cloud::CloudError::Kind::Other:
      return "could not be reached";
  }
  return "could not be reached";
}

// The coverage of a paged source: what failed before any page, what stopped early, or complete.
SourceCoverage paged_coverage(const std::optional<cloud::CloudError>& failure, std::size_t pages,
                              bool more_left, std::uint64_t items, std::string_view partly) {
  // Without a single page there is nothing to show, so the error itself becomes the reason and the
  // item count stays 0.
  if (failure && pages == 0)
    return coverage(ReadingState::kUnavailable, unavailable_reason(*failure));
  // A failure on the third page keeps the items of the first two and reports them as partial. The
  // reason is then `partly`, and the error's own text is dropped.
  if (failure || more_left) return coverage(ReadingState::kPartial, std::string(partly), items);
  return coverage(ReadingState::kComplete, std::nullopt, items);
}

// The instant `wall` of the local day as the service's query wants it: UTC, "+00:00", no fraction.
std::string window_edge(WallTime wall) { return format_rfc3339_fewest(local_to_instant(wall)); }

// Read once per run and shared by the narrative and the brief, so both describe the same chains.
// `counts` is computed from exactly the ids in `chains`, so the two belong together.
struct Common {
  std::optional<std::string> mailbox;
  std::optional<std::string> chief_of_staff;
  std::vector<index::Chain> chains;
  ChainSimulationCounts counts;
};

Result<Common> common_reads(store::Store& store) {
  Common out;
  KELM_TRY(out.mailbox, index::mail_account(store));
  KELM_TRY(out.chief_of_staff, agents::cos_account(store));
  KELM_TRY(out.chains, index::recent_chains(store, kRecentChains));
  std::vector<std::string> ids;
  ids.reserve(out.chains.size());
  for (const auto& chain : out.chains) ids.push_back(chain.id);
  KELM_TRY(out.counts, index::chain_simulation_check(store, ids));
  return out;
}

// `doc` can be set while `data` is empty, when the stored text does not read as a narrative. The
// dates of the old document still count then, but its content and version do not.
struct PreviousNarrative {
  std::optional<index::GeneratedDoc> doc;
  std::optional<cloud::NarrativeData> data;
  std::optional<std::string> date;
};

Result<PreviousNarrative> previous_narrative(store::Store& store) {
  PreviousNarrative out;
  KELM_TRY(out.doc, index::load_generated_doc(store, kNarrativeKind, kNarrativeId));
  if (!out.doc) return out;
  if (auto data = cloud::read_narrative_data(out.doc->data)) out.data = std::move(*data);
  // Taken from updated_at and not generated_at, which keeps the time of the first narrative and
  // would make it look overdue each day.
  out.date = local_date_of(out.doc->updated_at);
  return out;
}

struct Corrections {
  std::vector<Correction> read;
  std::optional<std::string> newest_cursor;  // none when a page failed or none carried one
};

// Follows the service's own cursor: each page's latest_at becomes the `since` of the next request.
// With no stored cursor, the first request carries no query at all.
asio::awaitable<Corrections> read_corrections(cloud::AuthState& auth,
                                              std::optional<std::string> since) {
  Corrections out;
  std::optional<std::string> cursor = std::move(since);
  // If the page limit is reached while more corrections remain, newest_cursor points at the last
  // page that carried one, so the next stored narrative lets a later run carry on from there.
  for (std::size_t page = 0; page < kMostCorrectionPages; ++page) {
    cloud::ApiRequest request;
    request.path = cloud::with_query("/v1/narrative/corrections",
                                     cursor ? cloud::query_pair("since", *cursor) : std::string());
    auto read =
        co_await cloud::api_read<cloud::CorrectionsPage>(auth, std::move(request), "corrections");
    if (!read) {
      // What came before the failure still goes to the prompt, but the cursor stays where it
      // was, so that the next run asks for these corrections again.
      out.newest_cursor.reset();
      co_return out;
    }
    for (auto& correction : read->corrections) {
      out.read.push_back({std::move(correction.topic), std::move(correction.insight)});
    }
    if (read->latest_at) {
      cursor = read->latest_at;
      out.newest_cursor = read->latest_at;
    }
    if (!read->has_more) break;
  }
  co_return out;
}

// Saves the document, then the policy, then the cursor, and stops at the first failure. With the
// cursor last, corrections are not marked as read before the narrative that used them is stored.
Result<void> store_narrative(store::Store& store, const cloud::NarrativeData& narrative,
                             const PreviousNarrative& previous, const std::string& at,
                             const std::optional<std::string>& cursor) {
  index::GeneratedDoc doc;
  doc.kind = kNarrativeKind;
  doc.id = kNarrativeId;
  doc.data = cloud::write_narrative_data(narrative);
  // The first narrative's generated_at is carried through each rewrite; updated_at alone moves.
  doc.generated_at = previous.doc ? previous.doc->generated_at : at;
  doc.updated_at = at;
  KELM_TRY_VOID(index::save_generated_doc(store, doc));
  KELM_TRY_VOID(store::save_setting(store, store::kNarrativePolicy, kCurrentPolicy));
  // No cursor means a page failed, none carried one or corrections were not asked for; the stored
  // cursor then stays as it is.
  if (cursor) KELM_TRY_VOID(store::save_setting(store, store::kNarrativeCorrectionsSince, *cursor));
  return {};
}

// Whether a narrative was stored; an error ends the brief run.
asio::awaitable<Result<bool>> narrative_step(store::Store& store, const BriefRun& run,
                                             const Common& common, const std::string& label) {
  const std::string today = local_day(run.now);
  auto previous = runtime::run_blocking([&] { return previous_narrative(store); });
  if (!previous) co_return fail(previous.error());
  auto policy =
      runtime::run_blocking([&] { return store::load_setting(store, store::kNarrativePolicy); });
  if (!policy) co_return fail(policy.error());
  // Day strings compare in date order, so a narrative dated today, or later after the clock was
  // set back, is left alone. One from yesterday, one without a date or one stored under another
  // policy is written again.
  if (*policy == kCurrentPolicy && previous->date && *previous->date >= today) co_return false;

  NarrativeFacts facts;
  facts.date_label = label;
  facts.now = run.now;
  facts.marked = common.counts;
  // The chief of staff account's memory is preferred and the mailbox is the fallback; with
  // neither, the memory facts stay empty.
  if (const auto& account = common.chief_of_staff ? common.chief_of_staff : common.mailbox) {
    auto entries =
        runtime::run_blocking([&] { return memory::list_memory_entries(store, *account); });
    // Memory is optional to the prompt: a failed read leaves it empty and the narrative is still
    // written. The phases below are treated the same way.
    if (entries) facts.memory = std::move(*entries);
  }
  Corrections corrections;
  if (run.session && !cloud::local_only()) {
    auto since = runtime::run_blocking(
        [&] { return store::load_setting(store, store::kNarrativeCorrectionsSince); });
    // A cursor that cannot be loaded counts as none, so the corrections are asked for without a
    // starting point and the run goes on.
    std::optional<std::string> cursor = since ? *since : std::nullopt;
    corrections = co_await read_corrections(*run.session, std::move(cursor));
  }
  facts.corrections = correction_lines(corrections.read);
  facts.recent = select_recent_chains(common.chains, run.now, common.counts);
  if (common.mailbox) {
    auto phases =
        runtime::run_blocking([&] { return eras_for_brief(store, *common.mailbox, run.now); });
    if (phases) facts.phases = std::move(*phases);
  }
  if (previous->data) facts.previous = previous->data->content;
  facts.previous_date = previous->date;

  // Kept as a separate string because the prompt and parse_narrative_answer both need it; the
  // request itself is moved into the model call.
  const std::string user_message = narrative_user_message(facts);
  const std::string facts_text = narrative_facts_text(facts);
  model::ModelRequest request;
  request.prompt = user_message;
  request.system = std::string(kNarrativeSystemPrompt);
  request.model = run.model;
  request.max_tokens = 1500;
  request.context_size = 16384;
  request.temperature = 0.3f;
  auto reply =
      co_await model::route_model_call(run.base_url, run.session, std::move(request), run.route);
  if (!reply) {
    // An unavailable model ends the whole run, since the brief needs a model as well. Other model
    // errors give up on the narrative alone, and the brief goes on with the one already stored.
    if (reply.error().kind == model::ModelError::Kind::kUnavailable)
      co_return fail(model::to_error(reply.error()));
    co_return false;
  }
  // The previous version number is passed along, or 0 when there is no readable narrative.
  const auto narrative = parse_narrative_answer(reply->text, user_message, facts_text,
                                                previous->data ? previous->data->version : 0);
  // An answer that does not parse changes nothing in the store: the old narrative and the
  // corrections cursor both stay, so the next run tries again with the same corrections.
  if (!narrative) co_return false;
  // Read after the model call, so the stored time is that of the writing and not run.now.
  const std::string at = run.clock->now_rfc3339();
  auto stored = runtime::run_blocking(
      [&] { return store_narrative(store, *narrative, *previous, at, corrections.newest_cursor); });
  if (!stored) co_return fail(stored.error());
  co_return true;
}

// `asks` is none when the ledger was not or could not be read; an empty list means it was read and
// held nothing to show. Calendar and Tasks keep the same distinction.
struct Owed {
  SourceCoverage coverage;
  std::optional<std::vector<ledger::Obligation>> asks;
};

struct OwedRead {
  std::vector<ledger::Obligation> asks;
  index::ChainCoverage conversations;
};

Owed owed_source(store::Store& store, const std::optional<std::string>& mailbox,
                 const Clock& clock) {
  if (!mailbox) return {coverage(ReadingState::kNotChecked, std::string(kNoMailbox)), std::nullopt};
  // What aged past the age rule since it was stored is retired first, as the ledger's own lists do.
  auto read = runtime::run_blocking([&]() -> Result<OwedRead> {
    OwedRead out;
    KELM_TRY_VOID(ledger::retire_aged(store, *mailbox, clock.now_rfc3339()));
    KELM_TRY(out.asks, ledger::obligations_for_account(store, *mailbox, false, kMostOwed));
    // chain_coverage works on the store lock, which is held from here until the lambda returns.
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(out.conversations,
             index::chain_coverage(lock, *mailbox, index::Coverage::kExtraction));
    return out;
  });
  if (!read) {
    return {coverage(ReadingState::kUnavailable, "the ledger could not be read"), std::nullopt};
  }
  // Done before `items` is counted, so the coverage matches the asks handed on. An ask without an
  // evidence subject is kept.
  std::erase_if(read->asks, [](const ledger::Obligation& ask) {
    return ask.evidence_subject && mailtext::noise::simulated(*ask.evidence_subject);
  });
  const auto items = static_cast<std::uint64_t>(read->asks.size());
  // A conversation not read yet may hold an ask the ledger does not have: until every one is
  // read, what is owed is known only in part, and the brief must not call it empty.
  const index::ChainCoverage& left = read->conversations;
  // With 3 waiting of 40, the reason reads "3 of 40 conversations still to be read"; with a total
  // of 1 it says "conversation". The asks already found are still returned.
  if (left.waiting > 0) {
    return {coverage(ReadingState::kPartial,
                     fmt::format("{} of {} conversation{} still to be read", left.waiting,
                                 left.chains_with_text, left.chains_with_text == 1 ? "" : "s"),
                     items),
            std::move(read->asks)};
  }
  return {coverage(ReadingState::kComplete, std::nullopt, items), std::move(read->asks)};
}

struct Calendar {
  SourceCoverage coverage;
  std::optional<std::vector<cloud::BriefEvent>> events;
};

// Reads today's events, page by page, for the local day that holds `wall`. A failed page ends the
// loop but does not discard the pages before it.
asio::awaitable<Calendar> calendar_source(cloud::AuthState& auth, WallTime wall) {
  // `wall` holds local clock time in a UTC-typed value, so flooring it gives local midnight, which
  // window_edge then turns into a real instant. Two hours east of UTC, the window starts at 22:00
  // UTC of the day before.
  const auto midnight = date::floor<date::days>(wall.as_utc);
  cloud::CalendarQuery query;
  query.from = window_edge({midnight});
  // The day is added to the wall time before conversion, so the window ends at the next local
  // midnight even on a day of 23 or 25 hours.
  query.to = window_edge({midnight + date::days(1)});
  query.limit = kCalendarPageSize;
  std::vector<cloud::CalendarEvent> events;
  std::optional<cloud::CloudError> failure;
  std::size_t pages = 0;
  bool more_left = false;
  while (pages < kMostCalendarPages) {
    auto page = co_await cloud::calendar_list(auth, query);
    if (!page) {
      failure = std::move(page.error());
      break;
    }
    ++pages;
    for (auto& event : page->events) events.push_back(std::move(event));
    // Keeps its value when the page limit ends the loop, which is how paged_coverage learns that
    // something was left unread.
    more_left = page->next_cursor.has_value();
    if (!more_left) break;
    query.cursor = std::move(page->next_cursor);
  }
  Calendar out;
  // The item count is that of the events as received, before calendar_lines turns them into brief
  // events.
  out.coverage =
      paged_coverage(failure, pages, more_left, events.size(), "not every event today was read");
  // A partial calendar still hands over its events; they are withheld only when no page could be
  // read.
  if (out.coverage.reading != ReadingState::kUnavailable) out.events = calendar_lines(events);
  co_return out;
}

struct Tasks {
  SourceCoverage coverage;
  std::optional<std::vector<TaskLine>> shown;
};

asio::awaitable<Tasks> tasks_source(cloud::AuthState& auth, WallTime wall) {
  // Tomorrow as a local day, so tasks dated up to and including tomorrow qualify, overdue ones
  // among them.
  const std::string horizon =
      local_day(local_to_instant({date::floor<date::days>(wall.as_utc) + date::days(1)}));
  std::vector<TaskLine> kept;
  std::optional<cloud::CloudError> failure;
  std::optional<std::string> cursor;
  std::size_t pages = 0;
  bool more_left = false;
  while (pages < kMostTaskPages) {
    auto page = co_await cloud::tasks_list(auth, cursor, kTaskPageSize);
    if (!page) {
      failure = std::move(page.error());
      break;
    }
    ++pages;
    for (const auto& task : page->tasks) {
      // Filtering happens here, page by page, so `kept` holds just the tasks with a qualifying
      // day, in the order the service sent them.
      if (auto due = task_due_date(task, horizon)) kept.push_back({task.title, std::move(*due)});
    }
    more_left = page->next_cursor.has_value();
    if (!more_left) break;
    cursor = std::move(page->next_cursor);
  }
  Tasks out;
  // Must come before the list is cut: with 12 qualifying tasks, the coverage reports 12 while 8
  // are shown.
  out.coverage = paged_coverage(failure, pages, more_left, kept.size(), "not every task was read");
  if (out.coverage.reading != ReadingState::kUnavailable) {
    if (kept.size() > kTasksShown) kept.resize(kTasksShown);
    out.shown = std::move(kept);
  }
  co_return out;
}

struct MailInputs {
  std::vector<index::MailAccountRow> connected;
  std::optional<std::string> last_pass_at;
};

Result<MailInputs> mail_inputs(store::Store& store) {
  MailInputs out;
  KELM_TRY(out.connected, index::list_mail_accounts(store));
  KELM_TRY(out.last_pass_at, store::load_setting(store, store::kEmailsLastPassAt));
  return out;
}

// Reads the narrative back from the store, so the brief gets the one just written or, if that step
// wrote none, the earlier one. A missing or unreadable narrative gives none; only a store error
// fails.
Result<std::optional<std::string>> narrative_for_brief(store::Store& store) {
  KELM_TRY(auto doc, index::load_generated_doc(store, kNarrativeKind, kNarrativeId));
  if (!doc) return std::optional<std::string>();
  auto data = cloud::read_narrative_data(doc->data);
  if (!data) return std::optional<std::string>();
  return std::optional<std::string>(std::move(data->content));
}

// Anything short of complete is listed, including sources that were not checked, so a signed-out
// run names calendar and tasks. The words go straight into brief_outcome_sentence.
std::vector<std::string> unread_sources(const cloud::BriefCoverage& c) {
  std::vector<std::string> out;
  if (!complete(c.owed)) out.emplace_back("what is owed");
  if (!complete(c.mail)) out.emplace_back("mail");
  if (!complete(c.calendar)) out.emplace_back("calendar");
  if (!complete(c.tasks)) out.emplace_back("tasks");
  return out;
}

// Whether the lock names this computer's own registration.
bool written_here(store::Store& store, const devices::Lock& lock) {
  // A lock without a device id cannot be matched to this computer, so it counts as another's.
  if (lock.device_id.empty()) return false;
  auto own = runtime::run_blocking(
      [&] { return store::load_setting(store, store::kDevicesDeviceId); });
  // Needs the setting to load, to be present and to match. If it cannot be read, the answer is no
  // and the lock is treated as another computer's.
  return own && *own && **own == lock.device_id;
}

std::string device_name_of(const devices::Lock& lock) {
  return lock.device_name.empty() ? std::string("another computer") : lock.device_name;
}

// kNotAccepted also stands for a push that never got an answer, so the caller leaves the lock
// uncompleted in both cases.
enum class Pushed : std::uint8_t { kAccepted, kNotAccepted, kOwnedElsewhere };

struct PushResult {
  Pushed pushed = Pushed::kNotAccepted;
  std::string owner;  // with kOwnedElsewhere: the computer that now writes today's brief
};

// Looks for the result with the brief's kind and this day's id. An answer that does not mention it
// counts as not accepted.
bool brief_accepted(const devices::PushAnswer& answer, std::string_view today) {
  for (const auto& result : answer.results) {
    if (result.kind == kBriefKind && result.id == today) return result.status == "accepted";
  }
  return false;
}

// Sends one brief and reports failures as kNotAccepted instead of an error, because the brief is
// already saved on this computer by then. The account refresh and the device id must both succeed
// before anything is sent.
asio::awaitable<PushResult> push_brief(store::Store& store, cloud::AuthState& auth,
                                       devices::PushItem item) {
  auto account = co_await cloud::refresh_account(auth);
  if (!account) co_return PushResult{};
  auto device = co_await devices::stored_device_id(store, auth);
  if (!device) co_return PushResult{};
  const std::string today = item.id;
  // The first exchange gets this list without a move, because the retry below sends the same items
  // again.
  std::vector<devices::PushItem> items{item};
  auto pushed = co_await devices::gensync_exchange(auth, *device, items);
  // Stale is the one error that leads to a second attempt; others fall through to kNotAccepted.
  if (!pushed && pushed.error().kind == cloud::CloudError::Kind::Stale) {
    // The lock changed hands during the run: push again only when it is ours once more.
    auto again = co_await devices::acquire_brief_lock(store, auth, today);
    if (!again) co_return PushResult{};
    if (const auto* held = std::get_if<devices::HeldElsewhere>(&*again)) {
      co_return PushResult{Pushed::kOwnedElsewhere, device_name_of(held->lock)};
    }
    // A lock completed by this computer does not stop the retry: the day's brief is still its own
    // to replace.
    if (const auto* done = std::get_if<devices::Done>(&*again);
        done && !written_here(store, done->lock)) {
      co_return PushResult{Pushed::kOwnedElsewhere, device_name_of(done->lock)};
    }
    // There is a single retry. A second stale answer ends as kNotAccepted.
    pushed = co_await devices::gensync_exchange(auth, *device, std::move(items));
  }
  if (!pushed) co_return PushResult{};
  co_return PushResult{brief_accepted(*pushed, today) ? Pushed::kAccepted : Pushed::kNotAccepted,
                       {}};
}

// The day is the id, so a brief written again that day is saved under the same kind and id. Unlike
// the narrative's, its generated_at starts anew with each writing.
index::GeneratedDoc brief_doc(const std::string& today, std::string data, const std::string& at) {
  index::GeneratedDoc doc;
  doc.kind = kBriefKind;
  doc.id = today;
  doc.for_date = today;
  doc.data = std::move(data);
  doc.generated_at = at;
  doc.updated_at = at;
  return doc;
}

// The saved brief as the account takes it: its data without the coverage, both instants those of
// this writing; none when the saved text does not read back as an object.
std::optional<devices::PushItem> brief_push_item(const index::GeneratedDoc& doc) {
  // With exceptions turned off, bad text parses to a discarded value, which is not an object and
  // so ends in none.
  auto data = nlohmann::json::parse(doc.data, nullptr, false);
  if (!data.is_object()) return std::nullopt;
  data.erase("coverage");
  return devices::PushItem{doc.kind,       doc.id, doc.for_date,   doc.updated_at,
                           doc.updated_at, false,  std::move(data)};
}

}  // namespace

// Gives the day an open task counts for, or none if its status is not one of these three or
// neither of its dates qualifies.
std::optional<std::string> task_due_date(const cloud::TaskListItem& task,
                                         std::string_view horizon) {
  if (task.status != "todo" && task.status != "waiting" && task.status != "in_progress") {
    return std::nullopt;
  }
  const auto qualifying =
      [&](const std::optional<std::string>& text) -> std::optional<std::string> {
    // Only the first ten characters count, so a full timestamp is judged by the date written in
    // it, without any shift to local time.
    if (!text || text->size() < 10) return std::nullopt;
    const std::string day = text->substr(0, 10);
    std::istringstream in(day);
    date::sys_days parsed;
    in >> date::parse("%Y-%m-%d", parsed);
    // Printing the parsed day back rejects text that parses loosely, such as a one-digit month
    // followed by other characters. The check also makes the string comparison with `horizon` a
    // true date comparison, as both are zero-padded.
    if (in.fail() || date::format("%Y-%m-%d", parsed) != day || day > horizon) return std::nullopt;
    return day;
  };
  // A due date past the horizon does not rule a task out: one due next week but scheduled for
  // today is given today's date.
  if (auto due = qualifying(task.due_date)) return due;
  return qualifying(task.scheduled_for);
}

// Returns an error when a needed read, a save or the brief's model call fails. When another
// computer has or is writing the brief, it succeeds with `outcome` set and brief_written false.
// Failures of the push do not turn a saved brief into an error.
asio::awaitable<Result<BriefPassReport>> run_brief_pass(store::Store& store, BriefRun run) {
  BriefPassReport report;
  const std::string today = local_day(run.now);
  const WallTime wall = local_wall_time(run.now);
  const std::string label = today_label(wall);
  const bool local = cloud::local_only();
  // A local-only install ignores a session the caller passed in. It is written back to `run` so
  // that narrative_step sees the same choice.
  cloud::AuthState* session = local ? nullptr : run.session;
  run.session = session;

  auto common = runtime::run_blocking([&] { return common_reads(store); });
  if (!common) co_return fail(common.error());

  // Runs before the lock is asked for, so this computer's narrative is kept up even on days when
  // another computer writes the brief.
  auto narrative = co_await narrative_step(store, run, *common, label);
  if (!narrative) co_return fail(narrative.error());
  report.narrative_updated = *narrative;

  bool holds_lock = false;
  if (session) {
    // If asking for the lock fails, the run carries on without it: the brief is still written and
    // pushed, but the lock is not completed at the end.
    auto lock = co_await devices::acquire_brief_lock(store, *session, today);
    if (lock) {
      const auto* done = std::get_if<devices::Done>(&*lock);
      // The day's brief completed by this very computer is still this computer's to write: written
      // again when the founder asks or the reading it said moved on, and sent as the newer one.
      if (done && !written_here(store, done->lock)) {
        auto saved = runtime::run_blocking(
            [&] { return store::save_setting(store, store::kBriefSettledFor, today); });
        if (!saved) co_return fail(saved.error());
        report.outcome = device_name_of(done->lock) + " already wrote today's brief";
        co_return report;
      }
      // Ends the run without a brief and stores when to ask again: the lock's own expiry, or
      // twenty minutes from now if that does not parse.
      if (const auto* held = std::get_if<devices::HeldElsewhere>(&*lock)) {
        // An expiry that does not read would make the scheduler ask again at every tick.
        const std::string retry = parse_rfc3339(held->lock.expires_at)
                                      ? held->lock.expires_at
                                      : format_rfc3339(run.clock->now() + kLockRetry);
        auto saved = runtime::run_blocking(
            [&] { return store::save_setting(store, store::kBriefRetryAfter, retry); });
        if (!saved) co_return fail(saved.error());
        report.outcome = device_name_of(held->lock) + " is writing today's brief";
        co_return report;
      }
      // False when this computer had already completed the day's lock, so a rewritten brief does
      // not complete it a second time.
      holds_lock = done == nullptr;
    }
  }

  cloud::BriefCoverage sources;
  Owed owed = owed_source(store, common->mailbox, *run.clock);
  sources.owed = owed.coverage;
  std::optional<std::vector<cloud::BriefEvent>> events;
  std::optional<std::vector<TaskLine>> tasks;
  if (session) {
    Calendar calendar = co_await calendar_source(*session, wall);
    sources.calendar = std::move(calendar.coverage);
    events = std::move(calendar.events);
    Tasks read = co_await tasks_source(*session, wall);
    sources.tasks = std::move(read.coverage);
    tasks = std::move(read.shown);
  } else {
    // Both cases arrive here with no session, so `local` is what tells them apart in the reason
    // shown.
    const std::string reason = local ? "this install is local-only" : "signed out of Kelm";
    sources.calendar = coverage(ReadingState::kNotChecked, reason);
    sources.tasks = coverage(ReadingState::kNotChecked, reason);
  }

  auto mail = runtime::run_blocking([&] { return mail_inputs(store); });
  if (!mail) co_return fail(mail.error());
  sources.mail =
      cloud::mail_coverage(common->mailbox, mail->connected, mail->last_pass_at, run.clock->now());

  auto background = runtime::run_blocking([&] { return narrative_for_brief(store); });
  if (!background) co_return fail(background.error());

  BriefFacts facts;
  facts.date_label = label;
  facts.moved = chains_moved_since_yesterday(common->chains, wall, common->counts);
  facts.narrative = std::move(*background);
  facts.owed_asks = std::move(owed.asks);
  facts.events = std::move(events);
  facts.open_tasks = std::move(tasks);
  // Copied, not moved: the same coverage is needed again to check the answer, to list unread
  // sources and to be saved with the brief.
  facts.coverage = sources;
  facts.marked = common->counts;

  model::ModelRequest request;
  request.prompt = brief_user_message(facts);
  request.system = std::string(kBriefSystemPrompt);
  request.model = run.model;
  request.max_tokens = 600;
  request.context_size = 16384;
  request.temperature = 0.2f;
  // Built from the same facts as the prompt; parse_brief_answer checks the model's text against
  // it.
  const std::string facts_text = brief_facts_text(facts);
  auto reply =
      co_await model::route_model_call(run.base_url, session, std::move(request), run.route);
  // Unlike in narrative_step, any model error ends the run here. Nothing has been saved for the
  // brief yet, so one written earlier that day stays in the store.
  if (!reply) co_return fail(model::to_error(reply.error()));
  auto answer = parse_brief_answer(reply->text, facts_text);
  if (!answer) co_return fail(std::string(kNoBrief));
  // A brief written again later in the day says so where it names the part of the day.
  const auto hour = std::chrono::floor<std::chrono::hours>(
      wall.as_utc - std::chrono::floor<std::chrono::days>(wall.as_utc));
  // A second check, this time against the coverage of the sources. The hour passed to day_part is
  // local: 14:35 less its own midnight floors to 14.
  const CheckedBrief checked = empty_claim_kinds(
      answer->headline, answer->content, sources,
      [](std::string_view text) { return split_sentences(text); },
      day_part(static_cast<int>(hour.count())));
  // Adds up both checks: sentences dropped while parsing the answer and those removed for the
  // coverage.
  report.sentences_dropped = answer->sentences_dropped + checked.removed;
  report.unread_sources = unread_sources(sources);

  cloud::BriefData data;
  data.headline = checked.headline;
  data.content = checked.content;
  // Records the model named in the reply, which need not be the one asked for, cut to 100 bytes.
  data.model = cut_to_bytes(reply->model, kModelLabelBytes);
  data.prompt_version = std::string(cloud::kBriefPromptVersion);
  data.coverage = sources;
  const index::GeneratedDoc doc =
      brief_doc(today, cloud::write_brief_data(data), run.clock->now_rfc3339());
  // Saved before any push, so the brief is kept here whatever the account answers.
  auto stored = runtime::run_blocking([&] { return index::save_generated_doc(store, doc); });
  if (!stored) co_return fail(stored.error());
  report.brief_written = true;

  // Without a session the brief stays on this computer, and the run still counts as a success.
  if (!session) co_return report;
  auto item = brief_push_item(doc);
  if (!item) co_return report;
  // The lock is completed only once the account took this brief; otherwise it is left to expire,
  // so that another computer can still write the day's brief.
  const PushResult pushed = co_await push_brief(store, *session, std::move(*item));
  // Here `outcome` is set although brief_written is true, and brief_outcome_sentence then prefers
  // the outcome.
  if (pushed.pushed == Pushed::kOwnedElsewhere) {
    // Kept on this computer, but the account's brief of the day is the other computer's.
    report.outcome = pushed.owner + " is writing today's brief now, so this one was not sent.";
  }
  // Needs both a lock taken in this run and an accepted brief. The result is discarded, so failing
  // to complete the lock does not fail a brief that was already delivered.
  if (holds_lock && pushed.pushed == Pushed::kAccepted) {
    (void)co_await devices::complete_brief_lock(store, *session, today);
  }
  co_return report;
}

// An outcome takes the place of the whole written-brief sentence, including its unread sources and
// dropped sentences; the narrative ending is added in every case.
std::string brief_outcome_sentence(const BriefPassReport& report) {
  const std::string ending = report.narrative_updated ? ", narrative updated" : "";
  if (report.outcome) {
    // An outcome that is a whole sentence keeps its full stop after the ending.
    if (!ending.empty() && report.outcome->ends_with('.')) {
      // "... was not sent." becomes "... was not sent, narrative updated."
      return report.outcome->substr(0, report.outcome->size() - 1) + ending + ".";
    }
    return *report.outcome + ending;
  }
  if (!report.brief_written) return "no brief written" + ending;
  std::string out = "today's brief written";
  // A full line may read "today's brief written, without fully reading mail, calendar (2
  // unsupported sentences left out), narrative updated".
  if (!report.unread_sources.empty()) {
    out += ", without fully reading " + join(report.unread_sources, ", ");
  }
  if (report.sentences_dropped > 0) {
    out += fmt::format(" ({} unsupported sentence{} left out)", report.sentences_dropped,
                       report.sentences_dropped == 1 ? "" : "s");
  }
  return out + ending;
}

store::PassOutcome brief_pass_outcome(const Result<BriefPassReport>& result) {
  if (!result) return store::failed_outcome("could not write the brief: ", result.error());
  // Leaving the day's brief to another computer counts as success, because this run had nothing
  // more to do.
  const bool ok = result->outcome.has_value() || result->brief_written;
  return {brief_outcome_sentence(*result), ok, false};
}

namespace {

// The model a local call that names none is sent with.
constexpr std::string_view kRouterLocalDefault = "qwen3:8b";

// The brief on the local route with no model chosen: the router's default when the server has
// it, else the model the server reads mail with, so that the one model Set up downloads also
// writes the brief. None when the server has neither or cannot be asked; the call then names the
// default, and its failure says which model is missing.
asio::awaitable<std::optional<std::string>> unnamed_local_model(std::string base_url) {
  auto names = co_await model::fetch_local_model_names(std::move(base_url));
  if (!names) co_return std::nullopt;
  if (std::find(names->begin(), names->end(), kRouterLocalDefault) != names->end()) {
    co_return std::string(kRouterLocalDefault);
  }
  co_return model::pick_reading_model(*names);
}

}  // namespace

// Holds references to `index`, `auth` and `clock` across its suspensions, and `run` points at the
// last two, so the caller must keep all three alive until the outcome is returned.
asio::awaitable<store::PassOutcome> run_brief_job(store::Index& index, cloud::AuthState& auth,
                                                  std::string base_url, const Clock& clock) {
  auto opened = index.get();
  if (!opened) co_return store::PassOutcome{"no index", false, false};
  store::Store& store = opened->get();
  BriefRun run;
  run.route = model::route_for_action(store, model::Action::kBrief);
  run.model = model::model_for_action(store, model::Action::kBrief);
  // A model given by model_for_action wins. This line and the next fill an empty choice for their
  // own route, and on other routes it stays empty.
  if (!run.model && run.route == model::Route::kOpenai) run.model = "gpt-6-luna";
  // Passes a copy of base_url, which is moved into `run` further down; moving it earlier would
  // leave this call an unspecified string.
  if (!run.model && run.route == model::Route::kLocal) run.model = co_await unnamed_local_model(base_url);
  if (!cloud::local_only()) {
    // The stored value is tested just for being there. If the read fails or finds nothing, the run
    // goes on as signed out, without calendar, tasks, lock or push.
    auto stored = co_await cloud::keychain_read_timed();
    if (stored && *stored) run.session = &auth;
  }
  run.base_url = std::move(base_url);
  run.clock = &clock;
  // Taken once, so the day, the label and the calendar window agree even if the run crosses
  // midnight. Times of writing come from the clock instead.
  run.now = clock.now();
  auto result = co_await run_brief_pass(store, std::move(run));
  co_return brief_pass_outcome(result);
}

}  // namespace kelm::brief
