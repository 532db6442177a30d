#include "index/people.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>

#include "core/text.h"
#include "index/accounts.h"
#include "index/rows_query.h"
#include "store/queries.h"
#include "store/schema.h"

namespace kelm::index {

namespace {

using store::Row;

constexpr std::string_view kCountMessagesFrom = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE LOWER(from_email) = LOWER(?1) AND (?2 = 0 OR is_read = 0)
    AND (?3 = '' OR received_at >= ?3) AND (?4 = '' OR received_at < ?4)
    AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
)sql";

constexpr std::string_view kCountMessagesFromLike = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE LOWER(from_email) LIKE ?1 ESCAPE '\'
    AND (?2 = '' OR received_at >= ?2) AND (?3 = '' OR received_at < ?3)
    AND (?4 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?4") R"sql()
)sql";

// The same count through the sender-domain index (?5: the domain, which holds no "@"); see
// messages_from_like for why the index holds every row the pattern admits.
constexpr std::string_view kCountMessagesFromDomain =
    "SELECT COUNT(*) FROM messages WHERE " KELM_SENDER_DOMAIN_SQL R"sql( = ?5
    AND LOWER(from_email) LIKE ?1 ESCAPE '\'
    AND (?2 = '' OR received_at >= ?2) AND (?3 = '' OR received_at < ?3)
    AND (?4 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?4") R"sql()
)sql";

// Grouped by the exact stored address: the letter-case variants are merged afterwards, in
// Unicode terms, which SQLite's LOWER() cannot do.
constexpr std::string_view kTopSenderGroups = R"sql(
  SELECT from_email, MAX(from_name), COUNT(*), MAX(received_at) FROM messages
  WHERE COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND COALESCE(noise_class, 'human') = 'human'
    AND (?1 = '' OR received_at >= ?1) AND (?2 = '' OR received_at < ?2)
    AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
  GROUP BY from_email ORDER BY COUNT(*) DESC, MAX(received_at) DESC LIMIT ?4
)sql";

// The same from a window's start on: its messages alone are read, in time order, from an index
// that holds every column the groups need.
constexpr std::string_view kTopSenderGroupsSince = R"sql(
  SELECT from_email, MAX(from_name), COUNT(*), MAX(received_at)
  FROM messages INDEXED BY messages_by_time_sender
  WHERE COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND COALESCE(noise_class, 'human') = 'human'
    AND received_at >= ?1 AND (?2 = '' OR received_at < ?2)
    AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
  GROUP BY from_email ORDER BY COUNT(*) DESC, MAX(received_at) DESC LIMIT ?4
)sql";

// The same over all the mail, from the kept per-sender counts (store/schema.cpp): the rows of
// received human mail are one range of its key, in address order as the groups above.
constexpr std::string_view kTopSenderGroupsKept = R"sql(
  SELECT from_email, MAX(NULLIF(from_name, 0)), SUM(message_count), MAX(last_at)
  FROM sender_counts WHERE account IN )sql" KELM_ACCOUNTS_READ_UNDER("?1") R"sql( AND human = 1
  GROUP BY from_email ORDER BY SUM(message_count) DESC, MAX(last_at) DESC LIMIT ?2
)sql";
constexpr std::string_view kTopSenderGroupsKeptEveryAccount = R"sql(
  SELECT from_email, MAX(NULLIF(from_name, 0)), SUM(message_count), MAX(last_at)
  FROM sender_counts WHERE human = 1
  GROUP BY from_email ORDER BY SUM(message_count) DESC, MAX(last_at) DESC LIMIT ?1
)sql";

// The senders of a window, each spelling as stored: the letter case is folded while they are
// counted, where a set of the spellings already seen spares SQLite's LOWER() and its DISTINCT
// b-tree on every message.
constexpr std::string_view kWindowSenders = R"sql(
  SELECT from_email FROM messages
  WHERE COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND received_at >= ?1 AND received_at < ?2 AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
)sql";

