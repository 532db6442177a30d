/*
 * Compares candidate asks with each other and with the chain's known actions, and splits them into
 * those to keep and the rest. Quotes are matched as normalised text, actions by their word sets or
 * by fingerprint. Candidates are taken by value and moved into the results, and their input order
 * decides which of two equals stays.
 */
#include "triage/merging.h"

#include <algorithm>
#include <set>

#include "core/obligation_key.h"
#include "core/text.h"
#include "triage/words.h"

namespace kelm::triage {

namespace {

// Drops trailing punctuation, so that "The deck is sent" equals "the deck is sent!".
std::string comparison_text(std::string_view text) {
  std::string t = normalize_spaces_lower(text);
  while (!t.empty() && std::string_view("!,.:;?").find(t.back()) != std::string_view::npos) {
    t.pop_back();
  }
  return t;
}

// std::includes needs sorted ranges, which std::set supplies.
bool within(const std::set<std::string>& small, const std::set<std::string>& big) {
  return std::includes(big.begin(), big.end(), small.begin(), small.end());
}

}  // namespace

bool actions_overlap(std::string_view x, std::string_view y) {
  const auto a = action_words(x);
  const auto b = action_words(y);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::size_t shared = overlap(a, b);
  const std::size_t either = a.size() + b.size() - shared;
  // Shared words over all distinct words: 3 shared out of 4 gives 0.75 and passes.
  if (static_cast<double>(shared) / static_cast<double>(either) >= 0.6) return true;
  // 3 words inside 6 give only 0.5 but still pass as contained; 2 inside 4 fail, as so short an
  // action fits too many others.
  if (within(a, b) || within(b, a)) return std::min(a.size(), b.size()) >= 3;
  return false;
}

Split collapse_same_quotes(std::vector<Candidate> candidates) {
  Split out;
  std::vector<std::string> quotes;
  for (auto& c : candidates) {
    const std::string q = normalize_spaces_lower(c.evidence_quote);
    auto same = std::find(quotes.begin(), quotes.end(), q);
    if (same == quotes.end()) {
      quotes.push_back(q);
      out.kept.push_back(std::move(c));
      continue;
    }
    // quotes and kept grow together, so a quote's index is also its candidate's.
    Candidate& k = out.kept[static_cast<std::size_t>(same - quotes.begin())];
    // Strictly shorter, so on equal length the first stays. After the swap c holds the shorter
    // one, which goes to other.
    if (char_count(k.action_text) < char_count(c.action_text)) {
      std::swap(k, c);
    }
    out.other.push_back(std::move(c));
  }
  return out;
}

std::pair<std::vector<Candidate>, std::vector<Candidate>> separate_closings(
    std::string_view chain_id, std::vector<Candidate> candidates) {
  std::vector<Candidate> opens;
  std::vector<Candidate> closings;
  for (auto& c : candidates) {
    (c.verdict == ledger::ObligationVerdict::kOpen ? opens : closings).push_back(std::move(c));
  }
  // Taken from the open candidates alone, before closings join opens below, so one closing never
  // cancels another.
  std::set<std::string> open_ids;
  for (const auto& c : opens) open_ids.insert(obligation_fingerprint(chain_id, c.action_text));
  std::vector<Candidate> rest;
  for (auto& c : closings) {
    if (open_ids.count(obligation_fingerprint(chain_id, c.action_text))) continue;
    if (comparison_text(c.action_text) == comparison_text(c.evidence_quote)) {
      opens.push_back(std::move(c));
    } else {
      rest.push_back(std::move(c));
    }
  }
  return {std::move(opens), std::move(rest)};
}

Split drop_known_actions(std::vector<Candidate> candidates,
                         const std::vector<std::string>& existing) {
  Split out;
  for (auto& c : candidates) {
    const bool known = std::any_of(existing.begin(), existing.end(), [&](const std::string& e) {
      return actions_overlap(e, c.action_text);
    });
    // Compares with kept candidates only, so one that was dropped cannot cause another to be
    // dropped.
    const bool repeated = std::any_of(out.kept.begin(), out.kept.end(), [&](const Candidate& k) {
      return actions_overlap(k.action_text, c.action_text);
    });
    (known || repeated ? out.other : out.kept).push_back(std::move(c));
  }
  return out;
}

}  // namespace kelm::triage
