// The answers about what the assistant holds and does: the founder's memory, today's brief, the
// night's mail and work, synchronisation and mailboxes, agents and their runs, quests,
// notifications, what can be answered without a model, and the date and time.

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>

#include <date/tz.h>
#include <fmt/format.h>

#include "agents/agents_table.h"
#include "agents/task_runs.h"
#include "answers/arms.h"
#include "cloud/cloud_brief.h"
#include "core/text.h"
#include "index/rows_query.h"
#include "memory/memory_queries.h"
#include "scheduler/notifications.h"
#include "store/fact_views.h"
#include "store/store.h"

namespace kelm::answers {

namespace {

using K = IntentKind;
// The cut is made on the raw error text and the escaping follows, so it cannot fall in the middle
// of an escape. The quest list writes its own 100 for the same purpose, so a change here does not
// reach it.
constexpr std::size_t kReasonChars = 100;
// Passed to the one read behind a notifications answer. The asked period is applied afterwards, to
// the rows that come back.
constexpr std::uint32_t kNotificationsRead = 200;

// Indexed from 0 while calendar months count from 1, so month 12 reads slot 11. That is the reason
// for the minus one in long_day.
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Sunday must come first, because the weekday's C encoding runs from 0 for Sunday to 6 for
// Saturday.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// "Monday 14 December"
std::string long_day(Day day) {
  // The calendar fields come from ymd, the weekday straight from the day count. The day of the
  // month is not padded, so the third of a month prints as "3".
  const date::year_month_day ymd(day);
  return fmt::format("{} {} {}", kWeekdays[date::weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1]);
}

// The zero-padded form by which a brief is looked up and which the summaries carry: 5 March 2026
// gives "2026-03-05".
std::string iso_day(Day day) {
  const date::year_month_day ymd(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// --- Memory -------------------------------------------------------------------------------------

ArmResult memory_answer(AnswerContext& context, const MemoryScope& scope) {
  KELM_TRY(auto account, agents::cos_account(context.store));
  // Without an account the result holds no answer at all. That differs from an account whose
  // memory is empty, which gets a text saying so further down.
  if (!account) return std::optional<AnswerBody>();
  KELM_TRY(auto entries, memory::list_memory_entries(context.store, *account));
  std::vector<memory::MemoryEntry> selected;
  std::string heading;
  std::string scope_word;
  switch (scope.kind) {
    case ScopeKind::kEverything:
      // Moving the whole list is fine because nothing after the switch reads `entries` again; from
      // there on only `selected` counts.
      selected = std::move(entries);
      heading = "What you have told me, as it stands:";
      scope_word = "me";
      break;
    case ScopeKind::kNamespace:
      scope_word = memory::to_string(scope.memory_namespace);
      for (auto& entry : entries) {
        // The namespace is compared before the entry is moved out, and each entry is visited once,
        // so no moved-from entry is looked at.
        if (entry.memory_namespace == scope_word) selected.push_back(std::move(entry));
      }
      heading = fmt::format("{} — what you have stated:", memory_namespace_title(scope_word));
      break;
    case ScopeKind::kWho: {
      // Both sides are lower-cased and compared as substrings, against the path as well as the
      // summary. Asking about "Ann" therefore also picks up an entry on "Joanna", which is why
      // this scope ends up marked approximate.
      const std::string needle = to_lower(scope.who.text);
      for (auto& entry : entries) {
        if (to_lower(entry.path).find(needle) != std::string::npos ||
            to_lower(entry.summary).find(needle) != std::string::npos) {
          selected.push_back(std::move(entry));
        }
      }
      // A name nobody mentioned gives no answer, where an empty namespace or an empty memory is
      // reported as a fact. The empty branch after the switch is thus reached only for the other
      // two scopes.
      if (selected.empty()) return std::optional<AnswerBody>();
      heading = fmt::format("What you have told me about **{}**:", md(scope.who.text));
      scope_word = scope.who.text;
      break;
    }
  }
  AnswerBody body;
  if (selected.empty()) {
    body.text =
        scope.kind == ScopeKind::kEverything
            ? "Nothing stated yet. Memory holds only what you tell me — say \"remember "
              "that\u2026\" and it goes here."
            : fmt::format("Nothing stated under {} yet. Memory holds only what you tell me.",
                          to_lower(memory_namespace_title(scope_word)));
    body.summary = "memory: empty";
    return some(std::move(body));
  }
  // The distinct namespaces in the order they first turn up among the selected entries. This sets
  // the order of the groups in the text.
  std::vector<std::string> order;
  for (const auto& entry : selected) {
    if (std::find(order.begin(), order.end(), entry.memory_namespace) == order.end()) {
      order.push_back(entry.memory_namespace);
    }
  }
  // One namespace needs no heading of its own, since the opening line names it. A person mentioned
  // in two namespaces gets both headings, and the answer on everything has them even when there is
  // just one group.
  const bool headings = scope.kind == ScopeKind::kEverything || order.size() > 1;
  body.text = heading;
  for (const auto& name : order) {
    if (headings) body.text += fmt::format("\n\n**{}**", memory_namespace_title(name));
    // The selection is walked once for each namespace, so the list's order holds inside a group:
    // entries A1, B1, A2 print as A1, A2, then B1.
    for (const auto& entry : selected) {
      if (entry.memory_namespace != name) continue;
      body.text += fmt::format("\n- {} _[{}]_", md(trim(entry.summary)), md(entry.path));
    }
  }
  body.text += fmt::format(
      "\n\n_{} stated {}. Only what a person said stands here; nothing inferred._",
      count_phrase(static_cast<std::int64_t>(selected.size()), "fact", "facts"),
      scope.kind == ScopeKind::kWho ? "that mention them — matched on the name, so a namesake would match too"
                                    : "in memory");
  body.summary = fmt::format("memory ({}): {} facts", scope_word, selected.size());
  // The text above lists every selected entry; only the citations stop at kListed.
  for (std::size_t i = 0; i < selected.size() && i < kListed; ++i) {
    body.sources.push_back(
        AnswerSource{SourceKind::kMemory, selected[i].path, selected[i].summary, selected[i].updated_at});
  }
  // A substring match can bring in a namesake, so the answer may not claim to be exact. The other
  // two scopes keep the default.
  if (scope.kind == ScopeKind::kWho) body.exactness = Exactness::kApproximate;
  return some(std::move(body));
}

// --- The brief and the night --------------------------------------------------------------------

Result<std::optional<cloud::Brief>> todays_brief(AnswerContext& context) {
  // The lock is local to this function. Callers go on to further store reads only after it has
  // gone out of scope.
  KELM_TRY(auto lock, store::lock_store(context.store));
  return cloud::load_brief_for_date(lock, iso_day(context.today));
}

// With a brief at hand, `written` picks between a short yes with the time and the whole brief.
// Without one the flag makes no difference: both questions get the same text on when the pass last
// ran.
Result<AnswerBody> brief_answer(AnswerContext& context, bool written) {
  KELM_TRY(auto brief, todays_brief(context));
  AnswerBody body;
  if (brief) {
    if (written) {
      body.text = fmt::format("**Yes** — today's brief was written at {}{}.",
                              format_when(context, brief->generated_at),
                              brief->headline ? fmt::format(": \"{}\"", md(*brief->headline)) : "");
    } else {
      if (brief->headline) body.text = fmt::format("**{}**\n\n", md(*brief->headline));
      // Appended, not assigned, because the headline may already stand in the text.
      body.text += trim(brief->content);
      body.text += fmt::format("\n\n_Written on this device at {}._", format_when(context, brief->generated_at));
    }
    // A brief without a headline still needs something after the colon, so it reads "brief for
    // 2026-03-05: written".
    body.summary = fmt::format("brief for {}: {}", brief->for_date, brief->headline.value_or("written"));
    return body;
  }
  // Reached only when today has no brief. The log is read from the start of the local day seven
  // days ago, to tell a pass that has been running from one that has not.
  KELM_TRY(auto facts, store::summarise_facts(context.store, day_start(context, context.today - date::days(7))));
  // Stays as it is when no "briefed" fact is found in that week; the loop below replaces it
  // otherwise. The leading space joins it to the sentence before.
  std::string ran = " The brief pass has not run in the last week.";
  for (const auto& fact : facts) {
    if (fact.event == "briefed") {
      ran = fmt::format(" The brief pass has run {} in the last week.", count_phrase(fact.times, "time", "times"));
      break;
    }
  }
  body.text = fmt::format("No brief for {} yet.{}", long_day(context.today), ran);
  body.summary = fmt::format("brief for {}: none", iso_day(context.today));
  return body;
}

// Pairs an event's name in the activity log with the words shown for it on the page. The summary
// keeps the raw name.
struct ActivityEvent {
  std::string_view event;
  std::string_view phrase;
};
// This table is also the filter: an event missing from it, such as "sync_failed", does not appear
// in the activity answer. Its order has no effect on the output, which follows the order of the
// facts.
constexpr std::array<ActivityEvent, 10> kActivityEvents = {{
    {"aged", "aged the ledger"},
    {"synced", "synced mail"},
    {"triaged", "read conversations for obligations"},
    {"briefed", "wrote the brief"},
    {"chained", "ran agent tasks"},
    {"verified", "re-checked what is owed"},
    {"answered", "answered from the index"},
    {"reindexed", "rebuilt the chain index"},
    {"summarised", "summarised conversations"},
    {"model_called", "called a model"},
}};

Result<AnswerBody> activity_answer(AnswerContext& context, const std::optional<When>& asked) {
  AnswerBody body;
  // A question that names no period is taken to be about today.
  const When when = asked.value_or(when_day(context.today));
  // Overdue is no span of days with a start to count from, so it is turned away before `when.from`
  // is read.
  if (when.form == WhenForm::kOverdue) {
    body.text = "Activity does not have an overdue.";
    body.summary = "activity: n/a";
    return body;
  }
  const std::string phrase = describe_when(when, context.today);
  KELM_TRY(auto facts, store::summarise_facts(context.store, day_start(context, when.from)));
  std::vector<std::string> lines;
  std::string summary;
  for (const auto& fact : facts) {
    // The names in the table are distinct, so a fact adds at most one line. Each match feeds both
    // the Markdown line and the summary, which keeps the two in step.
    for (const auto& known : kActivityEvents) {
      if (fact.event != known.event) continue;
      // The item count is shown from 1 up. A fact with `times` 3 and `counted` 12 ends in ", 12
      // items", while one that counted nothing shows just how often it ran.
      lines.push_back(fmt::format("- {} — {}{}", known.phrase, count_phrase(fact.times, "time", "times"),
                                  fact.counted >= 1 ? fmt::format(", {} items", fact.counted) : ""));
      if (!summary.empty()) summary += ", ";
      summary += fmt::format("{} \u00d7{}", fact.event, fact.times);
    }
  }
  if (lines.empty()) {
    body.text = fmt::format("Nothing ran {}. The scheduler only works while the app is open.", phrase);
    body.summary = fmt::format("activity {}: none", phrase);
  } else {
    body.text = fmt::format(
        "What Kelm did {}:\n\n{}\n\n_Counts from the activity log on this device; nothing here is "
        "content._",
        phrase, join(lines, "\n"));
    body.summary = fmt::format("activity {}: {}", phrase, summary);
  }
  return body;
}

// Today's brief, if there is one, is the whole answer. Otherwise the answer is put together from
// two others over the same two days: the mail received, then what was run.
ArmResult overnight_answer(AnswerContext& context) {
  KELM_TRY(auto brief, todays_brief(context));
  if (brief) {
    KELM_TRY(auto body, brief_answer(context, false));
    // The body came from brief_answer, which sets no kind. Naming it here files the answer under
    // the question that was asked.
    body.kind = "overnight";
    return some(std::move(body));
  }
  const When night = when_range(context.today - date::days(1), context.today);
  KELM_TRY(auto received, received_answer(context, night));
  // If the received mail has no answer, neither has the night; the activity is not shown alone.
  if (!received) return std::optional<AnswerBody>();
  KELM_TRY(auto activity, activity_answer(context, night));
  AnswerBody body;
  // The text and summary are read from `received` before its sources are moved out below. Activity
  // cites nothing, so the mail's sources are the complete list.
  body.text = received->text + "\n\n---\n\n" + activity.text;
  body.summary = fmt::format("overnight: {}; {}", received->summary, activity.summary);
  body.sources = std::move(received->sources);
  body.kind = "overnight";
  return some(std::move(body));
}

// --- Synchronisation and mailboxes --------------------------------------------------------------

Result<AnswerBody> sync_answer(AnswerContext& context, bool status_first) {
  // Both pointers are lent by the context, so nothing here frees or changes what they point to.
  KELM_TRY(const auto* accounts, context.mail_accounts());
  KELM_TRY(const auto* stats, context.index_statistics());
  AnswerBody body;
  // With no mailbox there is nothing that could have failed, so the last attempt is not looked at.
  if (accounts->empty()) {
    body.text = "No mailbox is connected on this device, so there is nothing to sync.";
    body.summary = "sync: no accounts";
    return body;
  }
  std::vector<std::string> lines;
  for (const auto& account : *accounts) {
    // This time belongs to the one mailbox, whereas the attempt reported below is a single one
    // from the index statistics. A mailbox may therefore read "never synced" beside a successful
    // last attempt.
    lines.push_back(account.last_sync_at
                        ? fmt::format("- **{}** ({}) — last synced {}", md(account.address), account.provider,
                                      format_when(context, *account.last_sync_at))
                        : fmt::format("- **{}** ({}) — never synced", md(account.address), account.provider));
  }
  // Carries its own leading space and brackets so that it drops into either sentence below, and
  // vanishes when no attempt is recorded.
  const std::string attempt =
      stats->last_attempt_at ? fmt::format(" ({})", format_when(context, *stats->last_attempt_at)) : "";
  std::string status;
  bool fine = false;
  KELM_TRY(auto trouble, last_sync_trouble(context));
  // Trouble has to be tested before the attempt time. A failed attempt may have a time as well,
  // and the other order would then report it as a success.
  if (trouble) {
    status = fmt::format("**The last attempt failed**{}: {}", attempt, md(*trouble));
  } else if (stats->last_attempt_at) {
    status = fmt::format("The last attempt{} succeeded.", attempt);
    fine = true;
  } else {
    status = "No sync has been attempted yet.";
  }
  const std::string list = join(lines, "\n");
  // The same two blocks either way round: someone asking about trouble reads the verdict first,
  // someone asking about mailboxes reads the list first.
  body.text = status_first ? status + "\n\n" + list : list + "\n\n" + status;
  // Only a success sets `fine`, so a failed attempt and no attempt share one wording in the
  // summary.
  body.summary = fmt::format("sync: {} accounts; {}", accounts->size(),
                             fine ? "last attempt ok" : "trouble or never");
  return body;
}

// --- Agents and runs ----------------------------------------------------------------------------

ArmResult agents_answer(AnswerContext& context) {
  KELM_TRY(auto account, agents::cos_account(context.store));
  if (!account) return std::optional<AnswerBody>();
  KELM_TRY(auto roster, agents::agents_of_account(context.store, *account));
  AnswerBody body;
  // An account without agents is an answer in itself, unlike the missing account above, which
  // yields none.
  if (roster.empty()) {
    body.text = "No agents are set up on this account.";
    body.summary = "agents: none";
    return some(std::move(body));
  }
  std::size_t approved = 0;
  std::vector<std::string> lines;
  for (const auto& agent : roster) {
    // Counted by the same test that adds "not yet approved" to a line, so the total in the heading
    // agrees with the list.
    approved += agent.approved_at ? 1 : 0;
    // Trimmed before the emptiness test, so a remit of blanks leaves no dangling colon at the end
    // of the line.
    const std::string remit = trim(agent.remit);
    lines.push_back(fmt::format("- **{}** — {}, {} tier{}{}", md(agent.name), md(agent.role),
                                agents::to_string(agent.tier),
                                agent.approved_at ? "" : ", **not yet approved**",
                                remit.empty() ? "" : ": " + md(remit)));
  }
  body.text = fmt::format("**{}**, {} approved to work:\n\n{}",
                          count_phrase(static_cast<std::int64_t>(roster.size()), "agent", "agents"), approved,
                          join(lines, "\n"));
  body.summary = fmt::format("agents: {} ({} approved)", roster.size(), approved);
  return some(std::move(body));
}

// Facts with these names are reported beside the failed agent runs, because a sync, a command or a
// model call can fail with no agent run involved.
bool is_failure_event(std::string_view event) {
  return event == "command_failed" || event == "model_failed" || event == "sync_failed";
}

// The passes named in the footer of the runs answer. This is a narrower list than the activity
// table: "aged", "answered", "reindexed" and "model_called" are not in it.
bool is_pass_event(std::string_view event) {
  return event == "synced" || event == "triaged" || event == "briefed" || event == "chained" ||
         event == "verified" || event == "summarised";
}

// Draws on two records: the agent runs finished in the window, and the facts of the activity log.
// `failures_only` decides which of them are shown and how the opening line reads.
Result<AnswerBody> runs_answer(AnswerContext& context, const When& when, bool failures_only) {
  AnswerBody body;
  auto window = when_window(context, when);
  // No window comes back for a period without bounds, which must be settled before the comparisons
  // below read it.
  if (!window) {
    body.text = "Runs do not have an overdue.";
    body.summary = "agent runs: n/a";
    return body;
  }
  const std::string phrase = describe_when(when, context.today);
  KELM_TRY(auto runs, agents::all_task_runs(context.store));
  std::vector<agents::TaskRun> kept;
  for (auto& run : runs) {
    // The window includes its start and excludes its end, so a run finished exactly at
    // `window->second` belongs to the next period and is not counted twice.
    if (run.finished_at < window->first || !(run.finished_at < window->second)) continue;
    // Every status other than "done" counts as a failure here, including one this code has never
    // heard of.
    if (failures_only && run.status == "done") continue;
    kept.push_back(std::move(run));
  }
  KELM_TRY(auto facts, store::summarise_facts(context.store, window->first));
  std::vector<store::FactSummary> failure_facts;
  std::string passes;
  for (const auto& fact : facts) {
    // No event is in both lists, so a fact is either a failure, a pass or neither.
    if (is_failure_event(fact.event)) failure_facts.push_back(fact);
    if (is_pass_event(fact.event)) {
      if (!passes.empty()) passes += ", ";
      passes += fmt::format("{} \u00d7{}", fact.event, fact.times);
    }
  }
  if (failures_only) {
    // "Nothing failed" needs both records to be empty. One "sync_failed" fact with no failed run
    // still opens with what went wrong.
    body.text = !kept.empty() || !failure_facts.empty() ? fmt::format("What went wrong {}:", phrase)
                                                        : fmt::format("Nothing failed {}.", phrase);
  } else {
    body.text = !kept.empty()
                    ? fmt::format("**{}** finished {}:",
                                  count_phrase(static_cast<std::int64_t>(kept.size()), "agent run", "agent runs"),
                                  phrase)
                    : fmt::format("No agent run finished {}.", phrase);
  }
  // The lines stop at kListed, while the heading and the summary give the full number kept.
  for (std::size_t i = 0; i < kept.size() && i < kListed; ++i) {
    const auto& run = kept[i];
    body.text += fmt::format("\n- **{}** — {}, {}{}", md(run.agent_name), md(run.status),
                             format_when(context, run.finished_at),
                             run.error ? ": " + md(cut_chars(*run.error, kReasonChars)) : "");
  }
  if (failures_only) {
    for (const auto& fact : failure_facts) {
      std::string event = fact.event;
      // Done on a copy, for display only: "sync_failed" becomes "sync failed" and the fact keeps
      // its name.
      std::replace(event.begin(), event.end(), '_', ' ');
      body.text += fmt::format("\n- {} × {} ({})", event, fact.times, md(fact.name));
    }
  } else if (!passes.empty()) {
    // The passes are gathered in both modes but printed only here, since they ran rather than
    // failed.
    body.text += fmt::format("\n\n_Passes {}: {}._", phrase, passes);
  }
  body.summary = fmt::format("{} {}: {} runs, {} failure facts", failures_only ? "failures" : "agent runs",
                             phrase, kept.size(), failure_facts.size());
  return body;
}

// The account's quests as the quest store lists them: unfinished first, newest first within each
// part. The quest store lives above the answers, so its list is read here by the same order, with
// only the columns the answer shows.
constexpr std::string_view kAccountQuests = R"sql(
  SELECT title, status, reason, runs, max_runs FROM quests WHERE account = ?1
  ORDER BY (status IN ('done','stopped')) ASC, created_at DESC
)sql";

// One row of the query above, holding its five columns in the order they are selected.
struct QuestLine {
  std::string title;
  std::string status;
  // Stays empty when the column is NULL, in which case the line ends after the run count.
  std::optional<std::string> reason;
  std::int64_t runs = 0;
  std::int64_t max_runs = 0;
};

// A status the quest store does not know reads as running there, and so here.
std::string quest_status_name(std::string text) {
  // "running" need not be in the list: it falls through to the final return like any unknown text,
  // with the same result.
  for (std::string_view known : {"paused", "stuck", "done", "stopped"}) {
    if (text == known) return text;
  }
  return "running";
}

// Columns are read by position, from 0 for the title to 4 for the highest number of runs. A change
// to the SELECT list has to be made here too.
Result<QuestLine> quest_line(const store::Row& row) {
  QuestLine line;
  KELM_TRY(line.title, row.text(0));
  KELM_TRY(auto status, row.text(1));
  line.status = quest_status_name(std::move(status));
  KELM_TRY(line.reason, row.optional_text(2));
  KELM_TRY(line.runs, row.integer(3));
  KELM_TRY(line.max_runs, row.integer(4));
  return line;
}

ArmResult quests_answer(AnswerContext& context) {
  KELM_TRY(auto account, agents::cos_account(context.store));
  if (!account) return std::optional<AnswerBody>();
  // Declared outside the block below so that the rows outlast the lock.
  std::vector<QuestLine> quests;
  {
    // The block keeps the lock to the one query; grouping and formatting run without it.
    KELM_TRY(auto lock, store::lock_store(context.store));
    KELM_TRY(quests, index::read_rows(lock, kAccountQuests, {*account}, quest_line));
  }
  AnswerBody body;
  if (quests.empty()) {
    body.text = "No quests on this account.";
    body.summary = "quests: none";
    return some(std::move(body));
  }
  // Groups in the order their status first appears; the list's order inside each.
  std::vector<std::pair<std::string, std::vector<const QuestLine*>>> groups;
  // The groups hold pointers into `quests`, so that vector must not grow or be reordered while
  // they are in use. Statuses paused, running, paused, done give three groups, and the summary
  // "quests: paused 2, running 1, done 1".
  for (const auto& quest : quests) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == quest.status; });
    // Inserting may move the groups in memory, so the iterator has to be taken again from the call
    // before it is used.
    if (group == groups.end()) group = groups.insert(groups.end(), {quest.status, {}});
    group->second.push_back(&quest);
  }
  body.text = fmt::format(
      "**{}**:", count_phrase(static_cast<std::int64_t>(quests.size()), "quest", "quests"));
  std::vector<std::string> counts;
  for (const auto& [status, members] : groups) {
    body.text += fmt::format("\n\n**{}** ({})", status, members.size());
    for (const QuestLine* quest : members) {
      body.text += fmt::format("\n- **{}** — {} of {} runs{}", md(quest->title), quest->runs,
                               quest->max_runs,
                               quest->reason ? ": " + md(cut_chars(*quest->reason, 100)) : "");
    }
    counts.push_back(fmt::format("{} {}", status, members.size()));
  }
  body.summary = "quests: " + join(counts, ", ");
  return some(std::move(body));
}

