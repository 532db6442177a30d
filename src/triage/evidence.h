#pragma once
// The texts a candidate's evidence quote is checked against: one message's own words (subject,
// a separator line, the body without quoted history and disclaimers), and the whole conversation
// as the model was shown it. Pure.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::index {
struct TriageMessage;
}

namespace kelm::triage {

// The subject, "\n\x1F\n", then the stripped body (else snippet). The separator keeps a quote from
// matching across subject and body. No subject: no separator either.
std::string message_evidence_text(const index::TriageMessage& message);
// Each message's received time, a line feed, its evidence text and a line feed, in order.
std::string conversation_text(const std::vector<index::TriageMessage>& messages);
// The quote, normalised, is at least 12 bytes and occurs in the message's normalised evidence.
bool quote_in_message(std::string_view quote, const index::TriageMessage& message);

}  // namespace kelm::triage
