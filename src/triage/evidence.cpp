/*
 * Builds the text that quotes are searched in, and does the search. conversation_text and
 * quote_in_message both go through message_evidence_text, so a change to the stripping there
 * reaches both.
 */
#include "triage/evidence.h"

#include "core/text.h"
#include "index/records.h"
#include "mailtext/mail_text.h"

namespace kelm::triage {

std::string message_evidence_text(const index::TriageMessage& message) {
  std::string out;
  if (message.subject) {
    out += *message.subject;
    out += "\n\x1F\n";
  }
  // A body that is present but empty still wins over the snippet.
  const std::string& text = message.body ? *message.body
                            : message.snippet ? *message.snippet
                                              : std::string();
  out += mailtext::strip_quoted_history(text, mailtext::Disclaimers::kDrop);
  return out;
}

std::string conversation_text(const std::vector<index::TriageMessage>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += m.received_at;
    out += '\n';
    out += message_evidence_text(m);
    out += '\n';
  }
  return out;
}

bool quote_in_message(std::string_view quote, const index::TriageMessage& message) {
  const std::string n = normalize_spaces_lower(quote);
  // The length is taken after normalising, in bytes; a shorter quote could match by chance.
  if (n.size() < 12) return false;
  return normalize_spaces_lower(message_evidence_text(message)).find(n) != std::string::npos;
}

}  // namespace kelm::triage
