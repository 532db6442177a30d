#pragma once
// Whose move an obligation is (`ball_in_court`: me, them or shared), derived from who owes it and
// the founder's own addresses; recomputed whenever those addresses change.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ledger/obligations.h"

namespace kelm::store {
class Store;
}
namespace kelm::index {
struct TriageMessage;
}

namespace kelm::ledger {

// Which side an owed-by text names: the founder, someone else, or nobody by address.
enum class OwedBySide : std::uint8_t { kMe, kThem, kUndetermined };

// `owners` are the founder's normalised addresses (trimmed, lower-cased, first-seen order).
OwedBySide owed_by_side(std::string_view owed_by, const std::vector<std::string>& owners);

// Whose move from a side and the stored value (none when the stored text is none of the three):
// an undetermined side never overturns a stored me or them.
BallInCourt whose_move(OwedBySide side, std::optional<BallInCourt> current);

// Whose move a newly read ask is: from the owed-by text when it names an address, else from who
// wrote last after the evidence message among the conversation's messages (the founder's reply
// leaves it with them; a later inbound message leaves it with the founder).
BallInCourt owed_by_verdict(std::string_view owed_by, std::string_view evidence_message_id,
                            const std::vector<index::TriageMessage>& messages,
                            const std::vector<std::string>& owners);

// An ask whose evidence message did not address the founder (their address in neither To nor Cc)
// is never their move: the founder was not the one asked, whatever the owed-by text names. Such a
// "me" becomes "shared"; every other answer stays.
BallInCourt unless_not_addressed(BallInCourt ball, Addressed addressed);

// Recomputes `ball_in_court` of every obligation and answers how many rows changed.
Result<std::uint64_t> rederive_ball_in_court(store::Store& store,
                                             const std::vector<std::string>& owners);

// How the extractor reads an evidence quote and its action text; the rules live above this library.
// `ask_or_offer`: a request made to the reader (not an offer by the writer). `promise_kind`: a
// first-person promise by the writer (not a need of the writer's own).
struct AskReading {
  std::function<bool(std::string_view quote, std::string_view action)> ask_or_offer;
  std::function<bool(std::string_view quote, std::string_view action)> promise_kind;
};

// Moves to the founder's primary address the requests made to the founder that are recorded as
// owed by their sender or by a stranger to the message. Never touches an obligation a person ruled
// on, nor a row changed since it was read. Answers the rows moved; 0 without a founder address.
Result<std::uint64_t> reattribute_owed_by(store::Store& store,
                                          const std::vector<std::string>& owners,
                                          const AskReading& reading);

// Gives a first-person promise to whoever wrote it: the founder's primary address when the founder
// wrote it, else the writer's address unless that is a machine's. Same guarantees as above.
Result<std::uint64_t> reattribute_from_sender(store::Store& store,
                                              const std::vector<std::string>& owners,
                                              const AskReading& reading);

// After the founder's own addresses changed (the change is already stored): re-derives whose move
// of every obligation against the new set. The re-derivation never fails the change; its outcome
// goes to standard error. Fails only when the address set cannot be read.
Result<void> rederive_after_owner_change(store::Store& store);

}  // namespace kelm::ledger
