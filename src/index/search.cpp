#include "index/search.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <unordered_map>

#include "core/json_writer.h"
#include "core/text.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/mailbox.h"
#include "index/rows_query.h"
#include "store/schema.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

// The best hits are ranked first and only they get a snippet: a snippet re-reads and re-tokenises
// its message, and the planner would otherwise make one for every match before sorting. The
// second MATCH on the same query is what lets snippet() see the hit's phrase positions; CROSS JOIN
// keeps the few ranked hits as the outer loop.
constexpr std::string_view kSearchMessages = R"sql(
  WITH best AS (
    SELECT hit.rowid AS rowid, bm25(messages_fts) AS score
    FROM messages_fts hit JOIN messages m ON m.rowid = hit.rowid
    WHERE messages_fts MATCH ?1 AND m.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql(
    ORDER BY score ASC LIMIT ?2)
  SELECT m.id, m.chain_id, m.subject, m.from_email, m.from_name, m.received_at,
         snippet(messages_fts, -1, '[', ']', ' … ', 24)
  FROM best
  CROSS JOIN messages_fts ON messages_fts.rowid = best.rowid
  CROSS JOIN messages m ON m.rowid = best.rowid
  WHERE messages_fts MATCH ?1
  ORDER BY best.score ASC
)sql";

// The same without the namespace: ranking then reads the full-text index alone.
constexpr std::string_view kSearchAllMessages = R"sql(
  WITH best AS (
    SELECT rowid, bm25(messages_fts) AS score
    FROM messages_fts
    WHERE messages_fts MATCH ?1
    ORDER BY score ASC LIMIT ?2)
  SELECT m.id, m.chain_id, m.subject, m.from_email, m.from_name, m.received_at,
         snippet(messages_fts, -1, '[', ']', ' … ', 24)
  FROM best
  CROSS JOIN messages_fts ON messages_fts.rowid = best.rowid
  CROSS JOIN messages m ON m.rowid = best.rowid
  WHERE messages_fts MATCH ?1
  ORDER BY best.score ASC
)sql";

// Whether any message lies outside the account; two seeks of messages_by_account.
constexpr std::string_view kOtherAccountExists = R"sql(
  SELECT EXISTS (SELECT 1 FROM messages WHERE account < ?1)
      OR EXISTS (SELECT 1 FROM messages WHERE account > ?1)
)sql";

constexpr std::string_view kSearchMessagesBetween = R"sql(
  WITH best AS (
    SELECT hit.rowid AS rowid, bm25(messages_fts) AS score
    FROM messages_fts hit JOIN messages m ON m.rowid = hit.rowid
    WHERE messages_fts MATCH ?1
      AND m.received_at >= ?2 AND m.received_at <= ?3
      AND (?5 IS NULL OR m.account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
    ORDER BY score ASC LIMIT ?4)
  SELECT m.id, m.chain_id, m.subject, m.from_email, m.from_name, m.received_at,
         snippet(messages_fts, -1, '[', ']', ' … ', 24)
  FROM best
  CROSS JOIN messages_fts ON messages_fts.rowid = best.rowid
  CROSS JOIN messages m ON m.rowid = best.rowid
  WHERE messages_fts MATCH ?1
  ORDER BY best.score ASC
)sql";

#define KELM_THREAD_OVERVIEW(accounts)                                                   \
  "WITH agg AS (\n"                                                                      \
  "SELECT thread_id,\n"                                                                  \
  "COUNT(*) AS n,\n"                                                                     \
  "SUM(CASE WHEN direction IN ('out', 'outbound') THEN 1 ELSE 0 END) AS out_n,\n"        \
  "MIN(received_at) AS first_at,\n"                                                      \
  "MAX(received_at) AS last_at,\n"                                                       \
  "MAX(CASE WHEN needs_reply = 1\n"                                                      \
  "AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')\n"                  \
  "THEN 1 ELSE 0 END) AS needs_reply_any,\n"                                             \
  "MAX(CASE WHEN COALESCE(noise_class, 'human') = 'human' THEN 1 ELSE 0 END) AS human\n" \
  "FROM messages\n"                                                                      \
  "WHERE " accounts                                                                      \
  "\n"                                                                                   \
  "GROUP BY thread_id\n"                                                                 \
  "HAVING (?1 = '' OR MAX(received_at) >= ?1)\n"                                         \
  ")\n"                                                                                  \
  "SELECT a.thread_id, a.n, a.out_n, a.first_at, a.needs_reply_any, a.human,\n"          \
  "(SELECT id FROM messages x WHERE x.thread_id = a.thread_id\n"                         \
  "ORDER BY received_at DESC, id DESC LIMIT 1),\n"                                       \
  "(SELECT from_email FROM messages x WHERE x.thread_id = a.thread_id\n"                 \
  "ORDER BY received_at DESC, id DESC LIMIT 1),\n"                                       \
  "(SELECT direction FROM messages x WHERE x.thread_id = a.thread_id\n"                  \
  "ORDER BY received_at DESC, id DESC LIMIT 1),\n"                                       \
  "a.last_at\n"                                                                          \
  "FROM agg a\n"                                                                         \
  "ORDER BY a.last_at DESC"
constexpr std::string_view kThreadOverview = KELM_THREAD_OVERVIEW("(?2 IS NULL OR account = ?2)");
// The same over several accounts, ?2 their JSON array.
constexpr std::string_view kThreadOverviewOfSeveral =
    KELM_THREAD_OVERVIEW("account IN (SELECT value FROM json_each(?2))");
#undef KELM_THREAD_OVERVIEW

// Every message from the thread index, which holds each of these columns, read backwards: one
// thread's messages after another, newest first. The overview is folded from one walk instead of
// a grouped query with three lookups of each thread's newest message. All accounts are walked, as
// those lookups read the newest message of the thread whatever its account.
constexpr std::string_view kThreadWalk = R"sql(
  SELECT thread_id, received_at, id, account, direction, needs_reply, noise_class, from_email
  FROM messages INDEXED BY messages_by_thread
  ORDER BY thread_id DESC, received_at DESC
)sql";