// --- Notifications ------------------------------------------------------------------------------

Result<AnswerBody> notifications_answer(AnswerContext& context, const std::optional<When>& asked) {
  AnswerBody body;
  // As with activity, no stated period means today.
  const When when = asked.value_or(when_day(context.today));
  auto window = when_window(context, when);
  if (!window) {
    body.text = "Notifications do not have an overdue.";
    body.summary = "notifications: n/a";
    return body;
  }
  const std::string phrase = describe_when(when, context.today);
  KELM_TRY(auto rows, scheduler::list_notifications(context.store, kNotificationsRead));
  std::vector<scheduler::Notification> kept;
  for (auto& row : rows) {
    // The end is excluded, so a notification sent at the very start of the next period is left to
    // that one.
    if (row.at >= window->first && row.at < window->second) kept.push_back(std::move(row));
  }
  if (kept.empty()) {
    body.text = fmt::format("I did not notify you of anything {}.", phrase);
    body.summary = fmt::format("notifications {}: none", phrase);
    return body;
  }
  std::vector<std::string> lines;
  constexpr std::string_view kMessageTarget = "message:";
  for (std::size_t i = 0; i < kept.size() && i < kListed; ++i) {
    const auto& row = kept[i];
    lines.push_back(fmt::format("- **{}** — {}, {}{}", md(row.title), md(row.kind), format_when(context, row.at),
                                row.opened_at ? "" : " (unopened)"));
    // Only a target with this prefix can be cited, and the prefix is cut off to leave the id:
    // "message:abc" cites "abc". The other notifications are listed without a source.
    if (row.target.starts_with(kMessageTarget)) {
      body.sources.push_back(
          AnswerSource{SourceKind::kMessage, row.target.substr(kMessageTarget.size()), row.title, row.at});
    }
  }
  const auto k = static_cast<std::int64_t>(kept.size());
  // list_cut receives the number kept and the number actually listed, which are equal whenever
  // everything fitted.
  body.text = fmt::format("**{}** {}:\n\n{}{}", count_phrase(k, "notification", "notifications"), phrase,
                          join(lines, "\n"), list_cut(k, std::min<std::int64_t>(k, kListed)));
  body.summary = fmt::format("notifications {}: {}", phrase, k);
  return body;
}

