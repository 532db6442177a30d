/*
 * Answers read queries on the messages table: which messages still want a body, and which match a
 * sender, time window, thread, chain or account. The SQL sits in constants, and the functions bind
 * positional parameters to it under the store lock and turn the rows into values. Where a
 * statement filters by the accounts being read, they are resolved before that lock is taken. An
 * absent filter is mostly bound as a value the SQL reads as "no restriction", so one statement
 * serves both cases; the sender lookups instead choose between statements to keep a plain equality
 * on the account. Limits given by callers pass through clamp_limit before they are bound.
 */
#include "index/messages.h"

#include <algorithm>
#include <string>

#include "core/text.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "store/queries.h"
#include "store/schema.h"

namespace kelm::index {
namespace {

// A sort key, not a filter: lower ranks are fetched first. A NULL noise_class makes the IN test
// NULL, which is not true, so the row falls through to the second branch and gets 1, between the
// wanted classes and the rest.
constexpr std::string_view kWorkFirst =
    "CASE WHEN noise_class IN ('human', 'transactional') THEN 0 WHEN noise_class IS NULL THEN 1 "
    "ELSE 2 END";
// The id prefix tells where a message came from, so no join is needed; anything with neither
// prefix passes.
constexpr std::string_view kCloudOnly = "id NOT LIKE 'imap:%' AND id NOT LIKE 'graph:%'";

// The window is half-open: a message received exactly at ?2 belongs to the next window, so
// adjoining windows never return it twice. Within one rank the oldest comes first, while the
// backlog below takes the newest first.
constexpr std::string_view kCloudBodiesInWindow = R"sql(
  SELECT id FROM messages
  WHERE body IS NULL AND detail_fetched_at IS NULL AND received_at >= ?1 AND received_at < ?2
    AND {CLOUD_ONLY}
  ORDER BY {WORK_FIRST}, received_at ASC LIMIT ?3
)sql";

constexpr std::string_view kCloudBodiesBacklog = R"sql(
  SELECT id FROM messages
  WHERE body IS NULL AND detail_fetched_at IS NULL AND {CLOUD_ONLY}
  ORDER BY {WORK_FIRST}, received_at DESC LIMIT ?1
)sql";

// Down the index of the messages still wanting a body, newest first, so that the limit stops the
// walk: the account's own index would read every such message of the account and sort them all.
// Messages of the same instant come in the order they arrived in.
constexpr std::string_view kBodiesToFetch = R"sql(
  SELECT id FROM messages INDEXED BY messages_wanting_body
  WHERE account = ?1 AND body IS NULL AND detail_fetched_at IS NULL
  ORDER BY received_at DESC, rowid LIMIT ?2
)sql";

// MAX over no rows still yields one row, holding NULL. That is why the reader below asks for
// exactly one row with an optional column, and "nothing purged" comes back as an empty optional
// rather than an error.
constexpr std::string_view kLatestPurged =
    "SELECT MAX(received_at) FROM messages WHERE server_body_state = 'purged'";

// Expands the placeholders in a statement. Each is replaced at its first occurrence only, so a
// statement may use a placeholder once; one that is absent is passed over silently. Only the
// constants above go in as text, while caller values stay bound parameters.
std::string with_fragments(std::string_view sql) {
  std::string text(sql);
  auto replace = [&](std::string_view placeholder, std::string_view value) {
    const auto at = text.find(placeholder);
    if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  };
  replace("{WORK_FIRST}", kWorkFirst);
  replace("{CLOUD_ONLY}", kCloudOnly);
  return text;
}

}  // namespace

// The text is put together before the lock is taken, so the string work does not lengthen the
// hold.
Result<std::vector<std::string>> cloud_bodies_in_window(store::Store& store,
                                                        std::string_view start,
                                                        std::string_view end, std::int64_t limit) {
  const std::string sql = with_fragments(kCloudBodiesInWindow);
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, sql, {start, end, clamp_limit(limit)}, store::text_column());
}

Result<std::vector<std::string>> cloud_bodies_backlog(store::Store& store, std::int64_t limit) {
  const std::string sql = with_fragments(kCloudBodiesBacklog);
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, sql, {clamp_limit(limit)}, store::text_column());
}