// One thread's messages, in the walk's order.
constexpr std::string_view kOneThreadWalk = R"sql(
  SELECT thread_id, received_at, id, account, direction, needs_reply, noise_class, from_email
  FROM messages INDEXED BY messages_by_thread
  WHERE thread_id = ?1
  ORDER BY thread_id DESC, received_at DESC
)sql";

bool text_at(const store::Statement& statement, int column) {
  return statement.column_type(column) == SQLITE_TEXT;
}

// needs_reply = 1 as the grouped query compares it: an integer or real one, never a text.
bool needs_reply_set(const store::Statement& statement) {
  switch (statement.column_type(5)) {
    case SQLITE_INTEGER:
      return statement.int64(5) == 1;
    case SQLITE_FLOAT:
      return statement.real(5) == 1.0;
    default:
      return false;
  }
}

// One thread as the walk folds it. `counted` is whether any of its messages is in the namespace.
// Hands the statement's rows to `add` up to its end or a row it refuses, and resets it.
template <class Add>
Result<void> take_rows(store::Statement& statement, Add&& add) {
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row || !add(statement)) break;
  }
  return statement.reset();
}

struct ThreadFold {
  ThreadOverview overview;
  bool counted = false;
  bool has_newest = false;
  std::string newest_at;
  std::string newest_from;
  std::optional<std::string> newest_direction;
  std::string earliest_at;  // of the counted messages so far
};

// Folds the rows of kThreadWalk, one thread's rows after another, newest first, into the threads'
// overviews. The newest message is the first row of its thread, or one of the rows that share its
// received time; the id and sender of the other rows are never read, as the grouped query reads
// them only of the newest message. `odd` is set when a row holds something the grouped query
// would read otherwise (a value that is not text where text is stored, or text that is not
// UTF-8): then the grouped query answers, with its own result or error.
class ThreadFolder {
 public:
  ThreadFolder(std::string_view since, const ReadAccounts& accounts)
      : since_(since), accounts_(accounts) {}

  // Takes the statement's current row; false once a row was odd.
  bool add(const store::Statement& statement) {
    const int direction_type = statement.column_type(4);
    if (!text_at(statement, 0) || !text_at(statement, 1) ||
        (direction_type != SQLITE_NULL && direction_type != SQLITE_TEXT)) {
      odd_ = true;
      return false;
    }
    const std::string_view thread_id = statement.text_view(0);
    const std::string_view received_at = statement.text_view(1);
    if (!started_ || thread_id != fold_.overview.thread_id) {
      finish();
      if (odd_) return false;
      started_ = true;
      fold_.overview = ThreadOverview{};
      fold_.overview.thread_id.assign(thread_id);
      fold_.counted = false;
      fold_.has_newest = false;
    }
    const std::string_view direction =
        direction_type == SQLITE_TEXT ? statement.text_view(4) : std::string_view();
    // The newest message of the thread, by received time and then id, in any account.
    if (!fold_.has_newest || received_at == fold_.newest_at) {
      if (!text_at(statement, 2) || !text_at(statement, 7)) {
        odd_ = true;
        return false;
      }
      const std::string_view id = statement.text_view(2);
      if (!fold_.has_newest || id > fold_.overview.newest_id) {
        fold_.has_newest = true;
        fold_.newest_at.assign(received_at);
        fold_.overview.newest_id.assign(id);
        fold_.newest_from.assign(statement.text_view(7));
        if (direction_type == SQLITE_NULL) {
          fold_.newest_direction.reset();
        } else {
          fold_.newest_direction = std::string(direction);
        }
      }
    }
    if (accounts_ && !(text_at(statement, 3) && reads_account(accounts_, statement.text_view(3)))) {
      return true;
    }
    ThreadOverview& o = fold_.overview;
    // The walk meets a thread's messages newest first: its first counted one is the latest, its
    // last counted one the earliest.
    if (!fold_.counted) o.last_at.assign(received_at);
    fold_.earliest_at.assign(received_at);
    fold_.counted = true;
    ++o.n;
    const bool outgoing = direction == "out" || direction == "outbound";
    if (outgoing) ++o.out_n;
    const bool incoming = !outgoing && direction != "draft";
    if (incoming && needs_reply_set(statement)) o.needs_reply_any = true;
    if (!o.human) {
      const int class_type = statement.column_type(6);
      if (class_type == SQLITE_NULL ||
          (class_type == SQLITE_TEXT && statement.text_view(6) == "human")) {
        o.human = true;
      }
    }
    return true;
  }

  // Takes the statement's rows up to its end or an odd row, and resets it.
  Result<void> add_rows(store::Statement& statement) {
    return take_rows(statement, [this](const store::Statement& row) { return add(row); });
  }

  bool odd() const { return odd_; }

  // The folded threads in thread order, as the index holds them (the walk met them backwards).
  std::vector<ThreadOverview> in_thread_order() {
    finish();
    started_ = false;
    std::reverse(threads_.begin(), threads_.end());
    return std::move(threads_);
  }

  // The folded threads, newest activity first; threads of equal activity stay in thread order,
  // as the grouped query leaves them. The sort moves row numbers, and each thread is moved once
  // into its place.
  std::vector<ThreadOverview> ordered() { return by_activity(std::greater<>()); }

  // The same, oldest activity first.
  std::vector<ThreadOverview> oldest_first() { return by_activity(std::less<>()); }

