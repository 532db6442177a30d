#pragma once
// Answering one question from the index: the question read into an intent, the one arm of that
// intent run against the store, and a telemetry fact that says what happened. Runs on the
// caller's thread; each store read takes the store lock for its own length.

#include <optional>
#include <string_view>

#include "answers/compose.h"
#include "answers/question.h"
#include "answers/records.h"
#include "core/result.h"

namespace kelm::store {
class Store;
}

namespace kelm::answers {

// None: the intent cannot be answered from what the store holds. An error is the store's text.
Result<std::optional<LocalAnswer>> execute_intent(store::Store& store, const Intent& intent,
                                                  LocalNow now);

// None when the question was refused or has no local answer; either leaves an "unanswered"
// fact, an answer an "answered" fact. A store failure is answered as its error and records
// nothing.
Result<std::optional<LocalAnswer>> answer_question(store::Store& store, std::string_view question,
                                                   LocalNow now);

}  // namespace kelm::answers