// INDEXED BY is a demand and not a hint: SQLite refuses to prepare the statement if
// messages_wanting_body is missing or cannot serve the query. A change to that index or to this
// WHERE clause must keep the two matching, or this call fails.
Result<std::vector<std::string>> bodies_to_fetch(store::Store& store, std::string_view account,
                                                 std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kBodiesToFetch, {account, clamp_limit(limit)}, store::text_column());
}

Result<std::optional<std::string>> latest_purged_received_at(store::Store& store) {
  KELM_TRY(auto lock, store::lock_store(store));
  return store::read_row(lock, kLatestPurged, {}, store::optional_text_column());
}

// --- Message lists ------------------------------------------------------------------------------

namespace {

// The column list shared by the statements whose rows go to message_from_row, so a change here
// must go together with that reader. It is a macro so that the compiler can join it to the
// literals after it; the trailing space matters because some of them begin directly with WHERE.
#define KELM_MESSAGE_COLUMNS                                                                \
  "SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, " \
  "snippet, body, server_body_state, intent, urgency, needs_reply FROM messages "

// An empty ?1, ?2 or ?3 and a NULL ?4 each switch their own condition off. The raw string that
// resumes after the accounts macro begins with the parenthesis closing "(?4 IS NULL OR".
constexpr std::string_view kCountWithAttachments = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE has_attachments = 1 AND (?1 = '' OR LOWER(from_email) = LOWER(?1))
    AND (?2 = '' OR received_at >= ?2) AND (?3 = '' OR received_at < ?3)
    AND (?4 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?4") R"sql()
)sql";

// The conditions must stay those of kCountWithAttachments, or the total would no longer describe
// this list. Only the numbering differs: the limit takes ?4, which moves the account to ?5.
constexpr std::string_view kListWithAttachments = KELM_MESSAGE_COLUMNS R"sql(
  WHERE has_attachments = 1 AND (?1 = '' OR LOWER(from_email) = LOWER(?1))
    AND (?2 = '' OR received_at >= ?2) AND (?3 = '' OR received_at < ?3)
    AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?4
)sql";

constexpr std::string_view kMessagesFromLike = KELM_MESSAGE_COLUMNS R"sql(
  WHERE LOWER(from_email) LIKE ?1 AND (?2 = '' OR received_at >= ?2)
    AND (?3 = '' OR received_at < ?3) AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?4
)sql";

// The same rows through the sender-domain index (?6: the domain, which holds no "@"). Every
// address the pattern admits ends with "@" and the domain, so its text after the last "@" is the
// domain; the pattern still decides, as the index also holds addresses without any "@".
constexpr std::string_view kMessagesFromDomain =
    KELM_MESSAGE_COLUMNS "WHERE " KELM_SENDER_DOMAIN_SQL R"sql( = ?6
    AND LOWER(from_email) LIKE ?1 AND (?2 = '' OR received_at >= ?2)
    AND (?3 = '' OR received_at < ?3) AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?4
)sql";

// Pages by key instead of by offset. The row comparison uses the same pair as the ORDER BY, so a
// page starts strictly after the cursor: with (10:00, b), (10:00, a) and (09:00, c) stored, the
// cursor (10:00, b) continues with (10:00, a) and then (09:00, c). Comparing the time alone would
// skip (10:00, a).
constexpr std::string_view kListMessages = KELM_MESSAGE_COLUMNS R"sql(
  WHERE (?1 = 0 OR is_read = 0) AND (?3 = '' OR (received_at, id) < (?3, ?4))
    AND (?5 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?5") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

// Finds outgoing messages in threads where the address has written at least once; it does not
// check that the outgoing one came later. A message with a NULL thread_id never passes the IN
// test. After the second macro, one parenthesis closes the account condition and the other the
// subquery.
constexpr std::string_view kRepliesToSender = KELM_MESSAGE_COLUMNS R"sql(
  WHERE direction IN ('out', 'outbound') AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
    AND thread_id IN (SELECT DISTINCT thread_id FROM messages
                      WHERE LOWER(from_email) = LOWER(?1) AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql())
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

// Without the COALESCE a NULL direction would make NOT IN yield NULL and the row would drop out;
// this way a message of unknown direction counts as inbound. Drafts are left out along with sent
// mail.
constexpr std::string_view kCountInbound = R"sql(
  SELECT COUNT(*) FROM messages
  WHERE received_at >= ?1 AND received_at < ?2
    AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND (?3 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?3") R"sql()
)sql";

// Same conditions as kCountInbound, with the account moved to ?4 because the limit takes ?3.
constexpr std::string_view kListInbound = KELM_MESSAGE_COLUMNS R"sql(
  WHERE received_at >= ?1 AND received_at < ?2
    AND COALESCE(direction, 'in') NOT IN ('out', 'outbound', 'draft')
    AND (?4 IS NULL OR account IN )sql" KELM_ACCOUNTS_READ_UNDER("?4") R"sql()
  ORDER BY received_at DESC, id DESC LIMIT ?3
)sql";