// Each way a name can match has an index of its own, so the candidates are found by lookups and
// ranges and only they are read: the whole address (?1); the address before its "@" as a range of
// the lower-cased address (?2, ?3; an empty range when the query holds an "@"); the whole trimmed
// name or its first word as one range of the trimmed name (?1 up to ?4), checked exactly against
// the name as stored (?5); the last word through the index of each name's last word (?6), checked
// exactly (?7). The last-word expression is the one messages_by_name_last_word indexes.
constexpr std::string_view kFindPeople = R"sql(
  SELECT LOWER(from_email), MAX(from_name), COUNT(*), MAX(received_at) FROM messages
  WHERE rowid IN (
      SELECT rowid FROM messages WHERE LOWER(from_email) = ?1
      UNION ALL
      SELECT rowid FROM messages WHERE LOWER(from_email) >= ?2 AND LOWER(from_email) < ?3
      UNION ALL
      SELECT rowid FROM messages
      WHERE LOWER(TRIM(from_name)) >= ?1 AND LOWER(TRIM(from_name)) < ?4
        AND (LOWER(TRIM(from_name)) = ?1 OR LOWER(from_name) LIKE ?5 ESCAPE '\')
      UNION ALL
      SELECT rowid FROM messages
      WHERE replace(LOWER(TRIM(from_name)),
                    rtrim(LOWER(TRIM(from_name)), replace(LOWER(TRIM(from_name)), ' ', '')),
                    '') = ?6
        AND LOWER(from_name) LIKE ?7 ESCAPE '\')
    AND (?8 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?8") R"sql()
  GROUP BY LOWER(from_email) ORDER BY COUNT(*) DESC, MAX(received_at) DESC LIMIT 8
)sql";

// The same groups from the kept counts per sender address and name (store/schema.cpp), which hold
// each address and name once, whatever number of messages carry them, found through the indexes
// of those counts that mirror the lookups of kFindPeople (?1 to ?4 as there, ?5 the last word, ?6
// the account). The lookups only narrow the rows: each is tested as kFindPeople tests a message,
// in find_people_in_kept_counts below. The account is selected so that the union keeps apart the
// rows of two accounts that are otherwise alike.
constexpr std::string_view kSenderNames = R"sql(
  SELECT account, from_email, NULLIF(from_name, 0), message_count, last_at FROM sender_names
  WHERE LOWER(from_email) = ?1
    AND (?6 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?6") R"sql()
  UNION
  SELECT account, from_email, NULLIF(from_name, 0), message_count, last_at FROM sender_names
  WHERE LOWER(from_email) >= ?2 AND LOWER(from_email) < ?3
    AND (?6 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?6") R"sql()
  UNION
  SELECT account, from_email, NULLIF(from_name, 0), message_count, last_at FROM sender_names
  WHERE LOWER(TRIM(from_name)) >= ?1 AND LOWER(TRIM(from_name)) < ?4
    AND (?6 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?6") R"sql()
  UNION
  SELECT account, from_email, NULLIF(from_name, 0), message_count, last_at FROM sender_names
  WHERE replace(LOWER(TRIM(from_name)),
                rtrim(LOWER(TRIM(from_name)), replace(LOWER(TRIM(from_name)), ' ', '')),
                '') = ?5
    AND (?6 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?6") R"sql()
)sql";

// The number of candidates kFindPeople answers.
constexpr std::size_t kPeopleFound = 8;

constexpr std::string_view kThreadsWithSender = R"sql(
  SELECT DISTINCT thread_id FROM messages
  WHERE LOWER(from_email) = LOWER(?1) AND (?2 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?2") R"sql()
)sql";

Result<SenderCount> sender_count(const Row& row) {
  SenderCount sender;
  KELM_TRY(sender.address, row.text(0));
  KELM_TRY(sender.name, row.optional_text(1));
  KELM_TRY(sender.count, row.integer(2));
  KELM_TRY(sender.last_at, row.optional_text(3));
  return sender;
}

bool left_out(std::string_view address, const std::vector<std::string>& leave_out) {
  const std::string folded = ascii_lower(address);
  return std::any_of(leave_out.begin(), leave_out.end(),
                     [&](const std::string& own) { return ascii_lower(own) == folded; });
}

const Window& window_or_open(const std::optional<Window>& window) {
  static const Window open;
  return window ? *window : open;
}

// A newer `b` is later; a missing instant is the oldest.
bool later(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return false;
  return !b || *a > *b;
}

// SQLite's TRIM(x) trims spaces alone.
constexpr std::string_view kSqlTrimmed = " ";

// SQLite's LIKE reads its text and its pattern up to a NUL.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

// The tests kFindPeople makes of one lower-cased address and one stored name, with SQLite's
// meaning: LOWER() folds ASCII letters alone, TRIM() takes spaces alone, the last word is the text
// after the trimmed name's last space, and the two LIKE patterns (their "%", "_" and "\" escaped)
// are the query and a space at the start of the lower-cased name, or a space and the query at its
// end. The query is lower-cased, so LIKE's folding of ASCII letters changes nothing.
class NameMatch {
 public:
  NameMatch(std::string q, std::string local_from, std::string local_until, std::string name_until,
            std::string last_word)
      : q_(std::move(q)),
        local_from_(std::move(local_from)),
        local_until_(std::move(local_until)),
        name_until_(std::move(name_until)),
        last_word_(std::move(last_word)) {}

  // `address` and `lower` (the name) are lower-cased as LOWER() does.
  bool matches(std::string_view address, const std::optional<std::string_view>& lower) const {
    if (address == q_) return true;
    if (address >= local_from_ && address < local_until_) return true;
    if (!lower) return false;
    return name_matches(*lower);
  }

 private:
  bool name_matches(std::string_view lower) const {
    const std::string_view key = trim_ascii(lower, kSqlTrimmed);
    if (key >= q_ && key < name_until_ && (key == q_ || first_word(lower))) return true;
    const std::size_t space = key.rfind(' ');
    const std::string_view last = space == std::string_view::npos ? key : key.substr(space + 1);
    return last == last_word_ && last_words(lower);
  }

  // LIKE 'query %'. A NUL in the query ends the pattern before the space.
  bool first_word(std::string_view lower) const {
    const std::string_view text = up_to_nul(lower);
    const std::string_view q = up_to_nul(q_);
    if (q.size() != q_.size()) return text == q;
    return text.size() > q.size() && text.starts_with(q) && text[q.size()] == ' ';
  }
  // LIKE '% query'.
  bool last_words(std::string_view lower) const {
    const std::string_view text = up_to_nul(lower);
    const std::string_view q = up_to_nul(q_);
    return text.size() > q.size() && text.ends_with(q) && text[text.size() - q.size() - 1] == ' ';
  }

  std::string q_, local_from_, local_until_, name_until_, last_word_;
};

// LOWER() of the text into `out`, whose buffer is kept from one row to the next.
void lower_into(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Whether the store keeps the sender counts: a file opened read-only may predate them, and is
// then read from its messages.
Result<bool> sender_counts_kept(store::StoreLock& lock) {
  return store::holds_tables(lock.connection(), store::kSenderCountsTables);
}

// kFindPeople's groups from the kept counts per address and name: the matching rows summed per
// lower-cased address, ordered by count, then newest message, then address (the order SQLite's
// groups come in), and cut at eight.
Result<std::vector<SenderCount>> find_people_in_kept_counts(
    store::StoreLock& lock, const NameMatch& match, const std::array<std::string_view, 5>& keys,
    const std::optional<std::string>& account) {
  KELM_TRY(auto statement, lock->prepare_cached(kSenderNames));
  KELM_TRY_VOID(statement.bind_all(keys[0], keys[1], keys[2], keys[3], keys[4], account));
  std::unordered_map<std::string, SenderCount, TextHash, std::equal_to<>> groups;
  std::string address, lower_name;
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    const bool named = !statement.is_null(2);
    const std::string_view name = named ? statement.text_view(2) : std::string_view();
    lower_into(address, statement.text_view(1));
    lower_into(lower_name, name);
    if (!match.matches(address,
                       named ? std::optional<std::string_view>(lower_name) : std::nullopt)) {
      continue;
    }
    auto known = groups.find(std::string_view(address));
    if (known == groups.end()) {
      known = groups.emplace(address, SenderCount{}).first;
      known->second.address = address;
    }
    SenderCount& sender = known->second;
    if (named && (!sender.name || name > *sender.name)) sender.name = std::string(name);
    sender.count += statement.int64(3);
    const std::string_view last_at = statement.text_view(4);
    if (!sender.last_at || last_at > *sender.last_at) sender.last_at = std::string(last_at);
  }
  std::vector<SenderCount> found;
  found.reserve(groups.size());
  for (auto& [key, sender] : groups) found.push_back(std::move(sender));
  std::sort(found.begin(), found.end(), [](const SenderCount& a, const SenderCount& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.last_at != b.last_at) return *a.last_at > *b.last_at;
    return a.address < b.address;
  });
  if (found.size() > kPeopleFound) found.resize(kPeopleFound);
  return found;
}

}  // namespace

const JsonOut<SenderCount>& json_out(const SenderCount*) {
  static const auto shape = JsonOut<SenderCount>("SenderCount")
                                .field("address", &SenderCount::address)
                                .field("name", &SenderCount::name)
                                .field("count", &SenderCount::count)
                                .field("lastAt", &SenderCount::last_at);
  return shape;
}

Result<std::int64_t> count_messages_from(store::Store& store, std::string_view address,
                                         bool unread_only, const std::optional<Window>& window) {
  KELM_TRY(auto account, mail_account(store));
  const Window& w = window_or_open(window);
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto rows, read_kept_rows(lock, kCountMessagesFrom,
                                {address, unread_only, w.since, w.until, account},
                                store::integer_column()));
  return rows.empty() ? 0 : rows.front();
}

Result<std::int64_t> count_messages_from_like(store::Store& store, std::string_view fragment,
                                              const std::optional<Window>& window) {
  std::string domain = to_lower(fragment);
  std::erase_if(domain, [](char c) { return c == '%' || c == '_'; });
  const std::string pattern = "%@" + store::like_escape(domain);
  KELM_TRY(auto account, mail_account(store));
  const Window& w = window_or_open(window);
  KELM_TRY(auto lock, store::lock_store(store));
  const bool plain_domain = domain.find('@') == std::string::npos;
  KELM_TRY(auto rows, plain_domain ? read_kept_rows(lock, kCountMessagesFromDomain,
                                                    {pattern, w.since, w.until, account, domain},
                                                    store::integer_column())
                                   : read_kept_rows(lock, kCountMessagesFromLike,
                                                    {pattern, w.since, w.until, account},
                                                    store::integer_column()));
  return rows.empty() ? 0 : rows.front();
}

Result<std::vector<SenderCount>> top_senders(store::Store& store,
                                             const std::optional<Window>& window,
                                             const std::vector<std::string>& leave_out,
                                             std::uint32_t limit) {
  KELM_TRY(auto account, mail_account(store));
  const Window& w = window_or_open(window);
  const auto groups_wanted =
      static_cast<std::int64_t>(leave_out.size()) + 3 * static_cast<std::int64_t>(limit);
  std::vector<SenderCount> groups;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(const bool kept, sender_counts_kept(lock));
    if (kept && w.since.empty() && w.until.empty()) {
      KELM_TRY(groups, account ? read_kept_rows(lock, kTopSenderGroupsKept,
                                                {*account, groups_wanted}, sender_count)
                               : read_kept_rows(lock, kTopSenderGroupsKeptEveryAccount,
                                                {groups_wanted}, sender_count));
    } else {
      KELM_TRY(groups,
               read_kept_rows(lock, w.since.empty() ? kTopSenderGroups : kTopSenderGroupsSince,
                              {w.since, w.until, account, groups_wanted}, sender_count));
    }
  }
  std::vector<SenderCount> senders;
  for (auto& group : groups) {
    group.address = to_lower(group.address);
    if (left_out(group.address, leave_out)) continue;
    auto known = std::find_if(senders.begin(), senders.end(), [&](const SenderCount& s) {
      return s.address == group.address;
    });
    if (known == senders.end()) {
      senders.push_back(std::move(group));
      continue;
    }
    known->count += group.count;
    if (later(group.last_at, known->last_at)) {
      known->last_at = std::move(group.last_at);
      if (group.name) known->name = std::move(group.name);
    }
  }
  std::stable_sort(senders.begin(), senders.end(), [](const SenderCount& a, const SenderCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return later(a.last_at, b.last_at);
  });
  if (senders.size() > limit) senders.resize(limit);
  return senders;
}

Result<std::int64_t> distinct_senders(store::Store& store, std::string_view since,
                                      std::string_view until,
                                      const std::vector<std::string>& leave_out) {
  KELM_TRY(auto account, mail_account(store));
  std::unordered_set<std::string, TextHash, std::equal_to<>> spellings;
  std::unordered_set<std::string> senders;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    KELM_TRY(auto statement, lock->prepare_cached(kWindowSenders));
    KELM_TRY_VOID(statement.bind_all(since, until, account));
    while (true) {
      KELM_TRY(bool row, statement.step());
      if (!row) break;
      const std::string_view spelling = statement.text_view(0);
      if (spellings.find(spelling) != spellings.end()) continue;
      spellings.emplace(spelling);
      senders.insert(ascii_lower(spelling));
    }
  }
  return static_cast<std::int64_t>(
      std::count_if(senders.begin(), senders.end(),
                    [&](const std::string& sender) { return !left_out(sender, leave_out); }));
}