 private:
  template <class Compare>
  std::vector<ThreadOverview> by_activity(Compare compare) {
    std::vector<ThreadOverview> threads = in_thread_order();
    std::vector<std::uint32_t> order(threads.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return compare(threads[a].last_at, threads[b].last_at);
    });
    std::vector<ThreadOverview> out;
    out.reserve(threads.size());
    for (std::uint32_t i : order) out.push_back(std::move(threads[i]));
    return out;
  }

  void finish() {
    if (!started_ || !fold_.counted || odd_) return;
    if (!since_.empty() && fold_.overview.last_at < since_) return;
    ThreadOverview& o = fold_.overview;
    o.first_at = fold_.earliest_at;
    if (!valid_utf8(o.thread_id) || !valid_utf8(o.first_at) || !valid_utf8(o.last_at) ||
        !valid_utf8(o.newest_id) || !valid_utf8(fold_.newest_from) ||
        (fold_.newest_direction && !valid_utf8(*fold_.newest_direction))) {
      odd_ = true;
      return;
    }
    // Most addresses are ASCII, whose lower case needs no Unicode tables.
    if (std::all_of(fold_.newest_from.begin(), fold_.newest_from.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      o.newest_from = ascii_lower(fold_.newest_from);
    } else {
      o.newest_from = to_lower(fold_.newest_from);
    }
    o.newest_outbound = fold_.newest_direction &&
                        (*fold_.newest_direction == "out" || *fold_.newest_direction == "outbound");
    threads_.push_back(std::move(o));
    fold_.counted = false;
  }

  std::string_view since_;
  const ReadAccounts& accounts_;
  std::vector<ThreadOverview> threads_;
  ThreadFold fold_;
  bool started_ = false;
  bool odd_ = false;
};

using Walked = std::optional<std::vector<ThreadOverview>>;

enum class Order : std::uint8_t { kNewestFirst, kThreads, kOldestFirst };

// The overview from one walk of every message, or none when a row was odd.
Result<Walked> walk_thread_overview(store::StoreLock& lock, std::string_view since,
                                    const ReadAccounts& accounts, Order order) {
  KELM_TRY(auto statement, lock->prepare_cached(kThreadWalk));
  ThreadFolder folder(since, accounts);
  KELM_TRY_VOID(folder.add_rows(statement));
  if (folder.odd()) return Walked();
  switch (order) {
    case Order::kNewestFirst:
      return Walked(folder.ordered());
    case Order::kThreads:
      return Walked(folder.in_thread_order());
    case Order::kOldestFirst:
      return Walked(folder.oldest_first());
  }
  return Walked();
}

// The same for the given threads alone, each read by a seek of the thread index; the threads are
// walked backwards in thread order, as the whole walk meets them.
Result<Walked> walk_threads(store::StoreLock& lock, const std::unordered_set<std::string>& ids,
                            const ReadAccounts& accounts) {
  std::vector<std::string_view> ordered_ids(ids.begin(), ids.end());
  std::sort(ordered_ids.begin(), ordered_ids.end(), std::greater<>());
  KELM_TRY(auto statement, lock->prepare_cached(kOneThreadWalk));
  ThreadFolder folder("", accounts);
  for (std::string_view id : ordered_ids) {
    KELM_TRY_VOID(statement.bind(1, id));
    KELM_TRY_VOID(folder.add_rows(statement));
    if (folder.odd()) return Walked();
  }
  return Walked(folder.ordered());
}

// The thread summary (kept by the store's triggers on messages) in last-activity order, then
// thread id: the threads whose newest message is at or after ?1, every thread for "".
constexpr std::string_view kSummaryWindow = R"sql(
  SELECT thread_id, n, out_n, asking_n, human_n, first_at, last_at, newest_id, newest_from,
         newest_direction, account_low, account_high
  FROM thread_summary WHERE last_at >= ?1 ORDER BY last_at, thread_id
)sql";

constexpr std::string_view kSummaryOfThread = R"sql(
  SELECT thread_id, n, out_n, asking_n, human_n, first_at, last_at, newest_id, newest_from,
         newest_direction, account_low, account_high
  FROM thread_summary WHERE thread_id = ?1
)sql";

