#include "index/mailbox.h"

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"

#include "core/json_reader.h"
#include "core/text.h"
#include "index/accounts.h"
#include "index/chains.h"
#include "index/mail_queries.h"
#include "index/rows_query.h"
#include "store/schema.h"
#include "store/settings.h"

namespace kelm::index {
namespace {

// The views of the mailbox page; every other value names no view.
struct View {
  std::string_view id;
  std::string_view predicate;
};
constexpr View kViews[] = {
    {"inbox",
     "COALESCE(m.direction, 'in') NOT IN ('out', 'outbound', 'draft')\n"
     "AND (m.gmail_category IS NULL OR m.gmail_category = 'primary')"},
    {"sent", "+m.direction IN ('out', 'outbound')"},
    {"starred", "+m.is_starred = 1"},
    {"updates", "m.gmail_category = 'updates'"},
    {"forums", "m.gmail_category = 'forums'"},
    {"promotions", "m.gmail_category = 'promotions'"},
    {"social", "m.gmail_category = 'social'"},
    {"people", "m.noise_class = 'human'"},
    {"alerts", "m.noise_class = 'transactional'"},
    {"calendar", "m.noise_class = 'calendar'"},
};

constexpr std::string_view kMessagePageColumns =
    "SELECT m.id, m.thread_id, m.subject, m.from_email, m.from_name,\n"
    "m.received_at, m.snippet, m.is_read, m.is_starred,\n"
    "m.has_attachments, m.noise_class, m.importance,\n"
    "m.intent, m.urgency, m.needs_reply";
constexpr std::string_view kMessagePageFrom = "\nFROM messages m\nWHERE ";
// The walk that tests rows against the matches also reads each row's rowid, after the columns.
constexpr std::string_view kWalkRowid = ", m.rowid";
constexpr int kWalkRowidColumn = 15;
constexpr std::string_view kMessagePageOrder = "\nORDER BY m.received_at DESC, m.id DESC\nLIMIT ?";

// Counts the phrase's matches up to a bound, reading no more of them.
constexpr std::string_view kPhraseProbe =
    "SELECT COUNT(*) FROM (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 LIMIT ?2)";
constexpr std::int64_t kCommonPhrase = 2000;
// Up to this many matches, testing each against the list's conditions costs less than a walk of
// a list where few rows match; so does a phrase in fewer than one row of kSparseShare.
constexpr std::int64_t kFewMatches = 5000;
constexpr std::int64_t kSparseShare = 8;
// Through its matches, a page costs a row lookup and a sort for every match; walking the list
// tested against the matches costs a step of the list's narrow index for every row until the page
// is full. A lookup costs about this many steps.
constexpr std::int64_t kStepsPerLookup = 16;
// The rows the table has held at most, read from the end of its b-tree without a count.
constexpr std::string_view kHighestRowid = "SELECT COALESCE(MAX(rowid), 0) FROM messages";

// A page read through the matches: the inner statement tests each match's list columns in their
// narrow index and sorts only the keys; the outer one reads the page's rows themselves.
constexpr std::string_view kMatchPageHead =
    "SELECT o.id, o.thread_id, o.subject, o.from_email, o.from_name,\n"
    "o.received_at, o.snippet, o.is_read, o.is_starred,\n"
    "o.has_attachments, o.noise_class, o.importance,\n"
    "o.intent, o.urgency, o.needs_reply\n"
    "FROM messages o\nWHERE o.rowid IN (SELECT m.rowid FROM messages m INDEXED BY "
    "messages_list_by_rowid\nWHERE ";
constexpr std::string_view kMatchPageTail = ")\nORDER BY o.received_at DESC, o.id DESC";

constexpr std::string_view kSpamPageHead =
    "SELECT id, thread_id, subject, from_email, from_name, received_at, snippet,\n"
    "is_read, has_attachments\n"
    "FROM spam_messages\n"
    "WHERE ";
constexpr std::string_view kSpamPageOrder = "\nORDER BY received_at DESC, id DESC\nLIMIT ?";

// A statement assembled from optional clauses, its parameters numbered in binding order.
class Assembled {
 public:
  explicit Assembled(std::string head) : sql_(std::move(head)) { sql_ += "1 = 1"; }
  void add(std::string_view clause) { sql_ += clause; }
  // Appends the clause followed by the new parameter's number.
  void add_bound(std::string_view clause, std::string value) {
    texts_.push_back(std::move(value));
    params_.emplace_back(std::string_view(texts_.back()));
    sql_ += clause;
    sql_ += std::to_string(params_.size());
  }
  void add_number(std::string_view clause, std::int64_t value) {
    params_.emplace_back(value);
    sql_ += clause;
    sql_ += std::to_string(params_.size());
  }
  // A parameter already numbered by the caller, referred to again in the same clause.
  std::size_t bind_only(std::string value) {
    texts_.push_back(std::move(value));
    params_.emplace_back(std::string_view(texts_.back()));
    return params_.size();
  }
  const std::string& sql() const { return sql_; }
  const std::vector<store::Param>& params() const { return params_; }

