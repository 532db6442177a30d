#pragma once
// Who owes an ask, tied to real parties: whether an owed-by text names the founder, an outside
// address or nobody; whether those addresses took part in the conversation or are machines; how
// the founder was addressed; and the correction that hands an ask to the right side. Pure.
// `owners` is always the founder's address list, trimmed and lower-cased, in its stored order.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"
#include "ledger/candidate.h"
#include "ledger/obligations.h"

namespace kelm::index {
struct TriageMessage;
}

namespace kelm::triage {

using Candidate = ledger::ObligationCandidate;

// 0: names one of the founder's addresses; 1: names addresses, none the founder's; 2: none.
int word_list_match(std::string_view text, const std::vector<std::string>& owners);
bool is_owner(const std::vector<std::string>& owners, std::string_view text);
// Address tokens in order, ASCII letters lower-cased.
std::vector<std::string> address_tokens(std::string_view text);
bool has_unknown_word(std::string_view text, const std::set<std::string>& parties,
                      const std::vector<std::string>& owners);
// Yes when the text names outside addresses and one of them is a machine sender.
bool strip_token_punctuation(std::string_view text, const std::vector<std::string>& owners);
// Yes when the owed-by text names no address, no founder word and none of the founder's company
// domains.
bool lacks_debtor(std::string_view owed_by, const std::vector<std::string>& owners);
// Yes when the owed-by text names the sender (its address, or a piece of its local part).
bool same_text_ci(std::string_view owed_by, std::string_view sender);
std::set<std::string> conversation_parties(const std::vector<index::TriageMessage>& messages,
                                           const std::vector<std::string>& owners);
ledger::Addressed addressing_of(const std::vector<std::string>& to,
                                const std::vector<std::string>& cc,
                                const std::vector<std::string>& owners);
// The owed-by text the candidate should carry instead; none when it stays.
std::optional<std::string> correct_owed_by(const Candidate& candidate,
                                           const index::TriageMessage& evidence,
                                           const std::vector<std::string>& owners);
bool is_real_ask_verb(std::string_view word);
// The quote asks the reader in so many words ("please", "could you", "let me know") and is not the
// writer reporting their own work ("please find attached", "we have shared"); an opening "please"
// with a real ask verb asks whatever else the quote says.
bool asks_in_words(std::string_view quote);

// The founder reports their own work ("we have shared", "attached is").
extern const Pattern kOwnWorkPattern;

}  // namespace kelm::triage
