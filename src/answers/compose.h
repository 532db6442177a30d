#pragma once
// The shared voice of every local answer: the per-answer context with its two lazily read
// caches, how instants and days are shown, how counts take their noun, how a sender is named, the
// list lines built from messages, the notes about synchronisation and the closing "Counted over"
// line. Names and subjects taken from mail are escaped for Markdown wherever a line shows them.
//
// Stored instants are RFC 3339 UTC text; windows are half-open [from, to) and written in the
// stored form, so they compare with the stored text directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "answers/records.h"
#include "answers/when.h"
#include "core/result.h"
#include "core/time.h"
#include "index/records.h"
#include "index/search.h"

namespace kelm::store {
class Store;
}

namespace kelm::answers {

// The instant of the question and the zone its local days are counted in (nullptr: UTC).
struct LocalNow {
  TimePoint instant;
  const date::time_zone* zone = nullptr;
};
// The clock read once: its current instant in the local zone.
LocalNow local_now(const Clock& clock = process_clock());

// The local calendar date of an instant in the zone.
Day local_day_of(TimePoint instant, const date::time_zone* zone);

// What one answer is built in; never shared between answers.
class AnswerContext {
 public:
  AnswerContext(store::Store& store, LocalNow now);

  store::Store& store;
  LocalNow now;
  Day today;

  // Each read from the store at most once per answer.
  Result<const index::IndexStats*> index_statistics();
  Result<const std::vector<index::MailAccountRow>*> mail_accounts();

 private:
  std::optional<index::IndexStats> stats_;
  std::optional<std::vector<index::MailAccountRow>> accounts_;
};

// What an arm produces before the frame finishes it; an empty kind becomes the intent's name.
struct AnswerBody {
  std::string text;
  std::string summary;
  std::vector<AnswerSource> sources;
  std::string kind;
  Exactness exactness = Exactness::kExact;
};

// Markdown with backslash escapes for the characters that could start emphasis, code, a link or
// markup, so a sender's name or a subject shows as typed.
std::string md(std::string_view text);

std::string format_when(const AnswerContext& context, std::string_view instant);
std::optional<Day> local_date_of(const AnswerContext& context, std::string_view instant);
// The first instant of the local day, in the stored form.
std::string day_start(const AnswerContext& context, Day day);
std::optional<std::pair<std::string, std::string>> when_window(const AnswerContext& context,
                                                               const When& when);
// Whole local days from the instant's date to today; 0 when it has no readable date.
std::int64_t days_since(const AnswerContext& context, std::string_view instant);

std::string display_name_or_address(const std::optional<std::string>& name,
                                    std::string_view address);
std::string count_phrase(std::int64_t n, std::string_view singular, std::string_view plural);
std::string subject_or_placeholder(const index::IndexedMessage& message);
std::string message_line(const AnswerContext& context, const index::IndexedMessage& message);
std::string message_line(const AnswerContext& context, const index::MailboxRow& row);
std::string person_line(const AnswerContext& context, const std::optional<std::string>& name,
                        std::string_view address, std::int64_t count,
                        const std::optional<std::string>& latest);
std::string class_line(std::string_view noise_class, std::int64_t count, std::int64_t total);
std::string noise_class_label(std::string_view noise_class);
std::string memory_namespace_title(std::string_view memory_namespace);

AnswerSource answer_item_from_message(const index::IndexedMessage& message);
AnswerSource answer_item_from_message(const index::MailboxRow& row);
std::vector<AnswerSource> answer_items_from_messages(
    const std::vector<index::IndexedMessage>& messages);

// "\n\n…and N more." when `shown` is below `total`; else nothing.
std::string list_cut(std::int64_t total, std::int64_t shown);

Result<std::vector<std::string>> sync_notes(AnswerContext& context);

// What the last mail readings failed with, joined by " · ": the directly connected mailboxes'
// pass and the cloud mailbox's. In local-only mode the cloud mailbox is off by configuration, so
// its refusal is no failure. None when neither failed.
Result<std::optional<std::string>> last_sync_trouble(AnswerContext& context);

// The text cut to at most `limit` characters at a word, marked with "…" when it was cut.
std::string cut_at_word(std::string_view text, std::size_t limit);
Result<std::string> finish_mail_answer(AnswerContext& context, std::string body,
                                       const std::vector<std::string>& notes);

}  // namespace kelm::answers