 private:
  std::string sql_;
  std::deque<std::string> texts_;  // stable addresses for the parameters' views
  std::vector<store::Param> params_;
};

std::optional<std::string> present_class(const std::optional<std::string>& noise_class) {
  if (!noise_class) return std::nullopt;
  std::string trimmed = trim(*noise_class);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<std::vector<MailboxRow>> spam_page(store::Store& store, std::int64_t limit,
                                          const std::optional<Cursor>& before,
                                          const MailboxFilter& filter) {
  KELM_TRY(auto account, chosen_mail_account(store, filter.account));
  // The spam list keeps neither a star nor a class.
  if (filter.starred || present_class(filter.noise_class)) return std::vector<MailboxRow>();
  Assembled statement{std::string(kSpamPageHead)};
  if (account) statement.add_bound(" AND account = ?", *account);
  if (filter.unread) statement.add(" AND is_read = 0");
  if (filter.attachments) statement.add(" AND has_attachments = 1");
  if (filter.query) {
    const std::string query = trim(*filter.query);
    if (!query.empty()) {
      const std::string n = std::to_string(statement.bind_only(like_contains_pattern(query)));
      statement.add(" AND (subject LIKE ?" + n + " ESCAPE '\\' OR from_name LIKE ?" + n +
                    " ESCAPE '\\' OR from_email LIKE ?" + n + " ESCAPE '\\' OR snippet LIKE ?" +
                    n + " ESCAPE '\\')");
    }
  }
  if (before) {
    statement.add_bound(" AND (received_at, id) < (?", before->received_at);
    statement.add_bound(", ?", before->id);
    statement.add(")");
  }
  statement.add(kSpamPageOrder);
  statement.add_number("", clamp_limit(limit));
  KELM_TRY(auto lock, store::read_store(store));
  return read_rows(lock, statement.sql(), statement.params(), spam_row_from_row);
}

// The matches of a phrase among a range of rowids; FTS5 seeks to the range's start in its lists.
constexpr std::string_view kMatchesBetween =
    "SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 AND rowid BETWEEN ?2 AND ?3";

// Candidates further apart than this in rowid are asked for in separate ranges: one more range
// costs about what reading a few hundred matches of a common phrase costs.
constexpr std::int64_t kRangeGap = 256;
constexpr std::size_t kMinChunk = 16;
// The first chunk measures the share of matches: under one in kChunkWalkShare the set is cheaper.
constexpr std::size_t kFirstChunk = 64;
constexpr std::size_t kChunkWalkShare = 4;
constexpr std::size_t kMaxChunk = 4096;

struct Candidate {
  MailboxRow row;
  std::int64_t rowid = 0;
};

// The rows of the list in its own order that match the phrase, up to limit: the same rows as the
// list filtered by the set of all matches, found by reading the list in chunks and asking the
// full-text index only about the rowids each chunk holds. Mail arrives out of order, so a chunk's
// rowids are scattered; they are grouped into ranges of close rowids first. None when the first
// chunk shows too few matches for the walk to pay.
// list_chunk(cursor, size) assembles the list's next size rows after the cursor (none: from the
// caller's own start); each chunk is then read with the plan of an ordinary page.
template <class ListChunk>
Result<std::optional<std::vector<MailboxRow>>> walk_matches(store::StoreLock& lock,
                                                            ListChunk&& list_chunk,
                                                            const std::string& phrase,
                                                            std::int64_t limit) {
  std::vector<MailboxRow> page;
  if (limit <= 0) return std::optional(std::move(page));
  const auto wanted = static_cast<std::size_t>(limit);
  // One snapshot for the list and every range, so a writer in another process cannot slip a row
  // in between them.
  KELM_TRY(auto snapshot, store::Transaction::read(lock.connection()));
  {
    KELM_TRY(auto matches_between, lock->prepare(kMatchesBetween));
    KELM_TRY_VOID(matches_between.bind(1, phrase));

    std::vector<Candidate> chunk;
    std::vector<std::int64_t> sorted;
    std::vector<std::int64_t> matches;
    // The list is read through statements of a bounded number of rows, each with the plan of an
    // ordinary page; the next starts by keyset after the last row read.
    std::optional<store::Statement> rows;
    std::size_t left = 0;  // rows the open statement may still return
    std::optional<Cursor> after;
    bool list_done = false;
    std::size_t read = 0;
    while (!list_done && page.size() < wanted) {
      // Enough rows to fill the page at the share of matches seen so far, with a margin; a small
      // first chunk to measure the share.
      const double share = (static_cast<double>(page.size()) + 1) / (static_cast<double>(read) + 2);
      const double need = static_cast<double>(wanted - page.size()) / share * 1.25;
      const auto size = read == 0 ? kFirstChunk
                                  : std::clamp(static_cast<std::size_t>(need) + 8, kMinChunk,
                                               kMaxChunk);
      chunk.clear();
      while (chunk.size() < size) {
        if (!rows) {
          // The first statement holds a page where half the rows match.
          left = std::clamp(std::max(size - chunk.size(), 2 * (wanted - page.size()) + kMinChunk),
                            kMinChunk, kMaxChunk);
          const Assembled list = list_chunk(after, static_cast<std::int64_t>(left));
          KELM_TRY(rows, lock->prepare(list.sql()));
          KELM_TRY_VOID(bind_params(*rows, list.params()));
        }
        KELM_TRY(const bool row_ready, rows->step());
        if (!row_ready) {
          rows.reset();
          if (left > 0) list_done = true;  // it ended before its bound: the list has no more
          if (list_done) break;
          continue;
        }
        --left;
        const store::Row row(*rows);
        Candidate candidate;
        KELM_TRY(candidate.row, mailbox_row_from_row(row));
        KELM_TRY(candidate.rowid, row.integer(kWalkRowidColumn));
        after = Cursor{candidate.row.received_at, candidate.row.id};
        chunk.push_back(std::move(candidate));
      }
      if (chunk.empty()) break;
      read += chunk.size();

      sorted.clear();
      for (const auto& candidate : chunk) sorted.push_back(candidate.rowid);
      std::sort(sorted.begin(), sorted.end());
      matches.clear();
      for (std::size_t first = 0; first < sorted.size();) {
        std::size_t last = first;
        while (last + 1 < sorted.size() && sorted[last + 1] - sorted[last] <= kRangeGap) ++last;
        KELM_TRY_VOID(matches_between.bind(2, sorted[first]));
        KELM_TRY_VOID(matches_between.bind(3, sorted[last]));
        while (true) {
          KELM_TRY(const bool match, matches_between.step());
          if (!match) break;
          matches.push_back(matches_between.int64(0));
        }
        KELM_TRY_VOID(matches_between.reset());
        first = last + 1;
      }
      // Ranges are asked in ascending order and each answers in ascending rowid order.
      for (auto& candidate : chunk) {
        if (!std::binary_search(matches.begin(), matches.end(), candidate.rowid)) continue;
        page.push_back(std::move(candidate.row));
        if (page.size() == wanted) break;
      }
      // Where few of the list's rows match, reading the list costs more than building the set.
      if (read == chunk.size() && !list_done && page.size() < wanted &&
          page.size() * kChunkWalkShare < read) {
        return std::optional<std::vector<MailboxRow>>();
      }
    }
  }
  KELM_TRY_VOID(snapshot.commit());
  return std::optional(std::move(page));
}

}  // namespace

Result<void> check_search_text(std::string_view text) {
  if (text.size() > kMaxSearchChars && char_count(text) > kMaxSearchChars) return fail(std::string(kSearchTooLong));
  return ok();
}

Result<void> check_search_phrase(std::string_view text) {
  KELM_TRY_VOID(check_search_text(text));
  if (word_count(text) > kMaxSearchWords) return fail(std::string(kSearchTooManyWords));
  return ok();
}

std::optional<std::string> fts_phrase(std::string_view text) {
  std::string cleaned(text);
  // FTS5 reads its query as a C string: a NUL would end the phrase before its closing quote.
  // Both separate words for the tokenizer anyway.
  for (char& c : cleaned) {
    if (c == '"' || c == '\0') c = ' ';
  }
  cleaned = trim(cleaned);
  if (cleaned.empty()) return std::nullopt;
  return "\"" + cleaned + "\"";
}

std::string like_contains_pattern(std::string_view text) {
  std::string pattern = "%";
  pattern += store::like_escape(text);
  pattern += '%';
  return pattern;
}

namespace {

// The page read under the reader's guard, as mailbox_page describes it.
Result<std::vector<MailboxRow>> page_under(store::StoreLock& lock, std::int64_t limit,
                                           const std::optional<Cursor>& before,
                                           const MailboxFilter& filter, const std::string& mailbox,
                                           const std::optional<std::string>& account,
                                           const std::optional<std::string>& phrase) {
  // The planner cannot tell a rare phrase from a common one. A rare one is best read through its
  // matches; a common one by walking the list newest first, testing each row against the matches,
  // until the page is full. A bounded probe of the matches decides.
  bool common_phrase = false;
  bool walk_the_list = false;
  if (phrase) {
    // Many matches may still be a small share of a large mailbox, where the walk reads long: the
    // bound is the larger of the two, and one probe up to it answers both questions.
    KELM_TRY(auto rows, store::read_row(lock, kHighestRowid, {}, store::integer_column()));
    const std::int64_t bound = std::max(kCommonPhrase, std::min(kFewMatches, rows / kSparseShare));
    KELM_TRY(auto probed, store::read_row(lock, kPhraseProbe, {*phrase, bound},
                                          store::integer_column()));
    common_phrase = probed >= bound;
    // With no condition on the list, the matches lie in it at their share of the mailbox, so the
    // walk's length is known before it starts: a few thousand matches in a large mailbox fill a
    // page after a short walk, where looking every one of them up reads most of the table.
    const bool whole_list =
        !filter.unread && !filter.starred && !filter.attachments &&
        !present_class(filter.noise_class) &&
        std::ranges::none_of(kViews, [&](const View& v) { return v.id == mailbox; });
    if (!common_phrase && whole_list && probed > 0) {
      walk_the_list = clamp_limit(limit) * rows / probed < kStepsPerLookup * probed;
    }
  }
  enum class Text : std::uint8_t { kNone, kRareMatches, kCommonMatches, kWalk };
  // The leading "+" keeps the planner off indexes that cannot give the newest-first order, so a
  // page stops after its rows instead of sorting every match (the conditions are unchanged).
  auto assemble = [&](Text text, const std::optional<Cursor>& after, std::int64_t rows) {
    std::string head;
    if (text == Text::kRareMatches) {
      head = kMatchPageHead;
    } else {
      head = kMessagePageColumns;
      if (text == Text::kWalk) head += kWalkRowid;
      head += kMessagePageFrom;
    }
    Assembled statement(std::move(head));
    if (account) statement.add_bound(" AND +m.account = ?", *account);
    if (filter.unread) statement.add(" AND m.is_read = 0");
    if (filter.starred) statement.add(" AND +m.is_starred = 1");
    if (filter.attachments) statement.add(" AND m.has_attachments = 1");
    if (auto noise_class = present_class(filter.noise_class)) {
      statement.add_bound(" AND m.noise_class = ?", *noise_class);
    }
    for (const auto& view : kViews) {
      if (view.id == mailbox) {
        statement.add(" AND ");
        statement.add(view.predicate);
      }
    }
    if (text == Text::kRareMatches || text == Text::kCommonMatches) {
      statement.add_bound(text == Text::kCommonMatches
                              ? " AND +m.rowid IN (SELECT rowid FROM messages_fts WHERE "
                                "messages_fts MATCH ?"
                              : " AND m.rowid IN (SELECT rowid FROM messages_fts WHERE "
                                "messages_fts MATCH ?",
                          *phrase);
      statement.add(")");
    }
    if (after) {
      statement.add_bound(" AND (m.received_at, m.id) < (?", after->received_at);
      statement.add_bound(", ?", after->id);
      statement.add(")");
    }
    statement.add(kMessagePageOrder);
    statement.add_number("", rows);
    if (text == Text::kRareMatches) statement.add(kMatchPageTail);
    return statement;
  };
  Text text = Text::kNone;
  if (phrase) {
    text = common_phrase ? Text::kWalk : walk_the_list ? Text::kCommonMatches : Text::kRareMatches;
  }
  if (text == Text::kWalk) {
    // The walk's chunks continue by keyset from the row before, or start at the caller's cursor.
    auto list_chunk = [&](const std::optional<Cursor>& after, std::int64_t rows) {
      return assemble(Text::kWalk, after ? after : before, rows);
    };
    KELM_TRY(auto walked, walk_matches(lock, list_chunk, *phrase, clamp_limit(limit)));
    if (walked) return std::move(*walked);
    // Few of the list's rows match: through the matches while they are few enough, else the list
    // tested against all of them.
    KELM_TRY(auto probed, store::read_row(lock, kPhraseProbe, {*phrase, kFewMatches},
                                          store::integer_column()));
    text = probed < kFewMatches ? Text::kRareMatches : Text::kCommonMatches;
  }
  const Assembled statement = assemble(text, before, clamp_limit(limit));
  return read_rows(lock, statement.sql(), statement.params(), mailbox_row_from_row);
}

}  // namespace

Result<std::vector<MailboxRow>> mailbox_page(store::Store& store, std::int64_t limit,
                                             const std::optional<Cursor>& before,
                                             const MailboxFilter& filter,
                                             std::chrono::steady_clock::duration search_limit) {
  const std::string mailbox = filter.mailbox ? trim(*filter.mailbox) : std::string();
  if (filter.query) KELM_TRY_VOID(check_search_phrase(*filter.query));
  if (mailbox == "spam") return spam_page(store, limit, before, filter);

  KELM_TRY(auto account, chosen_mail_account(store, filter.account));
  const auto phrase = filter.query ? fts_phrase(*filter.query) : std::nullopt;
  // On a reader: a phrase runs as long as its words make it, up to its limit, and the writers and
  // the other reads go on meanwhile.
  KELM_TRY(auto lock, store::read_store(store));
  std::optional<store::Deadline> deadline;
  if (phrase) deadline.emplace(lock.connection(), search_limit);
  auto page = page_under(lock, limit, before, filter, mailbox, account, phrase);
  if (!page && deadline && deadline->passed()) return fail(std::string(kSearchTooSlow));
  return page;
}

// --- Counts -------------------------------------------------------------------------------------

namespace {

// One pass over the namespace's mail in the order of its narrow mailbox index: every flag, class
// and view count is a sum over these groups.
constexpr std::string_view kGroupHead =
    "SELECT gmail_category, direction, noise_class, is_read, is_starred, COUNT(*),\n"
    "COALESCE(SUM(id LIKE 'imap:%'), 0)\nFROM messages";
constexpr std::string_view kGroupAccount = " WHERE account = ?1";
constexpr std::string_view kGroupTail =
    " GROUP BY gmail_category, direction, noise_class, is_read, is_starred";

struct MailGroup {
  std::optional<std::string> category;
  std::optional<std::string> direction;
  std::optional<std::string> noise_class;
  bool unread = false;
  std::int64_t is_starred = 0;
  std::int64_t messages = 0;
  std::int64_t imap = 0;  // of them, IMAP messages
};

// The same groups from the counts the store keeps of them (store/schema.cpp), summed over what
// those keep apart beside the five columns: the account, the attachments flag and the IMAP id.
constexpr std::string_view kKeptGroupHead =
    "SELECT NULLIF(gmail_category, 0), NULLIF(direction, 0), NULLIF(noise_class, 0), is_read,\n"
    "is_starred, SUM(message_count), SUM(imap * message_count)\nFROM mailbox_groups";

// What the kept groups hold of the attachments flag.
constexpr std::string_view kKeptAttachments =
    "SELECT COALESCE(SUM(message_count), 0) FROM mailbox_groups\n"
    "WHERE has_attachments = 1 AND (?1 IS NULL OR account = ?1)";

// Whether the store keeps the groups: a file opened read-only may predate them, and is then read
// from its messages.
Result<bool> mailbox_groups_kept(store::StoreLock& lock) {
  return store::holds_tables(lock.connection(), store::kMailboxGroupsTables);
}

Result<std::vector<MailGroup>> mail_groups(store::StoreLock& lock,
                                           const std::optional<std::string>& account, bool kept) {
  std::string sql(kept ? kKeptGroupHead : kGroupHead);
  if (account) sql += kGroupAccount;
  sql += kGroupTail;
  KELM_TRY(auto statement, lock->prepare(sql));
  if (account) KELM_TRY_VOID(statement.bind(1, *account));
  std::vector<MailGroup> groups;
  while (true) {
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    const store::Row row(statement);
    MailGroup group;
    KELM_TRY(group.category, row.optional_text(0));
    KELM_TRY(group.direction, row.optional_text(1));
    KELM_TRY(group.noise_class, row.optional_text(2));
    KELM_TRY(auto is_read, row.integer(3));
    KELM_TRY(group.is_starred, row.integer(4));
    KELM_TRY(group.messages, row.integer(5));
    KELM_TRY(group.imap, row.integer(6));
    group.unread = is_read == 0;
    groups.push_back(std::move(group));
  }
  return groups;
}

// The flag sweep's progress in one folder, as far as the counts need it.
struct FolderSweep {
  std::uint32_t uidvalidity = 0;
  std::uint32_t below = 0;
  std::optional<std::string> swept_at;
};

const JsonRecord<FolderSweep>& json_shape(const FolderSweep*) {
  static const auto shape = JsonRecord<FolderSweep>("struct FolderSweep")
                                .field("uidvalidity", &FolderSweep::uidvalidity)
                                .field("below", &FolderSweep::below)
                                .field("swept_at", &FolderSweep::swept_at);
  return shape;
}

// Folder name to sweep; none when the text is not such an object.
std::optional<std::vector<std::pair<std::string, FolderSweep>>> read_sweep_state(
    const std::string& text) {
  const auto parsed = read_json_document(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& json = *parsed;
  std::vector<std::pair<std::string, FolderSweep>> folders;
  for (auto it = json.begin(); it != json.end(); ++it) {
    auto sweep = read_json_value<FolderSweep>(it.value());
    if (!sweep) return std::nullopt;
    folders.emplace_back(it.key(), *sweep);
  }
  return folders;
}

Result<std::int64_t> unread_without_flags(store::StoreLock& lock,
                                          const std::optional<std::string>& account,
                                          std::int64_t imap_unread) {
  if (!account) return imap_unread;
  KELM_TRY(auto state, store::query_setting(lock, store::mail_flags_key(*account)));
  if (!state) return imap_unread;
  const auto folders = read_sweep_state(*state);
  if (!folders) return imap_unread;
  std::int64_t count = imap_unread;
  for (const auto& [folder, sweep] : *folders) {
    const std::string prefix =
        "imap:" + *account + ":" + folder + ":" + std::to_string(sweep.uidvalidity) + ":";
    const std::uint32_t threshold = sweep.swept_at ? 0 : sweep.below;
    KELM_TRY(auto confirmed, count_unread_in_folder(lock, *account, prefix, threshold));
    count -= confirmed;
  }
  return std::max<std::int64_t>(count, 0);
}

bool is_sent(const std::optional<std::string>& direction) {
  return direction && (*direction == "out" || *direction == "outbound");
}

}  // namespace

MailboxCount* find_spam_mailbox(std::vector<MailboxCount>& counts) {
  for (auto& count : counts) {
    if (count.id == "spam") return &count;
  }
  return nullptr;
}

namespace {

Result<std::vector<MailboxCount>> view_counts(store::StoreLock& lock,
                                              const std::optional<std::string>& account,
                                              const std::vector<MailGroup>& groups) {
  std::vector<MailboxCount> counts;
  for (auto id : kMailboxIds) counts.push_back(MailboxCount{std::string(id), 0, 0});
  auto add = [&](std::string_view id, std::int64_t n, bool unread) {
    for (auto& count : counts) {
      if (count.id == id) {
        count.total += n;
        if (unread) count.unread += n;
      }
    }
  };
  for (const auto& group : groups) {
    const auto& category = group.category;
    const auto& direction = group.direction;
    const auto& noise_class = group.noise_class;
    const std::int64_t n = group.messages;
    const bool unread = group.unread;
    if (is_sent(direction)) add("sent", n, unread);
    if (!is_sent(direction) && direction != "draft" && (!category || *category == "primary")) {
      add("inbox", n, unread);
    }
    if (group.is_starred != 0) add("starred", n, unread);
    if (category) {
      for (std::string_view tab : {"updates", "forums", "promotions", "social"}) {
        if (*category == tab) add(tab, n, unread);
      }
    }
    if (noise_class == "human") add("people", n, unread);
    if (noise_class == "transactional") add("alerts", n, unread);
    if (noise_class == "calendar") add("calendar", n, unread);
  }
  KELM_TRY(auto spam, spam_counts(lock, account));
  if (auto* entry = find_spam_mailbox(counts)) {
    entry->total = spam.total;
    entry->unread = spam.unread;
  }
  return counts;
}

}  // namespace

Result<MailboxFacets> mailbox_facets(store::Store& store,
                                     const std::optional<std::string>& asked) {
  KELM_TRY(auto account, chosen_mail_account(store, asked));
  KELM_TRY(auto lock, store::read_store(store));
  KELM_TRY(const bool kept, mailbox_groups_kept(lock));
  KELM_TRY(auto groups, mail_groups(lock, account, kept));
  MailboxFacets facets;
  std::int64_t imap_unread = 0;
  std::map<std::string, std::int64_t> classes;  // byte order, as the store's own ORDER BY
  for (const auto& group : groups) {
    if (group.unread) facets.unread += group.messages;
    if (group.unread) imap_unread += group.imap;
    if (group.is_starred == 1) facets.starred += group.messages;
    if (group.noise_class) classes[*group.noise_class] += group.messages;
  }
  if (kept) {
    KELM_TRY(facets.attachments,
             store::read_row(lock, kKeptAttachments, {account}, store::integer_column()));
  } else {
    KELM_TRY(facets.attachments, count_attachment_messages(lock, account));
  }
  KELM_TRY(facets.unread_without_flags, unread_without_flags(lock, account, imap_unread));
  facets.classes.assign(classes.begin(), classes.end());
  KELM_TRY(facets.mailboxes, view_counts(lock, account, groups));
  return facets;
}

namespace {

// The facets the local answers read, each from the narrow index that holds it. Every statement
// names a namespace account; without one the grouped pass answers.
constexpr std::string_view kUnreadInAccount =
    "SELECT COUNT(*) FROM messages WHERE account = ?1 AND is_read = 0";

// The unread IMAP rows, "id LIKE 'imap:%'" as ranges of the unread index: the ids that begin with
// "imap:" in lower case, then the few other ids that begin with "i" or "I" (or are blobs), where
// the pattern itself decides, as LIKE ignores the case of ASCII letters.
constexpr std::string_view kUnreadImapInAccount = R"sql(
  SELECT (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE account = ?1 AND is_read = 0 AND id >= 'imap:' AND id < 'imap;')
       + (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE account = ?1 AND is_read = 0 AND id >= 'I' AND id < 'J' AND id LIKE 'imap:%')
       + (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE account = ?1 AND is_read = 0 AND id >= 'i' AND id < 'imap:' AND id LIKE 'imap:%')
       + (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE account = ?1 AND is_read = 0 AND id >= 'imap;' AND id < 'j' AND id LIKE 'imap:%')
       + (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE account = ?1 AND is_read = 0 AND id >= x'' AND id LIKE 'imap:%')
)sql";

constexpr std::string_view kStarredInAccount =
    "SELECT COUNT(*) FROM messages WHERE account = ?1 AND is_starred = 1";

// The classes one after another, each found by a seek of the class index.
constexpr std::string_view kFirstClass = R"sql(
  SELECT MIN(noise_class) FROM messages INDEXED BY messages_by_class
  WHERE account = ?1 AND noise_class IS NOT NULL
)sql";
constexpr std::string_view kNextClass = R"sql(
  SELECT MIN(noise_class) FROM messages INDEXED BY messages_by_class
  WHERE account = ?1 AND noise_class > ?2
)sql";
constexpr std::string_view kInClass = R"sql(
  SELECT COUNT(*) FROM messages INDEXED BY messages_by_class
  WHERE account = ?1 AND noise_class = ?2
)sql";
constexpr std::string_view kUnclassifiedInAccount = R"sql(
  SELECT COUNT(*) FROM messages INDEXED BY messages_by_class
  WHERE account = ?1 AND noise_class IS NULL
)sql";

}  // namespace

