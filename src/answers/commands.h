#pragma once
// The page's local-answer command: a question answered from the index without a model, on the
// delivering thread.

#include <optional>
#include <string>
#include <vector>

#include "answers/records.h"
#include "command/row.h"
#include "core/json_reader.h"
#include "core/result.h"

namespace kelm::store {
class Index;
}

namespace kelm::answers {

struct LocalAnswerArgs {
  std::string text;
};
const JsonRecord<LocalAnswerArgs>& json_shape(const LocalAnswerArgs*);

// The store taken out of the index (its open error when it has none, before the question is
// read), the clock read once, and the question answered.
Result<std::optional<LocalAnswer>> local_answer_entry(const store::Index& index, std::string_view text,
                                                      const Clock& clock = process_clock());

std::vector<command::Row> commands();

}  // namespace kelm::answers