// --- What can be answered, and the time -----------------------------------------------------------

Result<AnswerBody> capabilities_answer(AnswerContext& context) {
  // Only the two totals are looked up. The list of abilities is fixed text, so a new kind of
  // answer has to be added to it by hand.
  KELM_TRY(const auto* stats, context.index_statistics());
  KELM_TRY(const auto* accounts, context.mail_accounts());
  AnswerBody body;
  body.text = fmt::format(
      "On this device, without a model, I can answer from your index of {} across {}:\n\n"
      "- **Mail** — unread, newest, starred, attachments, how much came in and from whom, anything "
      "from a person or a domain\n"
      "- **People** — when someone last wrote, when you last wrote to them, whether they replied, "
      "whether you did, who is waiting on you and who you are waiting on\n"
      "- **Suggested** — what you owe, what is owed to you, what is due or overdue, with anyone by "
      "name, what got settled\n"
      "- **Memory** — what you have told me about yourself, people, areas and preferences\n"
      "- **The brief**, what happened overnight, which agents ran, quests, notifications, and "
      "whether sync is healthy\n\n"
      "Anything else — summaries, drafts, judgement, your calendar, tasks and contacts — goes to "
      "the model you have connected.",
      count_phrase(stats->messages, "message", "messages"),
      count_phrase(static_cast<std::int64_t>(accounts->size()), "mailbox", "mailboxes"));
  body.summary = "capabilities";
  return body;
}

