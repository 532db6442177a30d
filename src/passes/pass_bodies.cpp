/*
 * Maps each scheduler pass to the job that does its work and reduces the result to one
 * PassOutcome. runner_settings installs run_pass_job as the runner's body, and run_pass_job picks
 * the job by its key. Jobs that need the store fetch it through open_store and answer kNoIndex
 * when there is none. Triage is the longest path: owner addresses, reading model, triage itself,
 * then filing, each step running only if the one before it succeeded.
 */
#include "passes/pass_bodies.h"

#include <fmt/format.h>

#include "brief/brief_pass.h"
#include "brief/eras_pass.h"
#include "brief/prepare_pass.h"
#include "core/time.h"
#include "devices/gensync.h"
#include "filing/filing_pass.h"
#include "filing/task_list.h"
#include "index/noise_store.h"
#include "index/owner_set.h"
#include "ledger/age_sweep.h"
#include "mail/cloud_pass.h"
#include "mail/mail_pass.h"
#include "model/ollama.h"
#include "model/reading_model.h"
#include "passes/installation.h"
#include "quests/quest_runner.h"
#include "runtime/runtime.h"
#include "scheduler/chain_job.h"
#include "scheduler/focus_hours.h"
#include "scheduler/notifications.h"
#include "scheduler/notify_pass.h"
#include "store/store.h"
#include "triage/age_rules.h"
#include "triage/summarise.h"
#include "triage/triage_pass.h"
#include "triage/verify.h"