// The lower case of an address into `out`, which keeps its room. Most addresses are ASCII, whose
// lower case needs no Unicode tables.
void lower_address(std::string_view from, std::string& out) {
  if (std::all_of(from.begin(), from.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(from);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    out = to_lower(from);
  }
}

// What one summary row is to the overview of a namespace.
enum class SummaryRow : std::uint8_t {
  kThread,   // the overview of the namespace's share of the thread
  kOther,    // a thread without the namespace's messages
  kMixed,    // a thread whose messages lie in several accounts, the namespace's among them
  kOdd,      // a value that is not text where text is kept, or text that is not UTF-8
};

// Reads the statement's current summary row into `o` (whose strings keep their room for the next
// row). A row of a thread of one account is the overview of that account's share of the thread;
// a thread of several accounts may hold the namespace's messages among others', and is left for a
// walk of its messages. An odd row is what the walk would find odd: then the summary does not
// answer.
SummaryRow read_summary_row(const store::Statement& statement, const ReadAccounts& accounts,
                            ThreadOverview& o) {
  const int direction_type = statement.column_type(9);
  for (int column : {0, 5, 6, 7, 8, 10, 11}) {
    if (!text_at(statement, column)) return SummaryRow::kOdd;
  }
  if (direction_type != SQLITE_NULL && direction_type != SQLITE_TEXT) return SummaryRow::kOdd;
  if (accounts) {
    const std::string_view low = statement.text_view(10);
    const std::string_view high = statement.text_view(11);
    const bool holds = std::any_of(accounts->begin(), accounts->end(),
                                   [&](std::string_view a) { return a >= low && a <= high; });
    if (!holds) return SummaryRow::kOther;
    if (low != high) return SummaryRow::kMixed;
  }
  o.thread_id.assign(statement.text_view(0));
  o.n = statement.int64(1);
  o.out_n = statement.int64(2);
  o.needs_reply_any = statement.int64(3) > 0;
  o.human = statement.int64(4) > 0;
  o.first_at.assign(statement.text_view(5));
  o.last_at.assign(statement.text_view(6));
  o.newest_id.assign(statement.text_view(7));
  const std::string_view from = statement.text_view(8);
  const std::string_view direction =
      direction_type == SQLITE_TEXT ? statement.text_view(9) : std::string_view();
  if (!valid_utf8(o.thread_id) || !valid_utf8(o.first_at) || !valid_utf8(o.last_at) ||
      !valid_utf8(o.newest_id) || !valid_utf8(from) || !valid_utf8(direction)) {
    return SummaryRow::kOdd;
  }
  lower_address(from, o.newest_from);
  o.newest_outbound = direction == "out" || direction == "outbound";
  return SummaryRow::kThread;
}

// Gathers the overviews of summary rows, and the threads of several accounts to walk.
class SummaryReader {
 public:
  explicit SummaryReader(const ReadAccounts& accounts) : accounts_(accounts) {}

  Result<void> add_rows(store::Statement& statement) {
    return take_rows(statement, [this](const store::Statement& row) { return add(row); });
  }

  bool odd() const { return odd_; }
  std::vector<ThreadOverview>& threads() { return threads_; }
  const std::vector<std::string>& mixed() const { return mixed_; }

 private:
  bool add(const store::Statement& statement) {
    ThreadOverview o;
    switch (read_summary_row(statement, accounts_, o)) {
      case SummaryRow::kThread:
        threads_.push_back(std::move(o));
        return true;
      case SummaryRow::kOther:
        return true;
      case SummaryRow::kMixed:
        mixed_.emplace_back(statement.text_view(0));
        return true;
      case SummaryRow::kOdd:
        odd_ = true;
        return false;
    }
    return false;
  }

  const ReadAccounts& accounts_;
  std::vector<ThreadOverview> threads_;
  std::vector<std::string> mixed_;
  bool odd_ = false;
};

// Whether the store keeps the thread summary; a file opened read-only may predate it.
Result<bool> summary_kept(store::StoreLock& lock) {
  return store::holds_tables(lock.connection(), store::kThreadSummaryTables);
}

// Newest activity first, threads of equal activity in thread order.
bool newer_activity(const ThreadOverview& a, const ThreadOverview& b) {
  if (a.last_at != b.last_at) return a.last_at > b.last_at;
  return a.thread_id < b.thread_id;
}

bool older_activity(const ThreadOverview& a, const ThreadOverview& b) {
  if (a.last_at != b.last_at) return a.last_at < b.last_at;
  return a.thread_id < b.thread_id;
}

// Sorts by the comparison, moving each thread once into its place.
template <class Less>
void sort_threads(std::vector<ThreadOverview>& threads, Less less) {
  std::vector<std::uint32_t> order(threads.size());
  std::iota(order.begin(), order.end(), std::uint32_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return less(threads[a], threads[b]); });
  std::vector<ThreadOverview> out;
  out.reserve(threads.size());
  for (std::uint32_t i : order) out.push_back(std::move(threads[i]));
  threads = std::move(out);
}

// The summary's rows read (the statement bound), with the threads of several accounts walked,
// in the given order; none when a row was odd or the summary is not kept.
Result<Walked> summarised(store::StoreLock& lock, SummaryReader& reader, std::string_view since,
                          const ReadAccounts& accounts, Order order, bool in_activity_order) {
  std::vector<ThreadOverview>& threads = reader.threads();
  if (!reader.mixed().empty()) {
    KELM_TRY(auto statement, lock->prepare_cached(kOneThreadWalk));
    ThreadFolder folder(since, accounts);
    for (const std::string& id : reader.mixed()) {
      KELM_TRY_VOID(statement.bind(1, id));
      KELM_TRY_VOID(folder.add_rows(statement));
      if (folder.odd()) return Walked();
    }
    for (auto& walked : folder.in_thread_order()) threads.push_back(std::move(walked));
    in_activity_order = false;
  }
  if (order == Order::kThreads) {
    sort_threads(threads, [](const ThreadOverview& a, const ThreadOverview& b) {
      return a.thread_id < b.thread_id;
    });
  } else if (order == Order::kOldestFirst) {
    if (!in_activity_order) sort_threads(threads, older_activity);
  } else if (in_activity_order) {
    // Read oldest activity first, thread order within equal activity: reversing the whole and
    // then each run of equal activity gives the order wanted.
    std::reverse(threads.begin(), threads.end());
    for (auto run = threads.begin(); run != threads.end();) {
      auto end = std::find_if(run, threads.end(),
                              [&](const ThreadOverview& o) { return o.last_at != run->last_at; });
      std::reverse(run, end);
      run = end;
    }
  } else {
    sort_threads(threads, newer_activity);
  }
  return Walked(std::move(threads));
}

// The overview from the thread summary, or none when it cannot answer.
Result<Walked> summary_overview(store::StoreLock& lock, std::string_view since,
                                const ReadAccounts& accounts, Order order) {
  KELM_TRY(bool kept, summary_kept(lock));
  if (!kept) return Walked();
  KELM_TRY(auto statement, lock->prepare_cached(kSummaryWindow));
  KELM_TRY_VOID(statement.bind(1, since));
  SummaryReader reader(accounts);
  KELM_TRY_VOID(reader.add_rows(statement));
  if (reader.odd()) return Walked();
  return summarised(lock, reader, since, accounts, order, true);
}

// The same for the given threads, each found by its id.
Result<Walked> summary_of_threads(store::StoreLock& lock,
                                  const std::unordered_set<std::string>& ids,
                                  const ReadAccounts& accounts) {
  KELM_TRY(bool kept, summary_kept(lock));
  if (!kept) return Walked();
  KELM_TRY(auto statement, lock->prepare_cached(kSummaryOfThread));
  SummaryReader reader(accounts);
  for (const std::string& id : ids) {
    KELM_TRY_VOID(statement.bind(1, id));
    KELM_TRY_VOID(reader.add_rows(statement));
    if (reader.odd()) return Walked();
  }
  return summarised(lock, reader, "", accounts, Order::kNewestFirst, false);
}