AnswerBody now_answer(const AnswerContext& context) {
  using std::chrono::seconds;
  const auto instant = context.now.instant;
  // Zone lookups work on whole seconds, so the fraction is dropped here; `instant` keeps it for
  // the summary.
  const auto utc_seconds = date::floor<seconds>(instant);
  // Remains zero when there is no zone or when the lookup throws. Local time then equals UTC and
  // the question is still answered.
  std::chrono::seconds offset{0};
  if (context.now.zone != nullptr) {
    try {
      offset = context.now.zone->get_info(utc_seconds).offset;
    } catch (const std::exception&) {
    }
  }
  // The date must come from this shifted clock and not from UTC: at an offset of +02:00, 23:30 UTC
  // is 01:30 on the following day.
  const auto local = date::local_seconds(utc_seconds.time_since_epoch() + offset);
  // A local day and a `Day` are separate types, so the day count is carried over through the time
  // since the epoch.
  const Day day(date::floor<date::days>(local).time_since_epoch());
  const date::hh_mm_ss local_clock(local - date::floor<date::days>(local));
  const date::hh_mm_ss utc_clock(utc_seconds - date::floor<date::days>(utc_seconds));
  const date::year_month_day ymd(day);
  AnswerBody body;
  body.text = fmt::format("It is **{} {}**, {:02}:{:02} local time ({:02}:{:02} UTC).", long_day(day),
                          static_cast<int>(ymd.year()), local_clock.hours().count(),
                          local_clock.minutes().count(), utc_clock.hours().count(),
                          utc_clock.minutes().count());
  // RFC 3339 with the local offset and as many fraction digits as the instant needs.
  std::string utc_text = format_rfc3339_fewest(instant + offset);  // "…+00:00" of the wall clock
  // Drops the six characters "+00:00", which would be false for a shifted time, to make room for
  // the real offset.
  utc_text.resize(utc_text.size() - 6);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  // Sign and size are printed separately, because dividing a negative number would put a minus on
  // both parts. An offset of -210 minutes gives 210, then 3 and 30, and prints as "-03:30".
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  body.summary = fmt::format("now: {}{}{:02}:{:02}", utc_text, minutes < 0 ? '-' : '+', magnitude / 60,
                             magnitude % 60);
  return body;
}

