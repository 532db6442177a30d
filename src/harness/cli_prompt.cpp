#include "harness/cli_prompt.h"

namespace kelm::harness {

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (&part != &parts.front()) out += "\n\n";
    out += part;
  }
  return out;
}

}  // namespace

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
    lines.push_back((message.role == "assistant" ? "Kelm: " : "Founder: ") + message.content);
  }
  return lines;
}

CliPrompt split_cli_prompt(std::span<const ChatMessage> messages) {
  return {joined(system_texts(messages)), joined(transcript_speaker_lines(messages))};
}

}  // namespace kelm::harness
