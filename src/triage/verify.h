#pragma once
// The verify pass: a few open obligations re-read against the messages that arrived after their
// evidence, asking the local model whether a later message settled the claim. It only ever
// closes, and only with a sentence that really occurs in what the model was shown and is not the
// claim itself; the founder's own ruling always wins over it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "store/passes.h"
#include "triage/triage_pass.h"

namespace kelm::index {
struct IndexedMessage;
}

namespace kelm::triage {

// 842 bytes, 14 lines each ended by CR LF.
extern const std::string_view kVerifyPrompt;

struct SettledAnswer {
  enum class Kind : std::uint8_t { kNotSettled, kNoQuote, kQuote };
  Kind kind = Kind::kNotSettled;
  std::string quote;  // kQuote only, as the model wrote it without outer double quotes
  bool operator==(const SettledAnswer&) const = default;
};

// The claim and its source are never fenced; with `fenced` each later message's text is.
std::string verify_user_message(std::string_view claim, std::string_view source,
                                const std::vector<index::IndexedMessage>& later, bool fenced);
// `plain` is the unfenced user message the quote must occur in.
SettledAnswer parse_settled_answer(std::string_view answer, std::string_view plain);
// Whether the quote only restates the claim or its source.
bool quote_in_messages(std::string_view quote, std::string_view claim, std::string_view source);

// One run: "{closed} closed of {checked} checked", or the sentence of what stopped it.
boost::asio::awaitable<store::PassOutcome> run_verify_pass(store::Store& store,
                                                           ModelAccess access);

}  // namespace kelm::triage
