/*
 * Gives the answer records their fixed words and JSON shapes. Each to_string maps an enumerator to
 * a literal, so the returned view stays valid for the whole run. The two JSON functions each build
 * one shape on first call and hand out a reference to it afterwards. The question tests compare
 * these words directly, so changing one breaks them.
 */
#include "answers/records.h"

namespace kelm::answers {

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// left unhandled. The return after it covers a value outside the enumeration, such as one cast
// from an integer.
std::string_view to_string(Exactness exactness) {
  switch (exactness) {
    case Exactness::kExact:
      return "exact";
    case Exactness::kApproximate:
      return "approximate";
  }
  return "exact";
}

// The pointer is unnamed and never read; its type alone picks the overload, so a null pointer will
// do.
const JsonEnum<Exactness>& json_shape(const Exactness*) {
  // These words repeat those in to_string above, so a change to one must be made in both.
  // Initialising a static local is thread safe, and the object lives until the program ends.
  static const JsonEnum<Exactness> shape("enum Exactness", {"exact", "approximate"});
  return shape;
}

const JsonOut<LocalAnswer>& json_out(const LocalAnswer*) {
  // Plain auto makes shape an object of its own, so it cannot be left referring to the temporary
  // that starts the chain. The keys are separate strings, so renaming a member does not change the
  // JSON.
  static const auto shape = JsonOut<LocalAnswer>("LocalAnswer")
                                .field("kind", &LocalAnswer::kind)
                                .field("text", &LocalAnswer::text)
                                .field("summary", &LocalAnswer::summary)
                                .field("sources", &LocalAnswer::sources)
                                .field("exactness", &LocalAnswer::exactness);
  return shape;
}

// The words must stay distinct, because the question tests tell kinds apart by them alone.
std::string_view to_string(IntentKind kind) {
  switch (kind) {
    case IntentKind::kMailboxSize: return "mailbox_size";
    case IntentKind::kMailboxSpan: return "mailbox_span";
    case IntentKind::kReceived: return "received";
    case IntentKind::kDistinctSenders: return "distinct_senders";
    case IntentKind::kTopSenders: return "top_senders";
    case IntentKind::kAttachments: return "attachments";
    case IntentKind::kUnreadCount: return "unread_count";
    case IntentKind::kUnreadList: return "unread_list";
    case IntentKind::kNewest: return "newest";
    case IntentKind::kStarred: return "starred";
    case IntentKind::kClassBreakdown: return "class_breakdown";
    case IntentKind::kCountFrom: return "count_from";
    case IntentKind::kLastFrom: return "last_from";
    case IntentKind::kUnreadFrom: return "unread_from";
    case IntentKind::kListFrom: return "list_from";
    case IntentKind::kFromDomain: return "from_domain";
    case IntentKind::kCountFromDomain: return "count_from_domain";
    case IntentKind::kAttachmentsFrom: return "attachments_from";
    case IntentKind::kLastTo: return "last_to";
    case IntentKind::kHaveIReplied: return "have_i_replied";
    case IntentKind::kDidTheyReply: return "did_they_reply";
    case IntentKind::kAwaitingMyReply: return "awaiting_my_reply";
    case IntentKind::kAwaitingTheirReply: return "awaiting_their_reply";
    case IntentKind::kChasedTwice: return "chased_twice";
    case IntentKind::kThreadsWith: return "threads_with";
    case IntentKind::kFirstContact: return "first_contact";
    case IntentKind::kActiveChains: return "active_chains";
    case IntentKind::kObligations: return "obligations";
    case IntentKind::kObligationsDue: return "obligations_due";
    case IntentKind::kObligationsSince: return "obligations_since";
    case IntentKind::kObligationsUndated: return "obligations_undated";
    case IntentKind::kObligationsOldest: return "obligations_oldest";
    case IntentKind::kObligationsWith: return "obligations_with";
    case IntentKind::kSettledSince: return "settled_since";
    case IntentKind::kMemory: return "memory";
    case IntentKind::kBrief: return "brief";
    case IntentKind::kBriefWritten: return "brief_written";
    case IntentKind::kOvernight: return "overnight";
    case IntentKind::kLastSync: return "last_sync";
    case IntentKind::kSyncTrouble: return "sync_trouble";
    case IntentKind::kAccounts: return "accounts";
    case IntentKind::kAgents: return "agents";
    case IntentKind::kAgentRuns: return "agent_runs";
    case IntentKind::kFailures: return "failures";
    case IntentKind::kQuests: return "quests";
    case IntentKind::kNotifications: return "notifications";
    case IntentKind::kActivity: return "activity";
    case IntentKind::kCapabilities: return "capabilities";
    case IntentKind::kNow: return "now";
  }
  // Reached only by a value with no case above; it gives the same word as kNow.
  return "now";
}

// The tests put "refused " before these words, as in "refused date_unknown". A value outside the
// enumeration reads as no_pattern.
std::string_view to_string(IntentRefusal refusal) {
  switch (refusal) {
    case IntentRefusal::kLong: return "long";
    case IntentRefusal::kConjunction: return "conjunction";
    case IntentRefusal::kActVerb: return "act_verb";
    case IntentRefusal::kNoPattern: return "no_pattern";
    case IntentRefusal::kDateUnknown: return "date_unknown";
    case IntentRefusal::kPersonSlot: return "person_slot";
  }
  return "no_pattern";
}

}  // namespace kelm::answers