using Streamed = std::optional<KeptThreads>;

// The summary's rows that a read must check one by one (the partial index thread_summary_unusual
// holds them, under the same condition): a value that is not text where text is kept, or a text
// holding a byte above ASCII or a NUL (which would hide such a byte from GLOB). Every other row is
// ASCII text, which read_summary_row never finds odd.
constexpr std::string_view kUnusualRows = R"sql(
  SELECT thread_id, n, out_n, asking_n, human_n, first_at, last_at, newest_id, newest_from,
         newest_direction, account_low, account_high
  FROM thread_summary
  WHERE last_at >= ?1 AND (typeof(thread_id) != 'text' OR typeof(first_at) != 'text'
    OR typeof(last_at) != 'text' OR typeof(newest_id) != 'text'
    OR typeof(newest_from) != 'text' OR typeof(newest_direction) NOT IN ('text', 'null')
    OR typeof(account_low) != 'text' OR typeof(account_high) != 'text'
    OR length(thread_id || first_at || last_at || newest_id || newest_from ||
      COALESCE(newest_direction, '')) < length(CAST(thread_id || first_at || last_at || newest_id
      || newest_from || COALESCE(newest_direction, '') AS BLOB))
    OR (thread_id || first_at || last_at || newest_id || newest_from ||
      COALESCE(newest_direction, '')) GLOB '*[^' || char(1) || '-' || char(127) || ']*')
)sql";

// The summary's window in its order, read once its unusual rows were found plain: what the test of
// kept threads judges, and what the overview of a kept thread adds. The account bounds say what
// read_summary_row makes of a row: a thread of the namespace (of any account when there is none)
// when both bounds are one of its accounts, one of several accounts with one of the namespace's
// among them when they differ and hold it between them, and another account's otherwise. The
// namespace's threads are judged inside the statement by kelm_judge, handed a thread's facts in
// the order plain_kept's judge reads them; only the kept ones count or come out. The namespace is
// one account (?2, none for every account) or, in statements of their own so that the usual read
// of one mailbox keeps its plan, several (?2, their JSON array).
#define KELM_SUMMARY_OF_ONE "(?2 IS NULL OR (account_low = ?2 AND account_high = ?2))"
#define KELM_SUMMARY_MIXED_OF_ONE \
  "(account_low != account_high AND ?2 >= account_low AND ?2 <= account_high)"
#define KELM_SUMMARY_OF_SEVERAL \
  "(account_low = account_high AND account_low IN (SELECT value FROM json_each(?2)))"
#define KELM_SUMMARY_MIXED_OF_SEVERAL                                     \
  "(account_low != account_high AND EXISTS (SELECT 1 FROM json_each(?2) " \
  "WHERE value >= account_low AND value <= account_high))"
#define KELM_SUMMARY_JUDGED                                                                  \
  "kelm_judge(n, out_n, asking_n > 0, human_n > 0, last_at, newest_from, "                   \
  "newest_direction IN ('out', 'outbound'))"
#define KELM_PLAIN_SUMMARY_COLUMNS                                                        \
  "SELECT thread_id, n, out_n, asking_n > 0, human_n > 0, first_at, last_at, newest_id, " \
  "newest_from, newest_direction IN ('out', 'outbound') FROM thread_summary "
// How many of the window's threads of the namespace are kept, and how many are of several
// accounts with the namespace's among them.
#define KELM_PLAIN_SUMMARY_COUNTS(of, mixed)                      \
  "SELECT count(*) FILTER (WHERE " of " AND " KELM_SUMMARY_JUDGED \
  "), count(*) FILTER (WHERE " mixed ") FROM thread_summary "
#define KELM_PLAIN_SUMMARY_KEPT(of) \
  " AND " of " AND " KELM_SUMMARY_JUDGED " ORDER BY last_at, thread_id LIMIT ?3"
// The threads ending on an outgoing message in which someone else wrote (the partial index
// thread_summary_ending_out holds them, under the same condition).
#define KELM_ENDING_OUT "AND newest_direction IN ('out', 'outbound') AND n > out_n"
#define KELM_PLAIN_STATEMENTS(of, mixed)                                                           \
  {                                                                                                \
    KELM_PLAIN_SUMMARY_COUNTS(of, mixed)                                                           \
    "WHERE last_at >= ?1",                                                                         \
        KELM_PLAIN_SUMMARY_COUNTS(of, mixed) "WHERE last_at >= ?1 " KELM_ENDING_OUT,               \
        KELM_PLAIN_SUMMARY_COLUMNS "WHERE last_at >= ?1" KELM_PLAIN_SUMMARY_KEPT(of),              \
        KELM_PLAIN_SUMMARY_COLUMNS "WHERE last_at >= ?1 " KELM_ENDING_OUT KELM_PLAIN_SUMMARY_KEPT( \
            of)                                                                                    \
  }
struct PlainStatements {
  std::string_view counts;
  std::string_view ending_out_counts;
  std::string_view kept;
  std::string_view ending_out_kept;
};
constexpr PlainStatements kPlainOfOne =
    KELM_PLAIN_STATEMENTS(KELM_SUMMARY_OF_ONE, KELM_SUMMARY_MIXED_OF_ONE);
constexpr PlainStatements kPlainOfSeveral =
    KELM_PLAIN_STATEMENTS(KELM_SUMMARY_OF_SEVERAL, KELM_SUMMARY_MIXED_OF_SEVERAL);