// Oldest first, so a chain reads in the order it happened. A NULL ?2 starts at the beginning;
// otherwise the comparison is strict, and the message at that very instant is not returned again.
constexpr std::string_view kTriageMessages = R"sql(
  SELECT id, from_email, subject, body, snippet, received_at, noise_class, direction, to_emails,
         cc_emails
  FROM messages WHERE chain_id = ?1 AND (?2 IS NULL OR received_at > ?2)
  ORDER BY received_at ASC LIMIT ?3
)sql";

// A sender's messages, newest first. With the account bound as an equality of its own statement
// the sender index (lower-cased address, account, time) gives them in time order and the limit
// stops the walk after its rows; "?6 IS NULL OR account = ?6" left the planner sorting every
// message of the sender, bodies and all.
#define KELM_MESSAGES_FROM(account)                                                   \
  KELM_MESSAGE_COLUMNS "WHERE LOWER(from_email) = LOWER(?1) AND (?2 = 0 OR is_read = 0) " \
  "AND (?4 = '' OR received_at >= ?4) AND (?5 = '' OR received_at < ?5)" account        \
  " ORDER BY received_at DESC, id DESC LIMIT ?3"
// Only this form has a ?6. The form for every account takes five parameters, so the two need
// different parameter lists.
constexpr std::string_view kMessagesFrom = KELM_MESSAGES_FROM(" AND account = ?6");
constexpr std::string_view kMessagesFromEveryAccount = KELM_MESSAGES_FROM("");
#undef KELM_MESSAGES_FROM

// Newest first, as the lists of messages order them.
bool newer_message(const IndexedMessage& a, const IndexedMessage& b) {
  // Messages of the same instant are ordered by id, as in the SQL, which makes the merged order of
  // several accounts well defined.
  if (a.received_at != b.received_at) return a.received_at > b.received_at;
  return a.id > b.id;
}

// One account's messages, a range of the account index.
constexpr std::string_view kCountAccountMessages =
    "SELECT COUNT(*) FROM messages WHERE account = ?1";

// The ascending order is the exact reverse of newer_message, which first_message_from relies on
// when it compares the rows of several accounts.
#define KELM_FIRST_MESSAGE_FROM(account)                                     \
  KELM_MESSAGE_COLUMNS "WHERE LOWER(from_email) = LOWER(?1)" account \
  " ORDER BY received_at ASC, id ASC LIMIT 1"
constexpr std::string_view kFirstMessageFrom = KELM_FIRST_MESSAGE_FROM(" AND account = ?2");
constexpr std::string_view kFirstMessageFromEveryAccount = KELM_FIRST_MESSAGE_FROM("");
#undef KELM_FIRST_MESSAGE_FROM

// ?1 is the address as given, for the equality, and ?2 the escaped pattern for the recipient
// columns, which hold several addresses in one text. Without the ESCAPE clauses SQLite's LIKE has
// no escape character, and the escapes in ?2 would be matched as ordinary text.
constexpr std::string_view kMessagesToOrFrom = KELM_MESSAGE_COLUMNS R"sql(
  WHERE from_email = ?1 OR to_emails LIKE ?2 ESCAPE '\' OR cc_emails LIKE ?2 ESCAPE '\'
  ORDER BY received_at DESC LIMIT ?3
)sql";

constexpr std::string_view kThreadDirections = R"sql(
  SELECT id, direction FROM messages WHERE thread_id = ?1
  ORDER BY received_at DESC, id DESC LIMIT ?2
)sql";

#undef KELM_MESSAGE_COLUMNS

// Turns an absent window into a default one, so callers can bind both ends without branching; the
// statements skip an end that is empty.
Window open_window(const std::optional<Window>& window) { return window.value_or(Window{}); }

}  // namespace

