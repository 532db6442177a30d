#include "answers/commands.h"

#include "answers/execute.h"
#include "index/mailbox.h"
#include "store/store.h"

namespace kelm::answers {

namespace {

using command::CommandContext;
using command::Reply;

Reply<std::optional<LocalAnswer>> chat_local_answer(CommandContext& context, LocalAnswerArgs args) {
  return local_answer_entry(*context.index, args.text, context.clock);
}

}  // namespace

const JsonRecord<LocalAnswerArgs>& json_shape(const LocalAnswerArgs*) {
  static const auto shape =
      JsonRecord<LocalAnswerArgs>("struct LocalAnswerArgs").field("text", &LocalAnswerArgs::text);
  return shape;
}

Result<std::optional<LocalAnswer>> local_answer_entry(const store::Index& index, std::string_view text,
                                                      const Clock& clock) {
  KELM_TRY(store::Store & store, index.get());
  // A question is searched for in the mail: one longer than any search is refused before it is read.
  KELM_TRY_VOID(index::check_search_text(text));
  return answer_question(store, text, local_now(clock));
}

std::vector<command::Row> commands() {
  return {
      command::sync_row<&chat_local_answer>("chat_local_answer", "index"),
  };
}

}  // namespace kelm::answers