#undef KELM_PLAIN_STATEMENTS
#undef KELM_ENDING_OUT
#undef KELM_PLAIN_SUMMARY_KEPT
#undef KELM_PLAIN_SUMMARY_COUNTS
#undef KELM_PLAIN_SUMMARY_COLUMNS
#undef KELM_SUMMARY_JUDGED
#undef KELM_SUMMARY_MIXED_OF_SEVERAL
#undef KELM_SUMMARY_OF_SEVERAL
#undef KELM_SUMMARY_MIXED_OF_ONE
#undef KELM_SUMMARY_OF_ONE

// What the statements of one account or several bind as ?2: the one account (none for every
// account), or the JSON array of several.
std::optional<std::string> bound_accounts(const ReadAccounts& accounts) {
  if (!reads_several(accounts)) return sole_account(accounts);
  return nlohmann::json(*accounts).dump();
}

// Whether the file holds both partial indexes; one opened read-only may have the summary without
// them, and the reads below would then step the whole window several times.
Result<bool> narrowing_indexes_kept(store::StoreLock& lock) {
  return store::holds_indexes(lock.connection(), store::kThreadSummaryNarrowingIndexes);
}

bool among(Candidates candidates, const ThreadFacts& facts) {
  switch (candidates) {
    case Candidates::kEveryThread:
      return true;
    case Candidates::kEndingOnOutgoing:
      return facts.newest_outbound && facts.n > facts.out_n;
  }
  return false;
}

ThreadFacts facts_of(const ThreadOverview& o) {
  return {.n = o.n,
          .out_n = o.out_n,
          .needs_reply_any = o.needs_reply_any,
          .human = o.human,
          .last_at = o.last_at,
          .newest_from = o.newest_from,
          .newest_outbound = o.newest_outbound};
}

// Whether every row of the window may be read unchecked: none of its unusual rows is odd, or of
// several accounts with the namespace among them (their place in the order is known only once they
// are walked).
Result<bool> window_plain(store::StoreLock& lock, std::string_view since,
                          const ReadAccounts& accounts) {
  KELM_TRY(auto statement, lock->prepare_cached(kUnusualRows));
  KELM_TRY_VOID(statement.bind(1, since));
  ThreadOverview row;
  bool plain = true;
  KELM_TRY_VOID(take_rows(statement, [&](const store::Statement& unusual) {
    const SummaryRow kind = read_summary_row(unusual, accounts, row);
    plain = kind == SummaryRow::kThread || kind == SummaryRow::kOther;
    return plain;
  }));
  return plain;
}

using Keep = std::function<bool(const ThreadFacts&)>;

// A read transaction for several statements to share one snapshot of the file; none when the
// connection is already in a transaction, whose snapshot they share anyway.
Result<std::optional<store::Transaction>> read_snapshot(store::StoreLock& lock) {
  if (sqlite3_get_autocommit(lock.connection().raw()) == 0) {
    return std::optional<store::Transaction>();
  }
  KELM_TRY(auto begun, store::Transaction::read(lock.connection()));
  return std::optional<store::Transaction>(std::move(begun));
}

// The kept threads of the summary's window read row by row with every check; none when a row is
// odd or of several accounts with the namespace among them.
Result<Streamed> checked_kept(store::StoreLock& lock, std::string_view since,
                              const ReadAccounts& accounts, Candidates candidates, const Keep& keep,
                              std::size_t limit) {
  KELM_TRY(auto statement, lock->prepare_cached(kSummaryWindow));
  KELM_TRY_VOID(statement.bind(1, since));
  KeptThreads out;
  ThreadOverview row;
  while (true) {
    KELM_TRY(bool more, statement.step());
    if (!more) break;
    switch (read_summary_row(statement, accounts, row)) {
      case SummaryRow::kThread:
        break;
      case SummaryRow::kOther:
        continue;
      case SummaryRow::kMixed:
      case SummaryRow::kOdd:
        KELM_TRY_VOID(statement.reset());
        return Streamed();
    }
    const ThreadFacts facts = facts_of(row);
    if (!among(candidates, facts) || !keep(facts)) continue;
    if (out.first.size() < limit) out.first.push_back(row);
    ++out.count;
  }
  KELM_TRY_VOID(statement.reset());
  return Streamed(std::move(out));
}

// The text of a judged fact; NULL reads as "", as Statement::text_view reads it.
std::string_view judged_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// The same once the window's unusual rows were found plain: every thread of the namespace is
// judged inside one counting statement, and only the first `limit` kept threads are read whole.
Result<Streamed> plain_kept(store::StoreLock& lock, std::string_view since,
                            const ReadAccounts& accounts, Candidates candidates, const Keep& keep,
                            std::size_t limit) {
  std::string from;
  // The addresses above ASCII recur from thread to thread, and each costs a Unicode case mapping.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> lowered;
  const store::RowJudge judge([&](store::JudgeArgs facts) {
    const std::string_view address = judged_text(facts[5]);
    if (is_ascii(address)) {
      lower_address(address, from);
    } else if (auto known = lowered.find(address); known != lowered.end()) {
      from = known->second;
    } else {
      lower_address(address, from);
      lowered.emplace(address, from);
    }
    const ThreadFacts judged{.n = sqlite3_value_int64(facts[0]),
                             .out_n = sqlite3_value_int64(facts[1]),
                             .needs_reply_any = sqlite3_value_int64(facts[2]) != 0,
                             .human = sqlite3_value_int64(facts[3]) != 0,
                             .last_at = judged_text(facts[4]),
                             .newest_from = from,
                             .newest_outbound = sqlite3_value_int64(facts[6]) != 0};
    return among(candidates, judged) && keep(judged);
  });
  const bool ending_out = candidates == Candidates::kEndingOnOutgoing;
  const PlainStatements& plain = reads_several(accounts) ? kPlainOfSeveral : kPlainOfOne;
  const std::optional<std::string> bound = bound_accounts(accounts);
  KELM_TRY(auto counts, lock->prepare_cached(ending_out ? plain.ending_out_counts : plain.counts));
  KELM_TRY_VOID(counts.bind(1, since));
  KELM_TRY_VOID(counts.bind(2, bound));
  KELM_TRY(bool counted, counts.step());
  if (!counted) return fail("the count of kept threads gave no row");
  KeptThreads out;
  out.count = counts.int64(0);
  const bool mixed = counts.int64(1) != 0;
  KELM_TRY_VOID(counts.reset());
  if (mixed) return Streamed();
  if (out.count == 0 || limit == 0) return Streamed(std::move(out));
  KELM_TRY(auto statement, lock->prepare_cached(ending_out ? plain.ending_out_kept : plain.kept));
  KELM_TRY_VOID(statement.bind(1, since));
  KELM_TRY_VOID(statement.bind(2, bound));
  KELM_TRY_VOID(statement.bind(3, static_cast<std::int64_t>(
                                      std::min<std::size_t>(limit, static_cast<std::size_t>(out.count)))));
  while (true) {
    KELM_TRY(bool more, statement.step());
    if (!more) break;
    ThreadOverview& o = out.first.emplace_back();
    o.thread_id.assign(statement.text_view(0));
    o.n = statement.int64(1);
    o.out_n = statement.int64(2);
    o.needs_reply_any = statement.int64(3) != 0;
    o.human = statement.int64(4) != 0;
    o.first_at.assign(statement.text_view(5));
    o.last_at.assign(statement.text_view(6));
    o.newest_id.assign(statement.text_view(7));
    lower_address(statement.text_view(8), o.newest_from);
    o.newest_outbound = statement.int64(9) != 0;
  }
  KELM_TRY_VOID(statement.reset());
  return Streamed(std::move(out));
}

