#pragma once
// The body of every pass: given its key, runs that pass's work once and words the result as one
// outcome. A job never fails upward; every failure is an outcome that is not ok. Work that
// belongs to a part of the program not built yet says so, and what it will do once it is.

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scheduler/runner.h"

namespace kelm::scheduler {

boost::asio::awaitable<PassOutcome> run_pass_job(Pass pass, PassHandle& handle, RunScope scope);

// The two halves of the triage job that belong to filing, which sits above the scheduler: the
// composition root installs them. `settle` brings the founder's addresses and whose move up to
// date before triage reads (the addresses, or the run's outcome); `file` files owed asks after
// triage and answers the run's outcome from triage's.
struct FilingSteps {
  std::function<std::variant<std::vector<std::string>, PassOutcome>(store::Store&)> settle;
  std::function<boost::asio::awaitable<PassOutcome>(PassHandle&, store::Store&,
                                                    std::vector<std::string>, PassOutcome)>
      file;
};
void set_filing_steps(FilingSteps steps);

// The work of the eras, prepare and brief passes, which lives above the scheduler; until the
// composition root installs it, those passes answer that they are not in this version yet.
struct BriefSteps {
  std::function<boost::asio::awaitable<PassOutcome>(PassHandle&)> eras;
  std::function<boost::asio::awaitable<PassOutcome>(PassHandle&)> prepare;
  std::function<boost::asio::awaitable<PassOutcome>(PassHandle&)> brief;
};
void set_brief_steps(BriefSteps steps);

// The work of the quest pass (asking the quest runner for a run), which lives above the scheduler;
// until the composition root installs it, the pass answers that it is not in this version yet.
using QuestStep = std::function<PassOutcome(PassHandle&)>;
void set_quest_step(QuestStep step);

// The outcome of a pass whose work is not built yet: not ok, saying what the pass will do.
PassOutcome not_built_yet(Pass pass);

}  // namespace kelm::scheduler
