/*
 * Turns a pass key into one run of that pass's work and one outcome. run_pass_job picks the body:
 * the mail job is awaited as a coroutine, while the notify and chain jobs return their outcome
 * directly. The other passes have no work to run here and answer that it is not available yet,
 * some only after finding the store open.
 */
#include "scheduler/jobs.h"

#include "core/time.h"
#include "mail/cloud_pass.h"
#include "mail/index_sync.h"
#include "mail/mail_pass.h"
#include "runtime/runtime.h"
#include "scheduler/chain_job.h"
#include "scheduler/focus_hours.h"
#include "scheduler/notifications.h"
#include "scheduler/notify_pass.h"
#include "store/store.h"

namespace kelm::scheduler {

namespace {

namespace asio = boost::asio;

const PassOutcome kNoIndex{"no index", false, false};

// Null when the handle has no index or the index gives no store; the pointer is borrowed, not
// owned.
store::Store* open_store(PassHandle& handle) {
  if (!handle.index) return nullptr;
  auto store = handle.index->get();
  return store ? &store->get() : nullptr;
}

asio::awaitable<Result<ingest::IngestReport>> cloud_mail(cloud::AuthState& auth,
                                                         store::Store& store, ledger::Span parent) {
  const mail::AgentSteps steps = mail::agent_steps();
  mail::CloudPassHooks hooks;
  hooks.rehome_local_account = steps.rehome_local_account;
  hooks.seed_chief_of_staff = steps.seed_chief_of_staff;
  co_return co_await mail::sync_cloud_mail(auth, store, {}, parent, false, std::move(hooks));
}

asio::awaitable<PassOutcome> mail_job(PassHandle& handle) {
  // Only the index is checked here, because run_mail_job is given the index rather than an opened
  // store.
  if (!handle.index) co_return kNoIndex;
  mail::MailJobHooks hooks;
  hooks.local = mail::default_local_phase_hooks();
  // This lambda is not a coroutine itself: it passes its arguments on to cloud_mail, whose own
  // frame keeps them, so the awaitable does not need the lambda to stay alive. The session and the
  // store must outlive it.
  hooks.sync_cloud_mail = [&auth = handle.auth](store::Store& store, ledger::Span parent) {
    return cloud_mail(auth, store, std::move(parent));
  };
  hooks.export_traces = mail::trace_export();
  co_return co_await mail::run_mail_job(handle.runtime, *handle.index, std::move(hooks));
}

PassOutcome notify_job(PassHandle& handle) {
  store::Store* store = open_store(handle);
  if (!store) return kNoIndex;
  auto prefs = load_notify_prefs(*store);
  if (!prefs) return {"could not read settings: " + prefs.error(), false, false};
  // Minute and instant come from one reading of the clock, so they cannot disagree; 22:15 local
  // time gives minute 1335.
  const TimePoint at = now();
  const std::uint16_t minute = local_minute_of_day(at);
  const ShowToast show = toast_through(handle);
  // The lambda can take locals by reference because its result is back before this function goes
  // on.
  auto outcome = runtime::run_blocking(
      [&] { return run_notify_pass(*store, *prefs, minute, at, show); });
  if (!outcome) return {"could not read the mailbox: " + outcome.error(), false, false};
  return notify_outcome_text(*outcome);
}

// A job that checks the store before it hands over to work that does not exist yet.
PassOutcome store_then_waiting(PassHandle& handle, std::string_view work) {
  if (!open_store(handle)) return kNoIndex;
  return not_available_yet(work);
}

}  // namespace

PassOutcome not_available_yet(std::string_view work) {
  return {std::string(work) + " is not available yet", false, false};
}

asio::awaitable<PassOutcome> run_pass_job(Pass pass, PassHandle& handle, RunScope) {
  switch (pass) {
    case Pass::kMail: co_return co_await mail_job(handle);
    case Pass::kNotify: co_return notify_job(handle);
    // TODO: the reading passes (triage), the ledger's age sweep and the era, draft, brief,
    // chain, quest and sync work join here as their libraries land; the reading passes take
    // RunScope::reading_allowance.
    case Pass::kSummarise: co_return store_then_waiting(handle, "the summarise pass");
    case Pass::kTriage: co_return not_available_yet("run_filing_pass");
    case Pass::kAge: co_return store_then_waiting(handle, "run_age_sweep");
    case Pass::kVerify: co_return store_then_waiting(handle, "the verify pass");
    case Pass::kEras: co_return store_then_waiting(handle, "the eras pass");
    case Pass::kPrepare: co_return store_then_waiting(handle, "run_prepare_pass");
    case Pass::kChain: co_return chain_job(handle, now());
    case Pass::kGensync: co_return not_available_yet("run_gensync");
    case Pass::kBrief: co_return store_then_waiting(handle, "run_brief_pass");
    case Pass::kQuest: co_return not_available_yet("start_due_quest");
  }
  // Reached only by a value outside the cases above, since each of them returns.
  co_return not_available_yet("this pass");
}

}  // namespace kelm::scheduler
