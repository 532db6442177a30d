#pragma once
// The eras pass: up to eight summarised conversations that no era holds yet are shown to the local
// reading model with the founder's eras, and its answer places each in an existing era, a new one
// or none. Everything a run stores (new eras with their "inferred" ruling, evidence links and the
// considered marks) is written in one transaction, so a failed run leaves the tables as they were.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brief/eras.h"
#include "core/result.h"
#include "core/time.h"
#include "store/passes.h"
#include "store/store.h"

namespace kelm::cloud {
class AuthState;
}

namespace kelm::brief {

// The eras system prompt, byte for byte.
extern const std::string_view kErasSystemPrompt;

// The text split at runs of white space, joined with single spaces, lower-cased: two subjects with
// the same key are one subject.
std::string collapse_whitespace(std::string_view text);

struct NewEra {
  EraKind kind = EraKind::kTheme;
  std::string subject;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> follows_id;
};

struct ExistingEra {
  std::string id;
};
struct NewEraIndex {
  std::size_t index = 0;  // into EraAssignment::new_eras
};
using EraTarget = std::variant<std::monostate, ExistingEra, NewEraIndex>;

struct EraLink {
  std::string chain_id;
  EraTarget target;
};

struct EraAssignment {
  std::vector<NewEra> new_eras;
  std::vector<EraLink> links;  // one per offered conversation, in the order offered
};

struct EraPlacement {
  std::uint64_t new_phases = 0;
  std::uint64_t placed = 0;
  std::uint64_t none = 0;
};

// The user message: the eras offered as E1.., the conversations as C1...
std::string era_prompt(const std::vector<EraCandidate>& candidates, const std::vector<Era>& eras);

// None when the answer holds no readable JSON object.
std::optional<EraAssignment> parse_era_answer(std::string_view answer,
                                              const std::vector<EraCandidate>& candidates,
                                              const std::vector<Era>& eras);

// The id of a new era: 32 hex digits of SHA-256 over account, subject key and first chain.
std::string era_id(std::string_view account, std::string_view subject, std::string_view chain_id);

// Stores the assignment in one transaction under one hold of the store lock, dated by the clock.
Result<EraPlacement> apply_era_assignment(store::Store& store, std::string_view account,
                                          const std::vector<EraCandidate>& candidates,
                                          const EraAssignment& assignment,
                                          const Clock& clock = process_clock());

// One run against the local model server at `base_url`.
boost::asio::awaitable<store::PassOutcome> run_eras_pass(store::Index& index, std::string base_url,
                                                         cloud::AuthState* auth,
                                                         const Clock& clock = process_clock());

}  // namespace kelm::brief
