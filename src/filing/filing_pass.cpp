/*
 * Runs the filing step that follows a triage pass and adds its results to the triage message.
 * file_after_triage first lets review_filings take back earlier filings that now read as
 * conditional, then gathers candidates from the ledger, has decide_filings choose among them, and
 * links each chosen ask to a listed task or creates a new one. Daily and per-run limits bound the
 * tasks added. The task list and the ledger cannot be changed in one step, so a stored intended
 * task id ties them together when a run stops between the two. settle_owner_addresses supplies the
 * normalised owner addresses this work depends on.
 */
#include "filing/filing_pass.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "cloud/endpoints.h"
#include "core/crypto.h"
#include "core/text.h"
#include "core/time.h"
#include "filing/titles.h"
#include "index/accounts.h"
#include "index/owner_set.h"
#include "ledger/ask_identity.h"
#include "ledger/filings.h"
#include "ledger/ledger_queries.h"
#include "ledger/ledger_views.h"
#include "ledger/obligations.h"
#include "ledger/whose_move.h"
#include "runtime/runtime.h"
#include "store/settings.h"
#include "store/store.h"
#include "triage/clauses.h"
#include "triage/merging.h"

namespace kelm::filing {

namespace {

namespace asio = boost::asio;
using store::PassOutcome;

// 14 days, the same span decide_filings allows, so the query does not load asks that would be
// turned away for age. The same cutoff decides which earlier tasks count against a sender.
constexpr auto kCandidateWindow = std::chrono::seconds(1'209'600);
// The daily limit covers the last 24 hours up to now, not a calendar day.
constexpr auto kDayWindow = std::chrono::seconds(86'400);

// filing_candidates reads these columns by position, 0 to 18, so the two must change together. The
// four EXISTS columns, 15 to 18, are another ask of the same chain on a task, a filing of this ask
// that was undone, a task from the same sender promoted since ?2, and a decision made by a person.
// ?2 also bounds the age of the evidence message.
constexpr std::string_view kCandidates = R"sql(
  SELECT o.id, o.chain_id, o.action_text, o.due_at, o.confidence, o.owed_by, o.ball_in_court,
         COALESCE(o.addressed, 'unknown'), m.from_email, m.from_name, m.noise_class, m.direction,
         m.received_at, m.subject, o.evidence_quote,
         EXISTS (SELECT 1 FROM obligations s
                 WHERE s.chain_id = o.chain_id AND s.id <> o.id AND s.promoted_task_id IS NOT NULL),
         EXISTS (SELECT 1 FROM task_filings f WHERE f.obligation_id = o.id AND f.undone_at IS NOT NULL),
         EXISTS (SELECT 1 FROM obligations s JOIN messages sm ON sm.id = s.evidence_message_id
                 WHERE s.account = o.account AND s.id <> o.id AND s.promoted_task_id IS NOT NULL
                   AND s.promoted_at >= ?2 AND lower(sm.from_email) = lower(m.from_email)),
         EXISTS (SELECT 1 FROM obligation_decisions d
                 WHERE d.obligation_id = o.id AND d.source = 'person')
  FROM obligations o JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql(
    AND o.promoted_task_id IS NULL AND o.ball_in_court = 'me'
    AND m.received_at >= ?2
)sql";

// The asks already on a task, to tell the same ask apart.
constexpr std::string_view kFiledAsks = R"sql(
  SELECT o.id, m.from_email, o.chain_id, o.evidence_quote, o.action_text, m.received_at
  FROM obligations o JOIN messages m ON m.id = o.evidence_message_id
  WHERE o.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql( AND o.promoted_task_id IS NOT NULL
)sql";

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Any other status counts as open, including one this code does not know.
bool closed_status(const std::string& status) { return status == "dismissed" || status == "done"; }

// Takes back at most three of the assistant's filings whose ask now reads as conditional.
asio::awaitable<std::uint64_t> review_filings(store::Store& store, TaskList& tasks,
                                              const Clock& clock) {
  auto filings = runtime::run_blocking([&] { return ledger::automatic_filings(store); });
  if (!filings) {
    log_line("could not review what Kelm added: " + filings.error());
    co_return 0;
  }
  // The four counters together measure the work against the limit and make up the returned total.
  // Filings that are skipped do not use up the limit.
  std::uint64_t removed = 0, changed = 0, closed = 0, unlinked = 0;
  auto undo = [&](const std::string& task_id) {
    return ledger::undo_filing(store, task_id, kConditionalUndo, clock);
  };
  for (const auto& filing : *filings) {
    if (removed + changed + closed + unlinked >= kTakeBacksPerRun) break;
    // A person's ruling on the ask outranks this automatic review.
    if (filing.person_ruled) continue;
    // The same test that makes decide_filings skip an ask as conditional, so a filing taken back
    // here would not pass it again with the same text.
    if (triage::offer_kind(filing.evidence_quote, filing.action_text) == triage::OfferKind::kPlain) continue;
    Result<void> undone = ok();
    // The task was on the list before the ask was linked to it, so only the link is undone and the
    // task itself is left alone.
    if (filing.filed_by == "kelm_link") {
      undone = undo(filing.task_id);
      if (undone) ++unlinked;
    } else {
      auto task = co_await tasks.filing_tasks_get(filing.task_id);
      if (!task) {
        log_line("could not read a task Kelm added: " + task.error());
        // A task that cannot be read keeps its filing record, and the review moves on to the next
        // one.
        continue;
      }
      // A closed task needs no change on the list; only the ledger's record is undone.
      if (closed_status(task->status)) {
        undone = undo(filing.task_id);
        // An equal version means the task has not been touched since it was filed. The version
        // goes along with the patch, so an edit made between the read and the patch can come back
        // as TaskChanged.
        if (undone) ++closed;
      } else if (filing.filed_version && task->updated_at == *filing.filed_version) {
        auto patched = co_await tasks.filing_tasks_patch(filing.task_id, *filing.filed_version);
        if (auto* failure = std::get_if<std::string>(&patched)) {
          log_line("could not take back a task Kelm added: " + *failure);
          // The ledger is not touched after a failed patch, so the record does not claim a
          // take-back that never happened.
          continue;
        }
        const bool was_changed = std::holds_alternative<TaskChanged>(patched);
        undone = undo(filing.task_id);
        if (undone) ++(was_changed ? changed : removed);
      } else {
        // The task was edited after filing, or no version was kept to compare with, so the task
        // stays and only the ledger's record is undone.
        undone = undo(filing.task_id);
        if (undone) ++changed;
      }
    }
    if (!undone) {
      log_line("could not review what Kelm added: " + undone.error());
      co_return 0;
    }
  }
  co_return removed + changed + closed + unlinked;
}

PassOutcome with_filing_text(PassOutcome triage, const std::string& text) {
  if (!text.empty()) triage.says += " · " + text;
  return triage;
}

// The triage outcome keeps its own ok flag: trouble with filing adds a sentence but does not turn
// a good triage into a failed one. The error itself goes to stderr and not into the message.
PassOutcome filing_failed(PassOutcome triage, const std::string& error) {
  log_line("could not add to your tasks: " + error);
  triage.says += " · could not reach your task list to add what Kelm is sure of";
  return triage;
}

// Only added counts toward the cap; matched links an ask to a task that already exists.
struct Walk {
  std::uint64_t added = 0;
  std::uint64_t matched = 0;
};

// Files one candidate as a task of the assistant's: the task intended for it by an earlier run
// when that one is on the list, else a new one, whose id is kept before the create so that a
// failed recording is found again.
asio::awaitable<Result<bool>> file_as_new_task(store::Store& store, TaskList& tasks,
                                               const FilingCandidate& candidate,
                                               std::vector<ListedTask>& list, const Clock& clock) {
  const std::string key = intended_task_key(candidate.id);
  KELM_CO_TRY(auto intended, store::load_setting(store, key));
  std::optional<ListedTask> task;
  if (intended) {
    // If the intended task is not on the list, task stays empty and the create below uses the
    // stored id again, not a new one.
    for (const auto& listed : list) {
      if (listed.id == *intended) task = listed;
    }
  }
  if (task && closed_status(task->status)) {
    // The founder closed the task the earlier run left unrecorded: the ask is handled.
    KELM_CO_TRY_VOID(store::delete_setting(store, key));
    // False tells the caller that nothing was filed, so the ask does not count as added.
    co_return false;
  }
  if (!task) {
    // The id is kept unless one is there already: a run of another process that intends a task
    // for the same ask at the same moment then names the same one.
    const std::string fresh = intended.value_or(new_uuid());
    // The callback returns the stored id unchanged when there is one and the fresh id otherwise,
    // so whichever run writes first decides the id for both.
    KELM_CO_TRY(auto kept,
                store::update_setting(store, key,
                                      [&](const std::optional<std::string>& stored)
                                          -> Result<std::optional<std::string>> {
                                        return stored ? stored : std::optional<std::string>(fresh);
                                      }));
    const std::string id = kept.value_or(fresh);
    // A failure here returns with the intended id still stored, so the next attempt creates the
    // task under the same id.
    KELM_CO_TRY(auto created, co_await tasks.filing_tasks_create(filing_task_title(candidate, id)));
    // Later candidates of this run are matched against the same list, so the new task has to be on
    // it. The copy is taken before created is moved from.
    list.push_back(created);
    task = std::move(created);
  }
  // The task's updated_at goes along with the record; review_filings tells an untouched task by
  // comparing a filing's filed_version with the task's current updated_at.
  KELM_CO_TRY(bool recorded,
              ledger::file_obligation(store, candidate.id, task->id, ledger::TaskFiler::kKelm,
                                      task->updated_at, clock));
  // Cleared only once the ledger has answered without error. Clearing it earlier would leave a
  // created but unrecorded task that no later run could recognise as its own.
  KELM_CO_TRY_VOID(store::delete_setting(store, key));
  co_return recorded;
}

}  // namespace

// For the obligation "ob1" the key is "filing.ob1.intended_task", so each ask has its own entry.
// Changing the form would orphan the ids already stored.
std::string intended_task_key(std::string_view obligation_id) {
  return "filing." + std::string(obligation_id) + ".intended_task";
}

std::string_view to_string(UndoReport report) {
  switch (report) {
    case UndoReport::kRemoved:
      return "removed";
    case UndoReport::kAlreadyClosed:
      return "already_closed";
    case UndoReport::kUnlinked:
      return "unlinked";
  }
  return "unlinked";
}

// With 2 added, 1 matched and 1 taken back, the text is "added 2 to your tasks, matched 1 already
// there, took back 1 task Kelm should not have added". With all three at 0 it is empty, and
// with_filing_text then leaves the triage message as it was.
std::string took_back_summary(std::uint64_t added, std::uint64_t matched, std::uint64_t took_back) {
  std::vector<std::string> parts;
  if (added > 0 && matched > 0) {
    parts.push_back(fmt::format("added {} to your tasks, matched {} already there", added, matched));
  } else if (added > 0) {
    parts.push_back(fmt::format("added {} to your tasks", added));
  } else if (matched > 0) {
    parts.push_back(fmt::format("matched {} to tasks already on your list", matched));
  }
  if (took_back == 1) {
    parts.push_back("took back 1 task Kelm should not have added");
  } else if (took_back > 1) {
    parts.push_back(fmt::format("took back {} tasks Kelm should not have added", took_back));
  }
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

Result<std::vector<FilingCandidate>> filing_candidates(store::Store& store,
                                                       std::string_view account,
                                                       std::string_view since, const Clock& clock) {
  KELM_TRY(auto known, ledger::recent_recipients(store, clock.now_rfc3339()));
  std::vector<FilingCandidate> candidates;
  // Keys of the asks already on a task, built once and compared with every candidate. Their query
  // has no age limit, so an old task still blocks a repeat of its ask.
  std::vector<std::pair<std::string, ledger::AskKey>> filed;
  // Held to the end of the function, so the filed asks, the candidates and their decision logs are
  // read under one hold of the lock.
  KELM_TRY(auto lock, store::lock_store(store));
  {
    KELM_TRY(auto statement, lock->prepare(kFiledAsks));
    KELM_TRY_VOID(statement.bind_all(account));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      filed.emplace_back(statement.text(0),
                         ledger::ask_key(statement.text(1), statement.text(2), statement.text(3),
                                         statement.text(4), statement.text(5)));
    }
  }
  KELM_TRY(auto statement, lock->prepare(kCandidates));
  KELM_TRY_VOID(statement.bind_all(account, since));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    FilingCandidate c;
    c.id = statement.text(0);
    c.chain_id = statement.text(1);
    c.action_text = statement.text(2);
    c.due_at = statement.optional_text(3);
    c.confidence = statement.real(4);
    c.owed_by = statement.text(5);
    c.ball_in_court = ledger::stored_ball_in_court(statement.text(6));
    c.addressed = ledger::stored_addressed(statement.text(7));
    c.from_email = statement.text(8);
    c.from_name = statement.optional_text(9);
    c.noise_class = mailtext::stored_noise_class(statement.optional_text(10));
    c.direction = ledger::stored_direction(statement.optional_text(11));
    c.received_at = statement.text(12);
    c.subject = statement.optional_text(13);
    c.evidence_quote = statement.text(14);
    c.sibling_on_task = statement.int64(15) != 0;
    c.refused = statement.int64(16) != 0;
    c.sender_on_task = statement.int64(17) != 0;
    c.person_ruled = statement.int64(18) != 0;
    // The address is trimmed and lower-cased for the lookup, since from_email is kept in the
    // candidate as it was stored.
    c.known = known.contains(ascii_lower(trim(c.from_email)));
    const auto key = ledger::ask_key(c.from_email, c.chain_id, c.evidence_quote, c.action_text,
                                     c.received_at);
    // A candidate is not compared with its own id, as an ask must not count as a duplicate of
    // itself.
    for (const auto& [id, other] : filed) {
      if (id != c.id && ledger::is_same_obligation(key, other)) c.same_ask_on_task = true;
    }
    candidates.push_back(std::move(c));
  }
  // The standing is worked out from the decision log after the candidate rows have been read, and
  // the lock already held is passed on for it.
  for (auto& c : candidates) {
    KELM_TRY(auto log, ledger::decision_log(lock, c.id));
    c.standing = ledger::Standing::of(log);
  }
  return candidates;
}

// Returns the owner addresses, or a finished outcome to report when they cannot be read or there
// are none. A failing seed or re-derivation is only logged, and the addresses are still returned.
std::variant<std::vector<std::string>, PassOutcome> settle_owner_addresses(
    store::Store& store, const SeedOwnerAliases& seed) {
  return runtime::run_blocking([&]() -> std::variant<std::vector<std::string>, PassOutcome> {
    if (seed) {
      if (auto seeded = seed(store); !seeded) {
        log_line("could not apply the founder's address ruling: " + seeded.error());
      }
    }
    auto addresses = index::owner_address_set(store);
    if (!addresses) return store::failed_outcome("could not read who you are: ", addresses.error());
    if (addresses->empty()) {
      return PassOutcome{"no mailbox connected, so Kelm does not know your own address yet", false,
                         false};
    }
    // decide_filings expects owners trimmed and lower-cased, so addresses have to pass through
    // here before they reach it.
    auto owners = index::normalise_addresses(std::move(*addresses));
    // Has to come before filing: the candidate query takes only asks whose stored ball_in_court is
    // 'me', and that value depends on which addresses are the owner's.
    auto changed = ledger::rederive_ball_in_court(store, owners);
    if (!changed) {
      log_line("could not re-derive whose move: " + changed.error());
    } else if (*changed > 0) {
      log_line(fmt::format("re-derived whose move for {} obligation(s)", *changed));
    }
    return owners;
  });
}

asio::awaitable<PassOutcome> file_after_triage(store::Store& store, TaskList& tasks,
                                               std::vector<std::string> owners, PassOutcome triage,
                                               const Clock& clock) {
  if (!triage.ok) co_return triage;
  // Filing needs the account service, which local-only mode never contacts.
  if (cloud::local_only()) co_return triage;
  auto account = runtime::run_blocking([&] { return index::mail_account(store); });
  // With no mail account, or one that cannot be read, the triage outcome is returned without a
  // word about filing.
  if (!account || !*account) co_return triage;

  // One clock reading serves both cutoffs and the age test in decide_filings, so they agree on
  // what now is.
  const TimePoint at = clock.now();
  const std::string since = format_rfc3339(at - kCandidateWindow);
  const std::string day_start = format_rfc3339(at - kDayWindow);
  // Runs before the candidates and the day's count are read, so both see the ledger as the
  // take-backs left it.
  const std::uint64_t took_back = co_await review_filings(store, tasks, clock);

  auto candidates =
      runtime::run_blocking([&] { return filing_candidates(store, **account, since, clock); });
  if (!candidates) co_return filing_failed(triage, candidates.error());
  // The lambda limits how long the lock is held: it is released once the count is read, before any
  // wait on the task list.
  auto day_count = [&]() -> Result<std::int64_t> {
    KELM_TRY(auto lock, store::lock_store(store));
    return ledger::count_automatic_filings_since(lock, day_start);
  }();
  if (!day_count) co_return filing_failed(triage, day_count.error());
  auto choices = load_filing_choices(store);
  if (!choices) co_return filing_failed(triage, choices.error());
  const FilingPlan plan = decide_filings(*candidates, owners, at, *choices);

  // Signed, because the day's count may exceed the limit. The check for zero or less comes before
  // the value is made unsigned, where a negative number would become a huge cap. With 3 left today
  // and a larger per-run limit, the cap is 3.
  const std::int64_t left = std::int64_t{kTasksPerDay} - *day_count;
  const std::uint64_t cap = left <= 0 ? 0 : std::min<std::uint64_t>(kTasksPerRun, left);
  Walk walk;
  // The task list is fetched only when there is something to file and room left today. On a day
  // that is used up, links to existing tasks are not made either.
  if (left > 0 && !plan.to_file.empty()) {
    auto listed = co_await tasks.filing_tasks_list();
    if (!listed) co_return filing_failed(triage, listed.error());
    std::vector<ListedTask> list = std::move(*listed);
    for (const auto& candidate : plan.to_file) {
      if (walk.added >= cap) break;  // this one and every later one are capped
      // A task an earlier run created for this ask but could not record is the assistant's own.
      auto intended = store::load_setting(store, intended_task_key(candidate.id));
      if (!intended) co_return filing_failed(triage, intended.error());
      // Matching is skipped when an intended id is stored. Otherwise the assistant's own
      // unrecorded task could be found on the list and recorded as a mere link, and a later
      // take-back would leave it there.
      auto match = *intended ? std::nullopt : find_listed_task(candidate, list);
      if (match) {
        if (closed_status(match->status)) continue;  // already handled
        // No version is passed for a link, since review_filings undoes links without comparing
        // versions.
        auto linked = ledger::file_obligation(store, candidate.id, match->id,
                                              ledger::TaskFiler::kKelmLink, std::nullopt, clock);
        if (!linked) co_return filing_failed(triage, linked.error());
        if (*linked) ++walk.matched;
        continue;
      }
      auto filed = co_await file_as_new_task(store, tasks, candidate, list, clock);
      // An error ends the walk at once, while asks filed or linked earlier in the loop stay
      // recorded. The empty text adds nothing to the failure message.
      if (!filed) co_return with_filing_text(filing_failed(triage, filed.error()), "");
      if (*filed) ++walk.added;
    }
  }
  co_return with_filing_text(triage, took_back_summary(walk.added, walk.matched, took_back));
}

}  // namespace kelm::filing
