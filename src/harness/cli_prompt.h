#pragma once
// A conversation as a command-line agent is handed it, afresh every run: the instructions that
// frame it (the system text) and a plain transcript of what was said, each speaker's turn
// labelled. Neither text is limited in length; the runners pass both on standard input or in a
// private file, never on the command line.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agents_table.h"

namespace kelm::harness {

using agents::ChatMessage;

// The role of a message that one run of an agent left for the next (a quest run's hand-over): it
// speaks as that run, never as the founder.
inline constexpr std::string_view kPreviousRunRole = "previous_run";

struct CliPrompt {
  std::string system;      // the system messages, joined by a blank line
  std::string transcript;  // "Founder: ..." and "Kelm: ..." turns, joined by a blank line
};

// The contents of the messages whose role is exactly "system", in order.
std::vector<std::string> system_texts(std::span<const ChatMessage> messages);
// One "Speaker: content" line per other message, in order: "Kelm" for role "assistant",
// "Previous run" for kPreviousRunRole, "Founder" for any other role.
std::vector<std::string> transcript_speaker_lines(std::span<const ChatMessage> messages);
CliPrompt split_cli_prompt(std::span<const ChatMessage> messages);

}  // namespace kelm::harness
