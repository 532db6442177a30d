#pragma once
// The page's commands over the founder's eras, the prepared reply drafts, the writing style and
// the voice preferences, with the JSON writers of the era records they answer.

#include <optional>
#include <string>
#include <vector>

#include "brief/eras.h"
#include "brief/personalization.h"
#include "command/row.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kelm::brief {

const JsonOut<Era>& json_out(const Era*);
const JsonOut<EraConversation>& json_out(const EraConversation*);

// The eras under way at an instant, and those whose dates do not settle it; list order in both.
struct ErasAsOf {
  std::vector<Era> applied;
  std::vector<Era> uncertain;
};
const JsonOut<ErasAsOf>& json_out(const ErasAsOf*);

// Which eras of `eras` were under way at `at`.
ErasAsOf eras_at(const std::vector<Era>& eras, TimePoint at);

struct PersonalView {
  Personalization prefs;
  std::optional<std::string> block;
};
const JsonOut<PersonalView>& json_out(const PersonalView*);

std::vector<command::Row> commands();

}  // namespace kelm::brief
