#pragma once
// The records every local answer shares: the answer the page receives, what it cites, how exact
// it is, the kinds of question the question table recognises and the reasons a question is
// refused. The names of the kinds and refusals are the texts recorded in telemetry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "tools/tool_result.h"

namespace kelm::answers {

enum class Exactness : std::uint8_t { kExact, kApproximate };
std::string_view to_string(Exactness exactness);  // "exact", "approximate"
const JsonEnum<Exactness>& json_shape(const Exactness*);

// What an answer cites is what a chat turn's tools cite: a message, a conversation, a memory
// entry or a web page (a local answer cites no file).
using tools::AnswerSource;
using tools::SourceKind;

// One answer from the index: `text` is Markdown in which every name and subject taken from mail
// is escaped, `summary` one plain line.
struct LocalAnswer {
  std::string kind;
  std::string text;
  std::string summary;
  std::vector<AnswerSource> sources;
  Exactness exactness = Exactness::kExact;
};
const JsonOut<LocalAnswer>& json_out(const LocalAnswer*);

// The 49 kinds in their fixed order.
enum class IntentKind : std::uint8_t {
  kMailboxSize,
  kMailboxSpan,
  kReceived,
  kDistinctSenders,
  kTopSenders,
  kAttachments,
  kUnreadCount,
  kUnreadList,
  kNewest,
  kStarred,
  kClassBreakdown,
  kCountFrom,
  kLastFrom,
  kUnreadFrom,
  kListFrom,
  kFromDomain,
  kCountFromDomain,
  kAttachmentsFrom,
  kLastTo,
  kHaveIReplied,
  kDidTheyReply,
  kAwaitingMyReply,
  kAwaitingTheirReply,
  kChasedTwice,
  kThreadsWith,
  kFirstContact,
  kActiveChains,
  kObligations,
  kObligationsDue,
  kObligationsSince,
  kObligationsUndated,
  kObligationsOldest,
  kObligationsWith,
  kSettledSince,
  kMemory,
  kBrief,
  kBriefWritten,
  kOvernight,
  kLastSync,
  kSyncTrouble,
  kAccounts,
  kAgents,
  kAgentRuns,
  kFailures,
  kQuests,
  kNotifications,
  kActivity,
  kCapabilities,
  kNow,
};
inline constexpr std::size_t kIntentKinds = 49;
std::string_view to_string(IntentKind kind);  // "mailbox_size", …

enum class IntentRefusal : std::uint8_t {
  kLong,
  kConjunction,
  kActVerb,
  kNoPattern,
  kDateUnknown,
  kPersonSlot,
};
std::string_view to_string(IntentRefusal refusal);  // "long", …

}  // namespace kelm::answers