// The kept threads from one pass over the summary's rows; none when a row is odd or of several
// accounts with the namespace among them. Where the file holds the partial indexes, the window's
// unusual rows are looked at first, and the rows are then read unchecked, the two reads sharing
// one snapshot. A thread of several accounts left out of the index of threads ending on an
// outgoing message is no candidate: its counts over every account hold a message not outgoing
// whenever the namespace's share does.
Result<Streamed> stream_summary(store::StoreLock& lock, std::string_view since,
                                const ReadAccounts& accounts, Candidates candidates,
                                const Keep& keep, std::size_t limit) {
  KELM_TRY(bool kept, summary_kept(lock));
  if (!kept) return Streamed();
  KELM_TRY(bool narrowed, narrowing_indexes_kept(lock));
  if (!narrowed) return checked_kept(lock, since, accounts, candidates, keep, limit);
  KELM_TRY(auto snapshot, read_snapshot(lock));
  KELM_TRY(bool plain, window_plain(lock, since, accounts));
  if (!plain) return Streamed();
  KELM_TRY(auto streamed, plain_kept(lock, since, accounts, candidates, keep, limit));
  if (snapshot) KELM_TRY_VOID(snapshot->commit());
  return streamed;
}

// thread_directions' read of a thread's newest messages.
constexpr std::string_view kNewestDirections = R"sql(
  SELECT id, direction FROM messages WHERE thread_id = ?1
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

// message_detail_from_row (records.h) reads these 23 columns in this order.
constexpr std::string_view kMessageDetail = R"sql(
  SELECT id, thread_id, subject, from_email, from_name, to_emails, cc_emails, received_at, snippet,
         body, server_body_state, body_purged_at, is_read, is_starred, has_attachments, importance,
         direction, detail_fetched_at, intent, urgency, needs_reply, analysis_summary, body_html
  FROM messages WHERE id = ?1
)sql";

}  // namespace

Result<std::optional<MessageDetail>> message_detail(store::Store& store, std::string_view id) {
  KELM_TRY(auto lock, store::read_store(store));
  return store::read_optional_row(lock, kMessageDetail, {id}, message_detail_from_row);
}

Result<std::vector<SearchHit>> search_messages(store::Store& store, std::string_view phrase,
                                               std::int64_t limit) {
  KELM_TRY_VOID(check_search_phrase(phrase));
  const auto match = fts_phrase(phrase);
  if (!match) return std::vector<SearchHit>();
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::read_store(store));
  store::Deadline deadline(lock.connection(), kSearchTimeLimit);
  auto hits = [&]() -> Result<std::vector<SearchHit>> {
    // With one mailbox (the usual case) the namespace holds every message, and checking each
    // match's account would cost as much as ranking them.
    if (account) {
      KELM_TRY(auto others,
               store::read_row(lock, kOtherAccountExists, {*account}, store::integer_column()));
      if (others != 0) {
        return read_rows(lock, kSearchMessages, {*match, clamp_limit(limit), *account},
                         search_hit_from_row);
      }
    }
    return read_rows(lock, kSearchAllMessages, {*match, clamp_limit(limit)}, search_hit_from_row);
  }();
  if (!hits && deadline.passed()) return fail(std::string(kSearchTooSlow));
  return hits;
}

Result<std::vector<SearchHit>> search_messages_between(store::Store& store,
                                                       std::string_view fts_query,
                                                       std::string_view from, std::string_view to,
                                                       std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::read_store(store));
  return read_rows(lock, kSearchMessagesBetween, {fts_query, from, to, clamp_limit(limit), account},
                   search_hit_from_row);
}

