#include "index/noise_judge.h"

#include "core/text.h"
#include "mailtext/mail_text.h"

namespace kelm::index {

std::optional<NoiseClass> rejudge_human(const RejudgeInput& message,
                                        const std::vector<std::string>& owner_addresses,
                                        WroteTo wrote_to) {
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
    std::string cut = mailtext::strip_quoted_history(*message.text, mailtext::Disclaimers::kDrop);
    if (!cut.empty()) new_text = std::move(cut);
  }
  const NoiseClass verdict = mailtext::classify_noise(mailtext::NoiseInput{
      message.from_email, message.subject, std::move(new_text), message.intent});
  if (verdict == NoiseClass::kHuman || verdict == NoiseClass::kTransactional) return std::nullopt;
  return verdict;
}

}  // namespace kelm::index
