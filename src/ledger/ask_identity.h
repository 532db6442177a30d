#pragma once
// Whether two obligations are the same ask: the same sender asking the same thing, possibly on
// two threads. Obligation ids depend on the chain, so the comparison uses a normalised key of
// each instead. Pure functions.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::ledger {

struct AskKey {
  std::string sender;       // trimmed, lower-cased
  std::string chain_id;     // as stored
  std::string quote;        // words trimmed of punctuation, lower-cased, joined by single spaces
  std::string action_text;  // as stored
  std::string received_at;  // RFC 3339, as stored
};

AskKey ask_key(std::string_view sender, std::string_view chain_id, std::string_view quote,
               std::string_view action_text, std::string_view received_at);

// The text without leading and trailing punctuation, quote marks, brackets and dashes.
std::string trim_token(std::string_view text);

// The lower-cased tokens that carry identity: numbers, amounts, addresses, domains, and names
// (capitalised words that do not start a sentence).
std::set<std::string> salient_tokens(std::string_view text);

// Same sender, same quote (six words or more when the chains differ), actions whose salient
// tokens nest, and evidence at most 28 days apart.
bool is_same_obligation(const AskKey& a, const AskKey& b);

}  // namespace kelm::ledger