Result<UnreadFacets> unread_facets(store::Store& store) {
  KELM_TRY(auto account, chosen_mail_account(store, std::nullopt));
  if (!account) {
    KELM_TRY(auto facets, mailbox_facets(store));
    return UnreadFacets{facets.unread, facets.unread_without_flags};
  }
  KELM_TRY(auto lock, store::read_store(store));
  // The counts from one snapshot of the file, which another process may write meanwhile.
  KELM_TRY(auto snapshot, store::Transaction::read(lock.connection()));
  UnreadFacets out;
  KELM_TRY(out.unread,
           store::read_row(lock, kUnreadInAccount, {*account}, store::integer_column()));
  KELM_TRY(auto imap,
           store::read_row(lock, kUnreadImapInAccount, {*account}, store::integer_column()));
  KELM_TRY(out.unread_without_flags, unread_without_flags(lock, account, imap));
  KELM_TRY_VOID(snapshot.commit());
  return out;
}

Result<std::int64_t> starred_facet(store::Store& store) {
  KELM_TRY(auto account, chosen_mail_account(store, std::nullopt));
  if (!account) {
    KELM_TRY(auto facets, mailbox_facets(store));
    return facets.starred;
  }
  KELM_TRY(auto lock, store::read_store(store));
  return store::read_row(lock, kStarredInAccount, {*account}, store::integer_column());
}