// The total counts every match and ignores the limit, so it may exceed the number of messages
// returned: 120 matches under an effective limit of 50 give a total of 120 and 50 messages. Both
// queries run under one hold of the lock, so no writer that takes it can come between them.
Result<CountedMessages> messages_with_attachments(store::Store& store,
                                                  const std::optional<std::string>& sender,
                                                  const std::optional<Window>& window,
                                                  std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  const std::string from = sender.value_or("");
  const Window w = open_window(window);
  KELM_TRY(auto lock, store::lock_store(store));
  CountedMessages out;
  KELM_TRY(out.total, store::read_row(lock, kCountWithAttachments,
                                      {from, w.since, w.until, account}, store::integer_column()));
  KELM_TRY(out.messages, read_rows(lock, kListWithAttachments,
                                   {from, w.since, w.until, clamp_limit(limit), account},
                                   message_from_row));
  return out;
}

// Builds a lower-case suffix pattern, "Example.COM" becoming "%@example.com", to compare with
// LOWER(from_email). "%" and "_" are dropped from the domain because the statements have no ESCAPE
// clause and would read them as wildcards.
Result<std::vector<IndexedMessage>> messages_from_like(store::Store& store, std::string_view domain,
                                                       const std::optional<Window>& window,
                                                       std::int64_t limit) {
  std::string pattern = "%@";
  for (char c : to_lower(domain)) {
    if (c != '%' && c != '_') pattern.push_back(c);
  }
  KELM_TRY(auto account, mail_account(store));
  const Window w = open_window(window);
  KELM_TRY(auto lock, store::lock_store(store));
  // A view into pattern past its leading "%@", so pattern must stay unchanged until the query has
  // run.
  const std::string_view bare = std::string_view(pattern).substr(2);
  if (bare.find('@') == std::string_view::npos) {
    return read_rows(lock, kMessagesFromDomain,
                     {pattern, w.since, w.until, clamp_limit(limit), account, bare},
                     message_from_row);
  }
  return read_rows(lock, kMessagesFromLike, {pattern, w.since, w.until, clamp_limit(limit), account},
                   message_from_row);
}

Result<std::int64_t> count_messages(store::Store& store) {
  KELM_TRY(auto accounts, reading_accounts(store));
  KELM_TRY(auto lock, store::lock_store(store));
  // Calls the overload that works on a lock already held, not this function again. The loop below
  // dereferences accounts, so reads_several must be true only when a list is present.
  if (!reads_several(accounts)) return count_messages(lock, sole_account(accounts));
  std::int64_t total = 0;
  // One indexed count per account, added up; the sum is right only as long as the list names no
  // account twice.
  for (const auto& account : *accounts) {
    KELM_TRY(auto n,
             store::read_row(lock, kCountAccountMessages, {account}, store::integer_column()));
    total += n;
  }
  return total;
}

// For the next page the caller passes the received_at and id of the last message it got. Without a
// cursor, a default one is bound, and an empty received_at turns the paging condition off.
Result<std::vector<IndexedMessage>> list_messages(store::Store& store, std::int64_t limit,
                                                  bool unread_only,
                                                  const std::optional<Cursor>& cursor) {
  KELM_TRY(auto account, mail_account(store));
  const Cursor at = cursor.value_or(Cursor{});
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kListMessages,
                   {unread_only, clamp_limit(limit), at.received_at, at.id, account},
                   message_from_row);
}

Result<std::vector<IndexedMessage>> replies_to_sender(store::Store& store,
                                                      std::string_view address,
                                                      std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kRepliesToSender, {address, clamp_limit(limit), account},
                   message_from_row);
}

// Unlike the ends of a Window, both bounds are compared directly with no way to leave one open, so
// the caller must give real instants. As with attachments, the total ignores the limit.
Result<CountedMessages> inbound_in_window(store::Store& store, std::string_view from,
                                          std::string_view to, std::int64_t limit) {
  KELM_TRY(auto account, mail_account(store));
  KELM_TRY(auto lock, store::lock_store(store));
  CountedMessages out;
  KELM_TRY(out.total,
           store::read_row(lock, kCountInbound, {from, to, account}, store::integer_column()));
  KELM_TRY(out.messages, read_rows(lock, kListInbound, {from, to, clamp_limit(limit), account},
                                   message_from_row));
  return out;
}

// The chain id alone selects the messages; no account filter is applied. An absent `after` is
// bound as NULL and reads the chain from its start.
Result<std::vector<TriageMessage>> triage_messages(store::Store& store, std::string_view chain_id,
                                                   const std::optional<std::string>& after,
                                                   std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kTriageMessages, {chain_id, after, clamp_limit(limit)},
                   triage_message_from_row);
}