// now_answer has no way to fail and returns a bare body, where the other answers return a result.
// This gives it the form the dispatch returns.
ArmResult wrap_plain(AnswerBody body) { return some(std::move(body)); }

}  // namespace

// The one entry into these answers. Each kind goes to its function with just the part of the
// intent that function needs, and a kind belonging elsewhere comes back without an answer.
ArmResult status_arm(AnswerContext& context, const Intent& intent) {
  switch (intent.kind) {
    case K::kMemory:
      return memory_answer(context, intent.scope);
    case K::kBrief:
      return wrap(brief_answer(context, false));
    case K::kBriefWritten:
      return wrap(brief_answer(context, true));
    case K::kOvernight:
      return overnight_answer(context);
    case K::kActivity:
      return wrap(activity_answer(context, intent.when));
    // Both questions want the mailboxes first and the last attempt after them, so they share one
    // call.
    case K::kLastSync:
    case K::kAccounts:
      return wrap(sync_answer(context, false));
    case K::kSyncTrouble:
      return wrap(sync_answer(context, true));
    case K::kAgents:
      return agents_answer(context);
    case K::kAgentRuns:
    case K::kFailures:
      // The runs answer needs a stated period. Unlike activity and notifications, it does not fall
      // back to today.
      if (!intent.when) return std::optional<AnswerBody>();
      return wrap(runs_answer(context, *intent.when, intent.kind == K::kFailures));
    case K::kQuests:
      return quests_answer(context);
    case K::kNotifications:
      return wrap(notifications_answer(context, intent.when));
    case K::kCapabilities:
      return wrap(capabilities_answer(context));
    case K::kNow:
      return wrap_plain(now_answer(context));
    default:
      return std::optional<AnswerBody>();
  }
}

}  // namespace kelm::answers
