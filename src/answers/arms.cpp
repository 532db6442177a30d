/*
 * Small steps the answer arms share: reshaping a body or error into an ArmResult, turning a When
 * into an index window, ordering messages and closing an answer's text. A missing When, or one
 * without a window, gives no window.
 */
#include "answers/arms.h"

#include <algorithm>

#include "index/owner_set.h"

namespace kelm::answers {

ArmResult wrap(Result<AnswerBody> body) {
  if (!body) return std::unexpected(std::move(body).error());
  return std::optional<AnswerBody>(std::move(*body));
}

std::vector<std::string> owner_addresses(AnswerContext& context) {
  auto owners = index::owner_address_set(context.store);
  if (!owners) return {};
  return index::normalise_addresses(std::move(*owners));
}

std::optional<index::Window> window_of(const AnswerContext& context, const std::optional<When>& when) {
  if (!when) return std::nullopt;
  auto window = when_window(context, *when);
  if (!window) return std::nullopt;
  return index::Window{window->first, window->second};
}

Result<AnswerBody> finished(AnswerContext& context, AnswerBody body, bool with_sync_notes) {
  std::vector<std::string> notes;
  if (with_sync_notes) {
    KELM_TRY(notes, sync_notes(context));
  }
  // The count line is added even when sync notes are not wanted; notes is then empty.
  KELM_TRY(body.text, finish_mail_answer(context, std::move(body.text), notes));
  return body;
}

void sort_newest_first(std::vector<index::IndexedMessage>& messages) {
  // Stored times are RFC 3339 UTC text, so comparing the strings compares the instants.
  std::stable_sort(messages.begin(), messages.end(),
                   [](const auto& a, const auto& b) { return a.received_at > b.received_at; });
}

}  // namespace kelm::answers