namespace kelm::passes {

namespace {

namespace asio = boost::asio;
using namespace scheduler;

const PassOutcome kNoIndex{"no index", false, false};
// The silence, in days, after which the age pass retires an obligation.
constexpr std::uint32_t kAgeDays = 21;

// Null means either that the handle has no index or that the index could not give a store. The
// pointer is borrowed: it refers to the store behind the wrapper, not to the local result, so
// callers must not delete it.
store::Store* open_store(PassHandle& handle) {
  if (!handle.index) return nullptr;
  auto store = handle.index->get();
  return store ? &store->get() : nullptr;
}

asio::awaitable<Result<ingest::IngestReport>> cloud_mail(cloud::AuthState& auth,
                                                         store::Store& store, store::Span parent) {
  // Only the pass part of the hooks is taken; mail_job sets the trace export on its own hooks.
  mail::CloudPassHooks hooks = cloud_run_hooks().pass;
  co_return co_await mail::sync_cloud_mail(auth, store, {}, parent, false, std::move(hooks));
}

asio::awaitable<PassOutcome> mail_job(PassHandle& handle) {
  // Checks only that an index is there, not that its store opens, since run_mail_job is given the
  // index itself.
  if (!handle.index) co_return kNoIndex;
  mail::MailJobHooks hooks;
  hooks.local = mail::default_local_phase_hooks(agent_steps());
  // Captures the account state by reference, so it must outlive the mail job. The hook returns the
  // coroutine without awaiting it, and parent is moved into that coroutine's own frame.
  hooks.sync_cloud_mail = [&auth = handle.auth](store::Store& store, store::Span parent) {
    return cloud_mail(auth, store, std::move(parent));
  };
  hooks.export_traces = &export_traces_after_pass;
  co_return co_await mail::run_mail_job(handle.runtime, *handle.index, std::move(hooks),
                                        handle.clock);
}

PassOutcome notify_job(PassHandle& handle) {
  store::Store* store = open_store(handle);
  if (!store) return kNoIndex;
  auto prefs = load_notify_prefs(*store);
  if (!prefs) return {"could not read settings: " + prefs.error(), false, false};
  // The clock is read once, so the minute of the day and the full time given to the pass describe
  // the same instant.
  const TimePoint at = handle.clock.now();
  const std::uint16_t minute = local_minute_of_day(at);
  const ShowToast show = toast_through(handle);
  // The lambda may refer to locals because its answer is back before the function goes on.
  auto outcome = runtime::run_blocking(
      [&] { return run_notify_pass(*store, *prefs, minute, at, show); });
  if (!outcome) return {"could not read the mailbox: " + outcome.error(), false, false};
  return notify_outcome_text(*outcome);
}

// The store is checked here, so that a missing index reads the same for every pass.
asio::awaitable<PassOutcome> eras_job(PassHandle& handle) {
  if (!open_store(handle)) co_return kNoIndex;
  std::string base_url = model::ollama_base_url();
  // The coroutine is created in one statement and awaited in the next, which keeps temporaries out
  // of the co_await expression, as g++ 12 requires.
  auto run = brief::run_eras_pass(*handle.index, std::move(base_url), &handle.auth, handle.clock);
  co_return co_await std::move(run);
}

asio::awaitable<PassOutcome> prepare_job(PassHandle& handle) {
  if (!open_store(handle)) co_return kNoIndex;
  std::string base_url = model::ollama_base_url();
  auto run =
      brief::run_prepare_pass(*handle.index, std::move(base_url), &handle.auth, handle.clock);
  co_return co_await std::move(run);
}

asio::awaitable<PassOutcome> brief_job(PassHandle& handle) {
  if (!open_store(handle)) co_return kNoIndex;
  auto run =
      brief::run_brief_job(*handle.index, handle.auth, model::ollama_base_url(), handle.clock);
  co_return co_await std::move(run);
}

// The most conversations a reading pass takes: its own limit, or a smaller reading allowance.
std::int64_t reading_limit(std::int64_t own, const RunScope& scope) {
  // The allowance can only lower the limit. With an own limit of 12, an allowance of 5 gives 5,
  // while 30 or none at all gives 12.
  if (scope.reading_allowance && *scope.reading_allowance < own) return *scope.reading_allowance;
  return own;
}

// Triage, then the filing of what it found owed: the founder's addresses and whose move come
// first, since triage reads against them.
asio::awaitable<PassOutcome> triage_job(PassHandle& handle, RunScope scope, PassSteps steps) {
  store::Store* store = open_store(handle);
  if (!store) co_return kNoIndex;
  // Answers either an outcome, which ends the pass at once, or the list of addresses. It runs
  // before the model is looked for, so the settling has already happened when no model is
  // available.
  auto settled = filing::settle_owner_addresses(*store, steps.seed_owner_aliases);
  if (auto* outcome = std::get_if<PassOutcome>(&settled)) co_return *outcome;
  std::vector<std::string> owners = std::get<std::vector<std::string>>(std::move(settled));
  const std::string base_url = model::ollama_base_url();
  const std::optional<std::string> any_model;
  auto model = co_await model::ensure_reading_model(base_url, any_model);
  if (!model) co_return store::failed_outcome(model.error());
  // Every argument is named first: g++ 12 destroys temporaries inside a co_await twice.
  const std::vector<std::string> normalised = index::normalise_addresses(owners);
  const triage::ModelAccess access{base_url, &handle.auth};
  const std::int64_t limit = reading_limit(12, scope);
  const triage::EventSink no_events;
  auto stats = co_await triage::run_triage_pass(*store, normalised, access, model::Route::kLocal,
                                                *model, limit, no_events, handle.clock);
  // A failed triage ends here, so nothing is filed on the strength of an incomplete run.
  if (!stats) co_return store::failed_outcome("could not read your conversations: ", stats.error());
  PassOutcome triage = triage::triage_outcome(*stats);
  filing::TaskList tasks(handle.auth);
  // Filing gets the addresses as they were settled, not the normalised copy that triage read. It
  // also takes triage's outcome and gives the one answer for both.
  co_return co_await filing::file_after_triage(*store, tasks, std::move(owners), std::move(triage),
                                               handle.clock);
}

// Needs neither the owner's addresses nor PassSteps, as nothing is filed afterwards; only the
// store and a reading model must be there.
asio::awaitable<PassOutcome> summarise_job(PassHandle& handle, RunScope scope) {
  store::Store* store = open_store(handle);
  if (!store) co_return kNoIndex;
  const std::string base_url = model::ollama_base_url();
  const std::optional<std::string> any_model;
  auto model = co_await model::ensure_reading_model(base_url, any_model);
  if (!model) co_return store::failed_outcome(model.error());
  const triage::ModelAccess access{base_url, &handle.auth};
  const std::int64_t limit = reading_limit(20, scope);
  const triage::EventSink no_events;
  auto run = co_await triage::summarise_chains(*store, access, model::Route::kLocal, *model, limit,
                                               no_events);
  co_return triage::summarise_outcome(run);
}

asio::awaitable<PassOutcome> verify_job(PassHandle& handle) {
  store::Store* store = open_store(handle);
  if (!store) co_return kNoIndex;
  const triage::ModelAccess access{model::ollama_base_url(), &handle.auth};
  co_return co_await triage::run_verify_pass(*store, access);
}

// Retires what nobody will act on any more. The sweep takes the store lock per batch of its own, so
// commands get through while it runs.
PassOutcome age_job(PassHandle& handle) {
  store::Store* store = open_store(handle);
  if (!store) return kNoIndex;
  // Taken once before the sweep, so every batch measures age against the same moment even if the
  // sweep runs long.
  const std::string at = handle.clock.now_rfc3339();
  const ledger::AgeRules rules = triage::age_rules();
  auto report =
      runtime::run_blocking([&] { return ledger::run_age_sweep(*store, kAgeDays, at, rules); });
  if (!report) return store::failed_outcome("could not age: ", report.error());
  // A setting that cannot be read leaves the re-read for the next run to tell.
  if (auto unfinished = index::human_sweep_due(*store); unfinished && *unfinished) {
    // Decided before the mailbox counts below, so unfinished re-reading is reported even when no
    // namespace was found. This is the only outcome built here with the last flag set.
    return {fmt::format("{} retired, {} re-filed, more to re-read", report->retired,
                        report->reclassified),
            true, true};
  }
  // An empty index is reported as not ok, unlike a sweep that found a mailbox and retired nothing,
  // which says "0 retired" and is ok.
  if (report->namespaces == 0) return {"no obligations indexed yet", false, false};
  // The mailbox count is named only from two upwards: "4 retired" for one, "4 retired across 2
  // mailboxes" for two.
  if (report->namespaces == 1) return {fmt::format("{} retired", report->retired), true, false};
  return {fmt::format("{} retired across {} mailboxes", report->retired, report->namespaces), true,
          false};
}

}  // namespace

asio::awaitable<PassOutcome> run_pass_job(Pass pass, PassHandle& handle, RunScope scope,
                                          PassSteps steps) {
  // There is no default case, so a compiler with switch warnings on can point out a new pass
  // without a body. Cases without co_await run their job to its return on the calling thread.
  switch (pass) {
    case Pass::kMail: co_return co_await mail_job(handle);
    case Pass::kNotify: co_return notify_job(handle);
    case Pass::kSummarise: co_return co_await summarise_job(handle, scope);
    case Pass::kTriage: {
      // Named before it is awaited: g++ 12 destroys temporaries inside a co_await twice.
      auto run = triage_job(handle, scope, std::move(steps));
      co_return co_await std::move(run);
    }
    case Pass::kAge: co_return age_job(handle);
    case Pass::kVerify: co_return co_await verify_job(handle);
    case Pass::kEras: co_return co_await eras_job(handle);
    case Pass::kPrepare: co_return co_await prepare_job(handle);
    case Pass::kChain:
      co_return scheduler::chain_job(handle, handle.clock.now());
    case Pass::kGensync:
      // The index goes over as the pointer it is, without the check the store-based jobs make
      // first.
      co_return co_await devices::run_gensync(handle.index, handle.auth, handle.clock);
    case Pass::kBrief: co_return co_await brief_job(handle);
    case Pass::kQuest: co_return quests::start_due_quest(handle);
  }
  // Reached only by a value that matches none of the cases above.
  co_return PassOutcome{"no such pass", false, false};
}

scheduler::RunnerSettings runner_settings(PassSteps steps) {
  scheduler::RunnerSettings settings;
  // The lambda owns the steps and is not mutable, so each run copies them rather than using them
  // up, and the same settings can serve repeated passes.
  settings.body = [steps = std::move(steps)](Pass pass, PassHandle& handle, RunScope scope) {
    return run_pass_job(pass, handle, scope, steps);
  };
  return settings;
}

}  // namespace kelm::passes
