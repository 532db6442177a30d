#pragma once
// A small reader of what one sentence of mail does: ask the reader, offer, promise or report.
// Every operation reads a text (an evidence quote) with a focus (the action whose words say which
// part matters). Pure functions over their two texts and the built-in patterns.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/regex.h"

namespace kelm::triage {

// Ordered: kOffer is the lowest.
enum class OfferKind : std::uint8_t { kOffer, kConditional, kPlain };
std::string_view to_string(OfferKind kind);  // "offer", "conditional", "plain"

// The text cut into sentences, each ending just after ".", "!", "?" or a line feed, trimmed, the
// empty ones left out.
std::vector<std::string> cut_sentences(std::string_view text);
// One sentence cut at its clause breaks (",", ";", ":", a spaced dash, "then"), each piece trimmed
// and the empty ones left out; the sentence itself when no piece is left.
std::vector<std::string> cut_clauses(std::string_view sentence);

// The sentence sharing the most words with the focus (the first on a tie or when none shares any);
// the whole text when it has no sentence.
std::string quote_sentence(std::string_view text, std::string_view focus);
// The focus clause of that sentence, preceded by its earlier clauses that open with a condition.
// Never empty; the last element is the focus clause.
std::vector<std::string> split_clauses(std::string_view text, std::string_view focus);

OfferKind offer_kind(std::string_view text, std::string_view focus);
bool ask_or_offer(std::string_view text, std::string_view focus);
bool promise_kind(std::string_view text, std::string_view focus);
bool is_report(std::string_view text, std::string_view focus);

// The patterns, exactly as the rules quote them (tests check their sizes).
extern const Pattern kOfferPattern;
extern const Pattern kSoftConditionPattern;
extern const Pattern kAskOrHedgePattern;
extern const Pattern kPoliteRequestPattern;
extern const Pattern kWriterOfferPattern;
extern const Pattern kPromisePattern;
extern const Pattern kNeedFromReaderPattern;
extern const std::string_view kDoneVerbPrefix;

}  // namespace kelm::triage
