#pragma once
// The body of every pass: given its key, runs that pass's work once and words the result as one
// outcome. A job never fails upward; every failure is an outcome that is not ok. Work that
// belongs to a part of the program not built yet answers that it is not available yet.

#include <boost/asio/awaitable.hpp>

#include "scheduler/runner.h"

namespace kelm::scheduler {

boost::asio::awaitable<PassOutcome> run_pass_job(Pass pass, PassHandle& handle, RunScope scope);

// The sentence of a job whose work is not built yet, naming that work.
PassOutcome not_available_yet(std::string_view work);

}  // namespace kelm::scheduler
