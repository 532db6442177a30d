#pragma once
// The mailbox list of the mail view: one page of messages (or of the spam list) newest first by
// keyset on (received_at, id), filtered by flags, a noise class, a mailbox view and searched text;
// and the counts beside it: flags, classes, and each mailbox's total and unread, which equal the
// rows its view lists. Reads only; the namespace is looked up first, then one hold of a reader.

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "index/messages.h"
#include "index/records.h"
#include "store/store.h"

namespace kelm {
template <class T>
class JsonOut;
}

namespace kelm::index {

// Every element optional; an absent flag is false.
struct MailboxFilter {
  bool unread = false;
  bool starred = false;
  bool attachments = false;
  std::optional<std::string> noise_class;
  std::optional<std::string> query;
  std::optional<std::string> mailbox;  // a view name or "spam"; absent, "all" or other: all mail
  // One connected mailbox by id; absent: the mailbox namespace.
  std::optional<std::string> account;
};

// The mailbox ids in the order of the view and of the counts.
inline constexpr std::array<std::string_view, 11> kMailboxIds = {
    "inbox", "starred", "sent",   "spam",   "updates",  "forums",
    "promotions", "social", "people", "alerts", "calendar"};

// The longest search text taken, in characters. A longer one would keep a reader of the store for
// seconds; it is refused with kSearchTooLong before the store is touched.
inline constexpr std::size_t kMaxSearchChars = 1000;
inline constexpr std::string_view kSearchTooLong =
    "A search can be at most 1,000 characters long. Shorten it and search again.";
Result<void> check_search_text(std::string_view text);

// The most words a search phrase may have (as the full-text index splits it). The index matches a
// phrase word by word, and one of many common words ("a a a …") read their lists over and over;
// a phrase of more is refused with kSearchTooManyWords before the store is touched.
inline constexpr std::size_t kMaxSearchWords = 32;
inline constexpr std::string_view kSearchTooManyWords =
    "A search can be at most 32 words long. Shorten it and search again.";
// check_search_text, then the word bound.
Result<void> check_search_phrase(std::string_view text);

// How long a search phrase may run. It runs on a reader of its own, so nothing else waits for it;
// one that still runs out of time is stopped with kSearchTooSlow.
inline constexpr std::chrono::milliseconds kSearchTimeLimit{3000};
inline constexpr std::string_view kSearchTooSlow =
    "This search took too long and was stopped: its words are very common in your mail. Add a "
    "rarer word and search again.";

// Text typed by the founder as one FTS5 phrase: every double quote and NUL a space, trimmed,
// wrapped in double quotes; none when nothing is left.
std::optional<std::string> fts_phrase(std::string_view text);
// "%" + the text with "\", "%" and "_" escaped by "\" + "%", for LIKE … ESCAPE '\'.
std::string like_contains_pattern(std::string_view text);

// One page of the mailbox list, newest first. A search phrase in the filter runs under
// search_limit (kSearchTimeLimit unless a caller has reason to give another).
Result<std::vector<MailboxRow>> mailbox_page(
    store::Store& store, std::int64_t limit, const std::optional<Cursor>& before,
    const MailboxFilter& filter,
    std::chrono::steady_clock::duration search_limit = kSearchTimeLimit);

struct MailboxCount {
  std::string id;
  std::int64_t total = 0;
  std::int64_t unread = 0;
};

const JsonOut<MailboxCount>& json_out(const MailboxCount*);

struct MailboxFacets {
  std::int64_t unread = 0;
  std::int64_t starred = 0;
  std::int64_t attachments = 0;
  std::int64_t unread_without_flags = 0;  // unread IMAP mail no flag sweep has confirmed yet
  std::vector<std::pair<std::string, std::int64_t>> classes;  // ordered by class
  std::vector<MailboxCount> mailboxes;                        // always the eleven, in order
};
const JsonOut<MailboxFacets>& json_out(const MailboxFacets*);

// Over the connected mailbox `account` names, or the namespace when it names none.
Result<MailboxFacets> mailbox_facets(store::Store& store,
                                     const std::optional<std::string>& account = std::nullopt);
// Single facets of mailbox_facets over the namespace, each read from a narrow index instead of
// the pass over every message; each equals the facet of the same name.
struct UnreadFacets {
  std::int64_t unread = 0;
  std::int64_t unread_without_flags = 0;
};
Result<UnreadFacets> unread_facets(store::Store& store);
Result<std::int64_t> starred_facet(store::Store& store);
Result<std::vector<std::pair<std::string, std::int64_t>>> class_facets(store::Store& store);
// The entry named exactly "spam".
MailboxCount* find_spam_mailbox(std::vector<MailboxCount>& counts);

}  // namespace kelm::index