Result<std::vector<std::pair<std::string, std::int64_t>>> class_facets(store::Store& store) {
  KELM_TRY(auto account, chosen_mail_account(store, std::nullopt));
  if (!account) {
    KELM_TRY(auto facets, mailbox_facets(store));
    return std::move(facets.classes);
  }
  KELM_TRY(auto lock, store::read_store(store));
  // The counts from one snapshot of the file, which another process may write meanwhile.
  KELM_TRY(auto snapshot, store::Transaction::read(lock.connection()));
  std::vector<std::pair<std::string, std::int64_t>> classes;
  KELM_TRY(auto next,
           store::read_row(lock, kFirstClass, {*account}, store::optional_text_column()));
  while (next) {
    classes.emplace_back(*next, 0);
    KELM_TRY(next, store::read_row(lock, kNextClass, {*account, classes.back().first},
                                   store::optional_text_column()));
  }
  if (classes.empty()) return classes;
  // The largest class is counted last, as what the others leave of the account's rows: a count
  // steps through every entry it counts, and most mail is the founder's own correspondence.
  auto derived = std::find_if(classes.begin(), classes.end(),
                              [](const auto& entry) { return entry.first == "human"; });
  if (derived == classes.end()) derived = classes.begin();
  KELM_TRY(auto in_account, count_messages(lock, account));
  KELM_TRY(auto unclassified,
           store::read_row(lock, kUnclassifiedInAccount, {*account}, store::integer_column()));
  std::int64_t rest = in_account - unclassified;
  for (auto it = classes.begin(); it != classes.end(); ++it) {
    if (it == derived) continue;
    KELM_TRY(it->second,
             store::read_row(lock, kInClass, {*account, it->first}, store::integer_column()));
    rest -= it->second;
  }
  derived->second = rest;
  KELM_TRY_VOID(snapshot.commit());
  return classes;
}

}  // namespace kelm::index
