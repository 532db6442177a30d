#pragma once
// The triage run: the conversations with mail newer than their extraction watermark are gated by
// how much human prose they hold, read by the model for what is owed, every candidate screened by
// the guards, the survivors merged with the ledger, and the watermark moved. One implementation
// serves the background triage job and the index_triage command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "core/time.h"
#include "model/records.h"
#include "store/passes.h"
#include "triage/progress.h"

namespace kelm::store {
class Store;
}
namespace kelm::cloud {
class AuthState;
}
namespace kelm::index {
struct TriageMessage;
}

namespace kelm::triage {

// What a model call needs besides its request.
struct ModelAccess {
  std::string base_url;             // the local model server's
  cloud::AuthState* auth = nullptr;  // the kelm route only
};

// `owners` are the founder's normalised addresses. A store failure, or a model route that cannot
// be used at all, fails the run with its sentence; one chain's model failure is counted and the
// run goes on.
boost::asio::awaitable<Result<TriageStats>> run_triage_pass(store::Store& store,
                                                            std::vector<std::string> owners,
                                                            ModelAccess access, model::Route route,
                                                            std::optional<std::string> model,
                                                            std::int64_t limit, EventSink on_event,
                                                            const Clock& clock = process_clock());

// How many bytes of human or transactional prose the messages hold once quoted history is cut.
std::uint64_t triage_prose_chars(const std::vector<index::TriageMessage>& messages);
// Whether some clause of the text asks the reader, offers or promises something, each clause read
// as the focus of its own sentence: a conversation whose prose holds one is read however short.
bool holds_ask_offer_or_promise(std::string_view text);

// Every conversation the run took to the model failed there, so none was read: the run failed,
// whatever its counts say.
bool read_nothing(const TriageStats& stats);

// The triage job's outcome sentence from the run's counts.
store::PassOutcome triage_outcome(const TriageStats& stats);

}  // namespace kelm::triage
