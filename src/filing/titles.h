#pragma once
// Task titles for filed asks, short names for the other party, and the listed task an ask matches.
// Pure text work over values the callers pass in. Characters are Unicode scalar values; letters
// and digits are Unicode alphabetic and numeric characters.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_tasks.h"
#include "filing/decisions.h"
#include "filing/task_list.h"
#include "ledger/ledger_queries.h"
#include "ledger/obligation_record.h"

namespace kelm::filing {

// At most `max` characters: cut before the last space in the second half when there is one,
// trailing characters that are not letters or digits dropped, and "…" appended.
std::string truncate_chars(std::string_view text, std::size_t max);
// Lower-cased words of three characters or more, not only digits, not title stop words.
std::set<std::string> title_key(std::string_view text);
// A capitalised name word, or none.
std::optional<std::string> name_word(std::string_view word);
std::optional<std::string> first_address_token(std::string_view text);

// At most 80 characters: the ask, the name in place of "this email" or "reply", and the subject
// or the name as a tag when they add something.
std::string filing_title_from_message(std::string_view action,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& subject);
std::optional<std::string> sender_short_name(const std::optional<std::string>& display_name,
                                             std::string_view address);
std::optional<std::string> obligation_counterparty(
    ledger::BallInCourt ball_in_court, std::string_view owed_by,
    const std::optional<ledger::EvidenceSender>& evidence, const std::vector<std::string>& owners);

// The first ten bytes of a due instant, when they end between characters.
std::optional<std::string> due_date_of(const std::optional<std::string>& due_at);

cloud::NewTask filing_task_title(const FilingCandidate& candidate, std::string id);
cloud::NewTask person_filing_task(const ledger::Obligation& obligation,
                                  const std::optional<std::string>& counterparty, std::string id);

// The listed task the ask matches best: open ones first, then the one created last.
std::optional<ListedTask> find_listed_task(const FilingCandidate& candidate,
                                           const std::vector<ListedTask>& tasks);

}  // namespace kelm::filing
