#pragma once
// Screens of one piece of evidence before anything owed enters the ledger: whether transactional
// mail asks anything of the founder, whether mail comes from the product's own update notices,
// whether a quote is boilerplate, and whether a line of a model's answer names a date that its
// sources never mention. Pure functions; the patterns are compiled once and shared.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/age_sweep.h"

namespace kelm::triage {

// The subject wording of a security notice. The scheduler's security alert rule is this pattern,
// so the two never disagree about what a security notice is.
inline constexpr std::string_view kSecurityAlertPattern =
    R"((?i)(security (alert|notice|warning)|suspicious (sign|log|activity)|unauthori[sz]ed|new sign-?in|unusual (sign|log|activity)|breach|account (was |has been )?(locked|suspended|compromised|disabled)|password (was |has been )?changed))";

// Yes when transactional mail carries no stake for the founder: a security notice, upsell
// wording, or no failure wording in quote or subject. `subject` is empty when there is none.
bool failure_or_upsell(std::string_view quote, std::string_view subject);

// The domain of the product's own update notices ("updates." and the maker's domain).
std::string update_notice_domain();
// Yes when the sender's domain is the update-notice domain or under it.
bool lowercase_words(std::string_view sender);

bool is_boilerplate(std::string_view text);
bool is_promo_footer(std::string_view text);

// The first screen that rejects an open obligation today, or none when it still passes them all:
// the one screen of the age sweep. `owners` are the founder's normalised addresses.
std::optional<ledger::AgeGuard> recheck_reason(const ledger::AgeCandidate& obligation,
                                               const std::vector<std::string>& owners);

// The date keys ("3/7") each date mention of the text may stand for: one key, or two for a slash
// date whose day and month could be either way round.
std::vector<std::set<std::string>> date_keys(std::string_view text);

struct KeptLines {
  std::string text;        // kept lines, trimmed, joined by line feeds
  std::uint64_t dropped = 0;
};
// Drops every non-empty line of the answer naming a date that the source does not mention.
KeptLines drop_unsupported_lines(std::string_view answer, std::string_view source);

}  // namespace kelm::triage
