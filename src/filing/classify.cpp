/*
 * Sorts an ask from a mail into a filing kind, or into none, by a fixed sequence of tests in which
 * the first that applies decides. Whose turn it is, the direction and the sender come first, then
 * whether a person wrote it, and last the wording of subject and quote. The address helpers find
 * out whether the text naming who owes the ask points to an owner or to a machine.
 */
#include "filing/classify.h"

#include <glib.h>

#include "core/regex.h"
#include "core/text.h"
#include "mailtext/noise.h"
#include "scheduler/alert_rules.h"
#include "triage/screens.h"

namespace kelm::filing {

namespace {

// Matches the whole local part, in lower case only. A prefix of up to three letters may come
// before the role and anything may follow after a separator: "eu-support" and "billing.team"
// match, "supporter" does not.
constinit const Pattern kRolePattern(
    "^([a-z]{0,3}[._-]?)?(support|info|help|helpdesk|contact|hello|hi|security|feedback|billing|"
    "accounts?|admin|team|service|services|care|customercare|clientrelations|eservices|"
    "renewals?|registrar|sales|orders?|members?|mattermost|community|success|onboarding|"
    "workspacesupport)([._-].*)?$");

// The word boundaries on both sides keep "plan" from matching inside "planet".
constinit const Pattern kPaymentPattern(
    "(?i)\\b(payments?|card|billing|invoice|charge[sd]?|subscription|unpaid|overdue|past due|"
    "balance|declin(e|ed)|refund|renew(al|ed|s)?|reactivat\\w*|expir(e|es|ed|ing|y|ation)|"
    "lapse[sd]?|suspend(ed)?|domain|registration|plan)\\b");

bool is_security_notice(std::string_view text) {
  return scheduler::alert_kind("transactional", text) == scheduler::AlertKind::kSecurity;
}

// Letters and digits: ASCII ones, and every byte of a non-ASCII character.
bool word_byte(unsigned char c) { return c >= 0x80 || g_ascii_isalnum(c); }

bool splits_address_words(char c) {
  return g_ascii_isspace(c) || std::string_view("<>(),;[]\"'").find(c) != std::string_view::npos;
}

// The address-like words of a text, lower-cased, in order.
std::vector<std::string> address_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && splits_address_words(text[i])) ++i;
    std::size_t end = i;
    while (end < text.size() && !splits_address_words(text[end])) ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    // Strips punctuation from both ends, such as the full stop that closes a sentence, so the
    // address can equal a stored one.
    auto keep = [](unsigned char c) { return word_byte(c) || c == '@' || c == '+'; };
    while (!word.empty() && !keep(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && !keep(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    const auto at = word.find('@');
    // Needs something before the '@' and a dot somewhere after it, so a bare handle is not taken
    // for an address.
    if (at == std::string_view::npos || at == 0) continue;
    if (word.find('.', at) == std::string_view::npos) continue;
    words.push_back(ascii_lower(word));
  }
  return words;
}

// Removes the part from '+' up to the '@'; a '+' after the '@' is left alone. The address must
// contain '@', as the words from address_words do, because substr throws when given a position
// past the end.
std::string without_tag(const std::string& address) {
  const auto at = address.find('@');
  const auto plus = address.find('+');
  if (plus == std::string::npos || plus > at) return address;
  return address.substr(0, plus) + address.substr(at);
}

// An owner stored without a tag matches under any tag, while one stored with a tag matches only
// that exact tag. The words arrive in lower case, so owners must be in lower case too.
bool is_owner(const std::string& word, const std::vector<std::string>& owners) {
  const std::string untagged = without_tag(word);
  for (const auto& owner : owners) {
    if (owner == word || owner == untagged) return true;
  }
  return false;
}

}  // namespace

// Without an '@' the whole text is taken as the local part. Upper-case input does not match, so
// callers lower it first.
bool is_role_address(std::string_view address) {
  std::string_view local = address.substr(0, address.find('@'));
  local = local.substr(0, local.find('+'));
  return kRolePattern.matches(local);
}

bool has_payment_wording(std::string_view text) { return kPaymentPattern.matches(text); }

NamedAddress names_owner_address(std::string_view text, const std::vector<std::string>& owners) {
  auto words = address_words(text);
  if (words.empty()) return NamedAddress::kNone;
  // One owner address is enough, however many others stand beside it.
  for (const auto& word : words) {
    if (is_owner(word, owners)) return NamedAddress::kOwner;
  }
  return NamedAddress::kOthersOnly;
}

bool owed_by_machine(std::string_view text, const std::vector<std::string>& owners) {
  // A text that also names an owner, or names no address, is not a machine's debt; past this point
  // a single machine address suffices.
  if (names_owner_address(text, owners) != NamedAddress::kOthersOnly) return false;
  for (const auto& word : address_words(text)) {
    if (mailtext::is_machine_sender(word)) return true;
  }
  return false;
}

std::optional<FilingKind> classify_filing_kind(const FilingKindInputs& in,
                                               const std::vector<std::string>& owners) {
  return classify_filing_kind(FilingKindInputView{.ball_in_court = in.ball_in_court,
                                                  .owed_by = in.owed_by,
                                                  .sender = in.sender,
                                                  .subject = in.subject,
                                                  .quote = in.quote,
                                                  .noise_class = in.noise_class,
                                                  .direction = in.direction,
                                                  .known = in.known},
                              owners);
}

std::optional<FilingKind> classify_filing_kind(const FilingKindInputView& in,
                                               const std::vector<std::string>& owners) {
  // Comes before the direction and sender tests, so an ask that waits on the other side is filed
  // as theirs whatever those would say.
  if (in.ball_in_court == ledger::BallInCourt::kThem) return FilingKind::kTheirs;
  if (in.ball_in_court != ledger::BallInCourt::kMe) return std::nullopt;
  if (in.direction != ledger::Direction::kIn) return std::nullopt;
  const std::string sender_lower = to_lower(trim(in.sender));
  for (const auto& owner : owners) {
    // Mail sent from an owner's own address gets no kind.
    if (owner == sender_lower) return std::nullopt;
  }
  if (triage::lowercase_words(in.sender)) return std::nullopt;
  if (owed_by_machine(in.owed_by, owners)) return FilingKind::kNoStake;
  const std::string s = ascii_lower(trim(in.sender));
  // A known sender is a correspondent even at a role address. An unknown one at a role address,
  // though classed as human, falls through to the wording tests below.
  if (in.noise_class == mailtext::NoiseClass::kHuman && !mailtext::is_machine_sender(s)) {
    if (in.known) return FilingKind::kCorrespondent;
    if (!is_role_address(s)) return FilingKind::kNewPerson;
  }
  // The order settles overlaps: wording that also mentions a card or an invoice stays a security
  // notice, and a failure or upsell is dismissed before its payment words can count.
  if (is_security_notice(in.subject) || is_security_notice(in.quote)) return FilingKind::kSecurity;
  if (triage::failure_or_upsell(in.quote, in.subject)) return FilingKind::kNoStake;
  if (has_payment_wording(in.quote) || has_payment_wording(in.subject)) {
    return FilingKind::kMoneyOrExpiry;
  }
  return FilingKind::kMachineStake;
}

}  // namespace kelm::filing