Result<std::vector<IndexedMessage>> messages_from(store::Store& store, std::string_view address,
                                                  bool unread_only,
                                                  const std::optional<Window>& window,
                                                  std::int64_t limit) {
  KELM_TRY(auto accounts, reading_accounts(store));
  const Window w = open_window(window);
  KELM_TRY(auto lock, store::lock_store(store));
  if (!accounts) {
    return read_rows(lock, kMessagesFromEveryAccount,
                     {address, unread_only, clamp_limit(limit), w.since, w.until},
                     message_from_row);
  }
  // Each account by the statement of one, so the sender index stops each walk at the limit; the
  // newest of their rows are the namespace's.
  std::vector<IndexedMessage> out;
  // Each account is asked for the full limit, since all of the newest messages may lie in one of
  // them. With a limit of 3 and two accounts, up to 6 rows are gathered and the newest 3 kept. An
  // empty list of accounts gives an empty result.
  for (const auto& account : *accounts) {
    KELM_TRY(auto rows,
             read_rows(lock, kMessagesFrom,
                       {address, unread_only, clamp_limit(limit), w.since, w.until, account},
                       message_from_row));
    std::move(rows.begin(), rows.end(), std::back_inserter(out));
  }
  // The rows of a single account already come sorted and limited by the statement, so only a merge
  // needs this.
  if (accounts->size() > 1) {
    std::sort(out.begin(), out.end(), newer_message);
    // The minimum keeps resize from growing the vector: with fewer rows than the limit it would
    // otherwise append blank messages.
    out.resize(std::min(out.size(), static_cast<std::size_t>(clamp_limit(limit))));
  }
  return out;
}

// Gives an empty optional when the address has sent nothing in the accounts read. Each account
// yields at most its own oldest message, and the oldest of those wins.
Result<std::optional<IndexedMessage>> first_message_from(store::Store& store,
                                                         std::string_view address) {
  KELM_TRY(auto accounts, reading_accounts(store));
  KELM_TRY(auto lock, store::lock_store(store));
  if (!accounts) {
    return store::read_optional_row(lock, kFirstMessageFromEveryAccount, {address},
                                    message_from_row);
  }
  std::optional<IndexedMessage> first;
  for (const auto& account : *accounts) {
    KELM_TRY(auto row, store::read_optional_row(lock, kFirstMessageFrom, {address, account},
                                                message_from_row));
    // The arguments are in this order on purpose: the test is true when the message held so far is
    // newer than this row, so the older one replaces it. Holding 10:00 and reading 09:00 leaves
    // 09:00; at equal instants the smaller id wins.
    if (row && (!first || newer_message(*first, *row))) first = std::move(row);
  }
  return first;
}

Result<std::vector<IndexedMessage>> messages_to_or_from(store::Store& store,
                                                        std::string_view address,
                                                        std::int64_t limit) {
  // The address is matched as text: its "%" and "_" are escaped rather than read as wildcards.
  std::string pattern = "%";
  pattern += store::like_escape(address);
  pattern += '%';
  KELM_TRY(auto lock, store::lock_store(store));
  return read_rows(lock, kMessagesToOrFrom, {address, pattern, clamp_limit(limit)},
                   message_from_row);
}

Result<std::vector<ThreadDirection>> thread_directions(store::Store& store,
                                                       std::string_view thread_id,
                                                       std::int64_t limit) {
  KELM_TRY(auto lock, store::lock_store(store));
  // Asked once per candidate thread of an answer: the statement is kept prepared.
  KELM_TRY(auto statement, lock->prepare_cached(kThreadDirections));
  const store::Param params[] = {thread_id, clamp_limit(limit)};
  // Binding comes after prepare_cached and before any row is read; a failure here returns before
  // the statement runs.
  KELM_TRY_VOID(bind_params(statement, params));
  return collect_rows(statement, [](const store::Row& row) -> Result<ThreadDirection> {
    ThreadDirection out;
    KELM_TRY(out.id, row.text(0));
    KELM_TRY(auto direction, row.optional_text(1));
    // Both spellings are accepted, as in the SQL above. A NULL direction, like a draft, counts as
    // not outbound.
    out.outbound = direction && (*direction == "out" || *direction == "outbound");
    return out;
  });
}

}  // namespace kelm::index
