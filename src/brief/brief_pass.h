#pragma once
// The brief pass: once a day it brings the founder narrative up to date when that is due, then
// writes the morning brief for the local day from what is owed, the conversations that moved, the
// day's calendar, the open tasks due soon and the narrative, and stores it as a generated document
// pushed to the account. Where the founder has several computers, the account service's per-date
// lock makes one of them write each day's brief. A source that cannot be read is marked in the
// brief's coverage and never stops it; only the store, the model or its answer end a run.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_brief.h"
#include "cloud/cloud_tasks.h"
#include "core/result.h"
#include "core/time.h"
#include "index/records.h"
#include "model/records.h"
#include "store/passes.h"
#include "store/store.h"

namespace kelm::cloud {
class AuthState;
}

namespace kelm::brief {

struct BriefRun {
  model::Route route = model::Route::kLocal;
  std::optional<std::string> model;     // none: the route's own default
  std::string base_url;                 // the local model server's
  cloud::AuthState* session = nullptr;  // only when signed in and not local-only
  TimePoint now;                        // the start of the run; its local date is "today"
  const Clock* clock = &process_clock();  // the later instants of the run (never null)
};

struct BriefPassReport {
  // "what is owed", "mail", "calendar", "tasks": the sources the written brief did not fully read.
  std::vector<std::string> unread_sources;
  // Set when the lock kept this computer from writing, or from sending what it wrote.
  std::optional<std::string> outcome;
  std::uint64_t sentences_dropped = 0;
  bool brief_written = false;
  bool narrative_updated = false;
};

// One run. Fails with the store's text, the model router's sentence, or "the model's answer had
// no brief in it". Store calls go through run_blocking.
boost::asio::awaitable<Result<BriefPassReport>> run_brief_pass(store::Store& store, BriefRun run);

// The pass's outcome sentence for the scheduler.
std::string brief_outcome_sentence(const BriefPassReport& report);
store::PassOutcome brief_pass_outcome(const Result<BriefPassReport>& result);

// How fresh this computer's mail is for the brief; the page's brief command asks it too.
using cloud::mail_coverage;

// An open task (todo, waiting, in progress) whose due date, else its scheduled date, is on or
// before `horizon` ("YYYY-MM-DD"), overdue ones included; answers that date.
std::optional<std::string> task_due_date(const cloud::TaskListItem& task, std::string_view horizon);

// The scheduler's brief job: the brief action's route and model, the session when tokens are
// stored and the install is not local-only, one run, worded.
boost::asio::awaitable<store::PassOutcome> run_brief_job(store::Index& index,
                                                         cloud::AuthState& auth,
                                                         std::string base_url,
                                                         const Clock& clock = process_clock());

}  // namespace kelm::brief