Result<std::vector<SenderCount>> find_people(store::Store& store, std::string_view query,
                                             const std::vector<std::string>& leave_out,
                                             PeopleSearch form) {
  const std::string q = to_lower(trim(query));
  if (q.empty()) return std::vector<SenderCount>();
  const bool whole_address = q.find('@') != std::string::npos;
  const std::string local_from = whole_address ? "" : q + "@";
  const std::string local_until = whole_address ? "" : q + "A";
  const std::string name_until = q + "!";
  const std::string escaped = store::like_escape(q);
  const std::string first_word = escaped + " %";
  const std::string last_word_of_q = q.substr(q.rfind(' ') == std::string::npos ? 0 : q.rfind(' ') + 1);
  const std::string last_word = "% " + escaped;
  KELM_TRY(auto account, mail_account(store));
  std::vector<SenderCount> found;
  {
    KELM_TRY(auto lock, store::lock_store(store));
    // The kept counts hold one row for every address and name of the messages, so their lookups
    // never read more than those of the messages themselves.
    bool kept = form != PeopleSearch::kLookups;
    if (kept) {
      KELM_TRY(kept, sender_counts_kept(lock));
    }
    if (kept) {
      const NameMatch match(q, local_from, local_until, name_until, last_word_of_q);
      KELM_TRY(found,
               find_people_in_kept_counts(
                   lock, match, {q, local_from, local_until, name_until, last_word_of_q}, account));
    } else {
      KELM_TRY(found, read_kept_rows(lock, kFindPeople,
                                     {q, local_from, local_until, name_until, first_word,
                                      last_word_of_q, last_word, account},
                                     sender_count));
    }
  }
  std::erase_if(found, [&](const SenderCount& s) { return left_out(s.address, leave_out); });
  return found;
}

Result<std::unordered_set<std::string>> threads_with_sender(store::Store& store,
                                                            std::string_view address) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto threads,
           read_kept_rows(lock, kThreadsWithSender, {address, account}, store::text_column()));
  return std::unordered_set<std::string>(std::make_move_iterator(threads.begin()),
                                         std::make_move_iterator(threads.end()));
}

}  // namespace kelm::index
