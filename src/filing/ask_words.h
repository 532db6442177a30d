#pragma once
// Two word tests over asks that the filing code needs: whether an ask only holds once the founder
// acts first (an offer or a soft condition), and whether two action texts state the same ask.
// Pure; the patterns are compiled once and shared read-only by every thread.
// TODO: these are the triage library's tests of the same names; take them from there once it has
// landed, so that the extractor and the filing code judge asks the same way.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace kelm::filing {

enum class OfferKind : std::uint8_t { kOffer, kConditional, kPlain };

// The lowest kind among the focus and the clauses of the quote that lead to it.
OfferKind offer_kind(std::string_view text, std::string_view focus);

// Lower-cased runs of letters and digits of at least three characters.
std::set<std::string> word_set(std::string_view text);

// Stemmed content words of an action; stop words and words under three bytes dropped.
std::set<std::string> action_words(std::string_view text);
// Equal word sets, 60% of the words shared, or one set within the other when it has 3 or more.
bool actions_overlap(std::string_view a, std::string_view b);

}  // namespace kelm::filing
