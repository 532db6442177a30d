/*
 * Splits a conversation into the two texts a command-line agent is fed. One pass keeps the system
 * messages, a second labels the others by speaker, and split_cli_prompt joins each list with a
 * blank line.
 */
#include "harness/cli_prompt.h"

#include "core/text.h"

namespace kelm::harness {

std::vector<std::string> system_texts(std::span<const ChatMessage> messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) {
    if (message.role == "system") texts.push_back(message.content);
  }
  return texts;
}

std::vector<std::string> transcript_speaker_lines(std::span<const ChatMessage> messages) {
  std::vector<std::string> lines;
  for (const auto& message : messages) {
    if (message.role == "system") continue;
    // The match is exact and case-sensitive: "Assistant" or "tool" falls through to the founder's
    // label.
    const std::string_view speaker = message.role == "assistant"        ? "Kelm: "
                                     : message.role == kPreviousRunRole ? "Previous run: "
                                                                        : "Founder: ";
    lines.push_back(std::string(speaker) + message.content);
  }
  return lines;
}

CliPrompt split_cli_prompt(std::span<const ChatMessage> messages) {
  return {join(system_texts(messages), "\n\n"), join(transcript_speaker_lines(messages), "\n\n")};
}

}  // namespace kelm::harness
