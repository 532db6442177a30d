/*
 * Judges by a chain of early returns: direction and sender first, then the bulk mark, then the
 * words left after quoted history is cut. The wrote_to callback is put off until a branch needs
 * it, and its answer is kept so one call serves the whole judgement. The by-value form wraps its
 * answer in such a callback.
 */
#include "index/noise_judge.h"

#include "core/text.h"
#include "mailtext/mail_text.h"

namespace kelm::index {

Result<std::optional<NoiseClass>> rejudge_human(const RejudgeInput& message,
                                                const std::vector<std::string>& owner_addresses,
                                                const std::function<Result<WroteTo>()>& wrote_to) {
  using Verdict = std::optional<NoiseClass>;
  if (message.direction &&
      (*message.direction == "out" || *message.direction == "outbound" ||
       *message.direction == "draft")) {
    return Verdict();
  }
  const std::string sender = to_lower(trim(message.from_email));
  if (!sender.empty()) {
    // Only the sender is trimmed and lowercased, so owner_addresses must already be in that form
    // to match.
    for (const auto& owner : owner_addresses) {
      if (owner == sender) return Verdict();
    }
  }
  if (message.bulk == 2) return Verdict(NoiseClass::kNotification);
  std::optional<WroteTo> wrote;
  if (message.bulk == 1) {
    KELM_TRY(wrote, wrote_to());
    // A last letter two years ago gives ever true but in_last_year false, so bulk mail is
    // marketing here, while unmarked mail would stay human below.
    if (!wrote->in_last_year) return Verdict(NoiseClass::kMarketing);
    if (wrote->ever) return Verdict();
  }
  std::optional<std::string> new_text;
  if (message.text) {
    std::string cut = mailtext::strip_quoted_history(*message.text, mailtext::Disclaimers::kDrop);
    if (!cut.empty()) new_text = std::move(cut);
  }
  const NoiseClass verdict = mailtext::classify_noise(mailtext::NoiseInput{
      message.from_email, message.subject, std::move(new_text), message.intent});
  if (verdict == NoiseClass::kHuman || verdict == NoiseClass::kTransactional) return Verdict();
  // Mail to someone the founder writes to stays human whatever its words.
  if (!wrote) {
    KELM_TRY(wrote, wrote_to());
  }
  if (wrote->ever) return Verdict();
  return Verdict(verdict);
}

std::optional<NoiseClass> rejudge_human(const RejudgeInput& message,
                                        const std::vector<std::string>& owner_addresses,
                                        WroteTo wrote_to) {
  // Dereferencing needs no check because this callback cannot fail.
  return *rejudge_human(message, owner_addresses,
                        [wrote_to]() -> Result<WroteTo> { return wrote_to; });
}

}  // namespace kelm::index
