#pragma once
// Where a task of the founder's task list came from, worked out against the local mail index: the
// obligation it was filed from, the message its history names, the founder's own hand, or the
// indexed messages that may have given rise to it. Blocking store reads; each step takes the store
// lock itself, never nested.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "index/records.h"
#include "ledger/ledger_queries.h"
#include "store/store.h"

namespace kelm::ingest::origin {

// Words of a task title that say nothing about where it came from.
inline constexpr std::array<std::string_view, 30> kOriginStopWords = {
    "the",    "and",   "for",    "with",    "from",   "about",  "your",  "their",
    "this",   "that",  "have",   "into",    "send",   "reply",  "review", "follow",
    "check",  "update", "confirm", "share", "call",   "email",  "please", "make",
    "need",   "needs", "get",    "set",     "back",   "regarding"};

// The keys of a task event's metadata under which a message id may stand, in the order tried.
inline constexpr std::array<std::string_view, 7> kSourceMessageKeys = {
    "email_id",   "emailId",   "source_email_id",    "sourceEmailId",
    "message_id", "messageId", "evidence_message_id"};

// A full-text hit without its snippet.
struct OriginCandidate {
  std::string id;
  std::optional<std::string> chain_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;  // RFC 3339 UTC, as stored
};

// An obligation of the ledger was filed as the task; `by` is the filing's filed_by, "person"
// when no filing row exists.
struct Promoted {
  std::string obligation_id;
  ledger::TaskFiler by = ledger::TaskFiler::kPerson;
};
// The task's history names a message that is in the index.
struct Recorded {
  index::IndexedMessage message;
};
// The task's source label is "manual".
struct Manual {};
// Messages that may have given rise to the task, best first, one to three.
struct Possible {
  std::vector<OriginCandidate> candidates;
};
struct Unknown {};

using TaskOrigin = std::variant<Promoted, Recorded, Manual, Possible, Unknown>;

// "promoted", "recorded", "manual", "possible" or "unknown".
std::string_view basis(const TaskOrigin& origin);

// The message id in a task event's metadata: the first key of kSourceMessageKeys whose value is a
// string not empty after trimming, trimmed. None for text that is not a JSON object.
std::optional<std::string> source_message_id(std::string_view json_text);

// The title's search words: its runs of Unicode letters and digits, lower-cased, of at least three
// characters and not stop words, in byte order without duplicates, at most five.
std::vector<std::string> title_words(std::string_view title);
// Each word in double quotes, joined with " AND ". The words hold letters and digits only, so the
// query carries no other FTS5 syntax.
std::string title_query(const std::vector<std::string>& words);
// The fourteen days up to the RFC 3339 instant (any offset), both ends as stored UTC texts; none
// when the instant does not parse.
std::optional<std::pair<std::string, std::string>> search_window(std::string_view created_at);

// Decides the task's origin; the first step that decides wins: the promoted obligation, the
// recorded source message when the index has it, the label "manual", then up to three messages of
// the current mail account matching the title's words within the window. A store error ends the
// call with that error.
Result<TaskOrigin> of(store::Store& store, std::string_view task_id, std::string_view title,
                      std::string_view created_at, const std::optional<std::string>& source,
                      const std::optional<std::string>& source_message);

}  // namespace kelm::ingest::origin
