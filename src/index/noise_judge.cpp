#include "index/noise_judge.h"

#include "core/text.h"

namespace kelm::index {

std::string_view to_string(NoiseClass noise_class) {
  switch (noise_class) {
    case NoiseClass::kHuman:
      return "human";
    case NoiseClass::kTransactional:
      return "transactional";
    case NoiseClass::kCalendar:
      return "calendar";
    case NoiseClass::kNotification:
      return "notification";
    case NoiseClass::kMarketing:
      return "marketing";
  }
  return "human";
}

std::optional<NoiseClass> noise_class_from_string(std::string_view text) {
  for (NoiseClass c : {NoiseClass::kHuman, NoiseClass::kTransactional, NoiseClass::kCalendar,
                       NoiseClass::kNotification, NoiseClass::kMarketing}) {
    if (to_string(c) == text) return c;
  }
  return std::nullopt;
}

std::optional<NoiseClass> rejudge_human(const RejudgeInput& message,
                                        const std::vector<std::string>& owner_addresses,
                                        WroteTo wrote_to, const NoiseRules& rules) {
  if (message.direction &&
      (*message.direction == "out" || *message.direction == "outbound" ||
       *message.direction == "draft")) {
    return std::nullopt;
  }
  const std::string sender = to_lower(trim(message.from_email));
  if (!sender.empty()) {
    for (const auto& owner : owner_addresses) {
      if (owner == sender) return std::nullopt;
    }
  }
  if (message.bulk == 2) return NoiseClass::kNotification;
  if (message.bulk == 1 && !wrote_to.in_last_year) return NoiseClass::kMarketing;
  if (wrote_to.ever) return std::nullopt;
  std::optional<std::string> new_text;
  if (message.text) {
    std::string cut = rules.new_text(*message.text);
    if (!cut.empty()) new_text = std::move(cut);
  }
  const NoiseClass verdict = rules.classify_noise(
      NoiseInput{message.from_email, message.subject, std::move(new_text), message.intent});
  if (verdict == NoiseClass::kHuman || verdict == NoiseClass::kTransactional) return std::nullopt;
  return verdict;
}

}  // namespace kelm::index
