#pragma once
// The one model call of a reply draft: its system text, the user message (what is owed, whom to
// greet, the ask in the sender's words, the deadline as written, the founder's style examples and
// the thread with each message fenced as outside text) and the reading of the answer into a
// checked draft, a statement that no reply is needed, or nothing usable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "index/records.h"
#include "ledger/obligation_record.h"

namespace kelm::brief {

// The reply system text, byte for byte.
extern const std::string_view kReplySystemPrompt;

// The sender's name to greet by: the from name without white space and straight quote marks at
// its ends; none when that is empty or holds "@".
std::optional<std::string> display_name(const index::IndexedMessage& message);

// Each message's header and own new text (at most 1500 characters), fenced as mail when `fenced`.
// `owners` are trimmed and lower-cased.
std::string thread_text(const std::vector<index::IndexedMessage>& thread,
                        const std::vector<std::string>& owners, bool fenced);

// The user message. `style_block` is style_prompt_block's text, possibly empty.
std::string reply_prompt(const ledger::Obligation& obligation,
                         const std::vector<index::IndexedMessage>& thread,
                         const std::vector<std::string>& owners, std::string_view style_block);

struct ReplyUnusable {};
struct ReplyNoReply {
  std::string why;  // at most 200 characters
};
struct ReplyDraft {
  std::string body;  // at least 8 words
  std::optional<std::string> note;
  std::uint64_t removed = 0;  // sentences the date and amount checks took out
};
using ReplyAnswer = std::variant<ReplyUnusable, ReplyNoReply, ReplyDraft>;

// Never fails. `evidence` is the unfenced thread text the dates and amounts are checked against.
ReplyAnswer parse_reply_answer(std::string_view answer, std::string_view evidence);

}  // namespace kelm::brief