namespace {

// The grouped query, newest activity first, over one account, several or every account.
Result<std::vector<ThreadOverview>> grouped_overview(store::StoreLock& lock, std::string_view since,
                                                     const ReadAccounts& accounts) {
  const std::string_view sql = reads_several(accounts) ? kThreadOverviewOfSeveral : kThreadOverview;
  return read_rows(lock, sql, {since, bound_accounts(accounts)}, thread_overview_from_row);
}

// The overview in the order asked: from the summary, else one walk of the messages, else the
// grouped query, which orders by activity alone and leaves equal activity in thread order.
Result<std::vector<ThreadOverview>> overview_in(store::Store& store, std::string_view since,
                                                Order order) {
  KELM_TRY(auto accounts, reading_accounts(store));
  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(auto summary, summary_overview(lock, since, accounts, order));
  if (summary) return std::move(*summary);
  KELM_TRY(auto walked, walk_thread_overview(lock, since, accounts, order));
  if (walked) return std::move(*walked);
  KELM_TRY(auto rows, grouped_overview(lock, since, accounts));
  switch (order) {
    case Order::kNewestFirst:
      break;
    case Order::kThreads:
      std::stable_sort(rows.begin(), rows.end(),
                       [](const ThreadOverview& a, const ThreadOverview& b) {
                         return a.thread_id < b.thread_id;
                       });
      break;
    case Order::kOldestFirst:
      std::sort(rows.begin(), rows.end(), older_activity);
      break;
  }
  return rows;
}

}  // namespace

Result<std::vector<ThreadOverview>> thread_overview(store::Store& store, std::string_view since) {
  return overview_in(store, since, Order::kNewestFirst);
}

Result<std::vector<ThreadOverview>> thread_overview_in_thread_order(store::Store& store,
                                                                    std::string_view since) {
  return overview_in(store, since, Order::kThreads);
}

Result<std::vector<ThreadOverview>> thread_overview_oldest_first(store::Store& store,
                                                                 std::string_view since) {
  return overview_in(store, since, Order::kOldestFirst);
}

Result<KeptThreads> kept_threads_oldest_first(store::Store& store, std::string_view since,
                                              Candidates candidates,
                                              const std::function<bool(const ThreadFacts&)>& keep,
                                              std::size_t limit) {
  KELM_TRY(auto accounts, reading_accounts(store));
  {
    KELM_TRY(auto lock, store::read_store(store));
    KELM_TRY(auto streamed, stream_summary(lock, since, accounts, candidates, keep, limit));
    if (streamed) return std::move(*streamed);
  }
  KELM_TRY(auto every, thread_overview_oldest_first(store, since));
  KeptThreads out;
  for (auto& o : every) {
    const ThreadFacts facts = facts_of(o);
    if (!among(candidates, facts) || !keep(facts)) continue;
    if (out.first.size() < limit) out.first.push_back(std::move(o));
    ++out.count;
  }
  return out;
}

Result<std::vector<ThreadOverview>> thread_overview_of(
    store::Store& store, const std::unordered_set<std::string>& thread_ids) {
  if (thread_ids.empty()) return std::vector<ThreadOverview>();
  KELM_TRY(auto accounts, reading_accounts(store));
  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(auto summary, summary_of_threads(lock, thread_ids, accounts));
  if (summary) return std::move(*summary);
  KELM_TRY(auto walked, walk_threads(lock, thread_ids, accounts));
  if (walked) return std::move(*walked);
  KELM_TRY(auto every, grouped_overview(lock, "", accounts));
  std::erase_if(every, [&](const ThreadOverview& o) { return !thread_ids.contains(o.thread_id); });
  return every;
}

Result<std::vector<bool>> ends_on_two_outbound(store::Store& store,
                                               std::span<const std::string_view> thread_ids) {
  std::vector<bool> out;
  out.reserve(thread_ids.size());
  if (thread_ids.empty()) return out;
  KELM_TRY(auto lock, store::read_store(store));
  // One snapshot for every thread: each statement on its own would take and drop the file's read
  // lock, a pair of system calls, once per thread.
  KELM_TRY(auto snapshot, read_snapshot(lock));
  KELM_TRY(auto statement, lock->prepare_cached(kNewestDirections));
  for (std::string_view id : thread_ids) {
    const store::Param params[] = {id, clamp_limit(2)};
    KELM_TRY_VOID(bind_params(statement, params));
    int rows = 0;
    bool outbound = true;
    while (true) {
      KELM_TRY(bool more, statement.step());
      if (!more) break;
      // Each row is checked as thread_directions reads it, so a row it refuses is refused here.
      const store::Row row(statement);
      KELM_TRY_VOID(row.text(0));
      KELM_TRY(auto direction, row.optional_text(1));
      outbound = outbound && direction && (*direction == "out" || *direction == "outbound");
      ++rows;
    }
    KELM_TRY_VOID(statement.reset());
    out.push_back(rows == 2 && outbound);
  }
  if (snapshot) KELM_TRY_VOID(snapshot->commit());
  return out;
}

Result<IndexStats> index_statistics(store::Store& store) {
  KELM_TRY(auto lock, store::read_store(store));
  IndexStats stats;
  stats.path = make_valid_utf8(store.path().string());
  KELM_TRY(auto counts, index_counts(lock));
  stats.messages = counts.messages;
  stats.with_body = counts.with_body;
  stats.bodies_only_here = counts.purged_with_body;
  stats.chains = counts.chains;
  stats.summarised_chains = counts.summarised_chains;
  stats.extracted_chains = counts.extracted_chains;
  KELM_TRY(stats.oldest_message, oldest_message_at(lock));
  KELM_TRY(stats.newest_message, newest_message_at(lock));
  KELM_TRY(stats.last_attempt_at, store::query_setting(lock, store::kEmailsLastAttemptAt));
  // The directly connected mailboxes are read apart from the cloud mailbox, and the founder may
  // have only them: the trouble of either reading is the last trouble.
  for (auto key : {store::kMailboxesLastTrouble, store::kEmailsLastTrouble}) {
    KELM_TRY(auto trouble, store::query_setting(lock, key));
    if (!trouble || trouble->empty()) continue;
    stats.last_trouble = stats.last_trouble ? *stats.last_trouble + " · " + *trouble : *trouble;
  }
  KELM_TRY(stats.bytes, database_size_bytes(lock));
  return stats;
}

}  // namespace kelm::index
