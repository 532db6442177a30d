#include "index/mail_queries.h"

#include <unordered_set>

#include "store/schema.h"

namespace kelm::index {

using store::flag_column;
using store::integer_column;
using store::lock_store;
using store::optional_text_column;
using store::presence;
using store::read_optional_row;
using store::read_row;
using store::Row;
using store::Statement;
using store::Store;
using store::StoreLock;
using store::text_column;

namespace {

constexpr std::string_view kOldestMailAccountId =
    "SELECT id FROM mail_accounts ORDER BY created_at ASC, id ASC LIMIT 1";

constexpr std::string_view kNewestMessageAccount =
    "SELECT account FROM messages WHERE account <> '' ORDER BY rowid DESC LIMIT 1";

constexpr std::string_view kMailAccountExists = "SELECT 1 FROM mail_accounts WHERE id = ?1";

constexpr std::string_view kMailAccountAddress = "SELECT address FROM mail_accounts WHERE id = ?1";

constexpr std::string_view kIntegrationOptedInAt =
    "SELECT opted_in_at FROM integrations WHERE id = ?1";

constexpr std::string_view kIntegrationEnabled = "SELECT enabled FROM integrations WHERE id = ?1";

// An optional read of an optional column: no row and NULL both give none.
Result<std::optional<std::string>> flatten(
    Result<std::optional<std::optional<std::string>>> value) {
  if (!value) return std::unexpected(std::move(value).error());
  if (!*value) return std::optional<std::string>();
  return std::move(**value);
}

Result<bool> found(Result<std::optional<bool>> value) {
  if (!value) return std::unexpected(std::move(value).error());
  return value->has_value();
}

}  // namespace

Result<std::optional<std::string>> oldest_mail_account_id(StoreLock& lock) {
  return read_optional_row(lock, kOldestMailAccountId, {}, text_column());
}

Result<std::optional<std::string>> newest_message_account(StoreLock& lock) {
  return read_optional_row(lock, kNewestMessageAccount, {}, text_column());
}

// Asked after every answer of the mail server during a pass, a couple of hundred times: prepared once.
Result<bool> mail_account_exists(StoreLock& lock, std::string_view id) {
  KELM_TRY(auto statement, lock->prepare_cached(kMailAccountExists));
  return found(read_optional_row(statement, {id}, presence()));
}

Result<std::optional<std::string>> mail_account_address(StoreLock& lock, std::string_view id) {
  return read_optional_row(lock, kMailAccountAddress, {id}, text_column());
}

Result<std::optional<std::string>> integration_opted_in_at(StoreLock& lock, std::string_view id) {
  return flatten(read_optional_row(lock, kIntegrationOptedInAt, {id}, optional_text_column()));
}

Result<bool> integration_enabled(StoreLock& lock, std::string_view id) {
  KELM_TRY(auto enabled, read_optional_row(lock, kIntegrationEnabled, {id}, flag_column()));
  return enabled.value_or(false);
}

namespace {

constexpr std::string_view kCountSpam = "SELECT COUNT(*) FROM spam_messages WHERE account = ?1";

constexpr std::string_view kLatestWaSentAt = "SELECT max(sent_at) FROM wa_messages";

constexpr std::string_view kLatestPurgedReceivedAt =
    "SELECT MAX(received_at) FROM messages WHERE server_body_state = 'purged'";

constexpr std::string_view kAnyBodyMissing = R"sql(
  SELECT EXISTS (SELECT 1 FROM messages m JOIN mail_accounts a ON a.id = m.account
                 WHERE m.body IS NULL AND m.detail_fetched_at IS NULL)
)sql";

}  // namespace

Result<std::int64_t> count_spam(StoreLock& lock, std::string_view account) {
  return read_row(lock, kCountSpam, {account}, integer_column());
}

Result<std::optional<std::string>> latest_wa_sent_at(StoreLock& lock) {
  return read_row(lock, kLatestWaSentAt, {}, optional_text_column());
}

Result<std::optional<std::string>> latest_purged_received_at(StoreLock& lock) {
  return read_row(lock, kLatestPurgedReceivedAt, {}, optional_text_column());
}

bool any_body_missing(Store& store) {
  auto lock = lock_store(store);
  if (!lock) return false;
  auto missing = read_row(*lock, kAnyBodyMissing, {}, flag_column());
  return missing && *missing;
}

namespace {

constexpr std::string_view kCountChainMessages =
    "SELECT COUNT(*) FROM messages WHERE chain_id = ?1";

constexpr std::string_view kCountChainMessagesThrough =
    "SELECT COUNT(*) FROM messages WHERE chain_id = ?1 AND received_at <= ?2";

// The coverage of the chains comes from one walk of the chain index, which holds every column it
// reads; the text of a message is never read from its row, where it may run over many pages.
// Mail without any text is rare and has an index of its own, so it is what is left out.
constexpr std::string_view kMessagesWithoutText =
    "SELECT rowid FROM messages INDEXED BY messages_without_text\n"
    "WHERE account = ?1 AND body IS NULL AND snippet IS NULL";

constexpr std::string_view kCountAccountMessages = "SELECT COUNT(*) FROM messages WHERE account = ?1";

constexpr std::string_view kChainWatermarks =
    "SELECT id, extracted_through_at, summary_through_at FROM chains INDEXED BY chains_watermarks\n"
    "WHERE account = ?1 ORDER BY id";

constexpr std::string_view kChainMembers = R"sql(
  SELECT chain_id, noise_class, received_at, rowid FROM messages INDEXED BY messages_by_chain_class
  WHERE chain_id IS NOT NULL ORDER BY chain_id
)sql";

Result<std::unordered_set<std::int64_t>> messages_without_text(StoreLock& lock,
                                                               std::string_view account) {
  KELM_TRY(auto statement, lock->prepare(kMessagesWithoutText));
  KELM_TRY_VOID(statement.bind(1, account));
  std::unordered_set<std::int64_t> rowids;
  while (true) {
    KELM_TRY(const bool more, statement.step());
    if (!more) break;
    rowids.insert(statement.int64(0));
  }
  return rowids;
}

// The watermarks of an account's chains, read in chain id order beside the walk of the messages,
// which meets the chains in the same order: each chain is found by stepping forward. A table of
// them keyed by id costs a cache miss per chain and a copy of each text, and together those cost
// more than the walk itself.
class ChainMarks {
 public:
  struct Marks {
    std::optional<std::string_view> extracted_through;
    std::optional<std::string_view> summary_through;
  };

  static Result<ChainMarks> open(StoreLock& lock, std::string_view account) {
    KELM_TRY(auto statement, lock->prepare(kChainWatermarks));
    KELM_TRY_VOID(statement.bind(1, account));
    return ChainMarks(std::move(statement));
  }

  // The chain's marks, valid until the next call; none for a chain of another account. Chains
  // must be asked for in ascending byte order of their ids, the order of both indexes.
  Result<std::optional<Marks>> next(std::string_view chain) {
    while (!done_ && (!ready_ || statement_.text_view(0) < chain)) {
      KELM_TRY(ready_, statement_.step());
      done_ = !ready_;
    }
    if (done_ || statement_.text_view(0) != chain) return std::optional<Marks>();
    auto optional_view = [this](int column) -> std::optional<std::string_view> {
      if (statement_.is_null(column)) return std::nullopt;
      return statement_.text_view(column);
    };
    return std::optional(Marks{optional_view(1), optional_view(2)});
  }

 private:
  explicit ChainMarks(Statement statement) : statement_(std::move(statement)) {}

  Statement statement_;
  bool ready_ = false;  // the statement stands on a row
  bool done_ = false;
};

// The newest message with text of one chain, among all of them and among the classes read.
struct ChainNewest {
  std::optional<std::string> any;
  std::optional<std::string> read;
};

void count_chain(const ChainMarks::Marks& marks, const ChainNewest& newest,
                 TextCoverage& coverage) {
  auto add = [](ChainCoverage& into, const std::optional<std::string_view>& through,
                const std::optional<std::string>& newest_at) {
    if (!newest_at) return;
    ++into.chains_with_text;
    if (!through || *newest_at > *through) ++into.waiting;
  };
  add(coverage.extraction, marks.extracted_through, newest.read);
  add(coverage.summary, marks.summary_through, newest.any);
}

}  // namespace

Result<std::int64_t> count_chain_messages(StoreLock& lock, std::string_view chain_id) {
  return read_row(lock, kCountChainMessages, {chain_id}, integer_column());
}

Result<std::int64_t> count_chain_messages_through(StoreLock& lock, std::string_view chain_id,
                                                  std::string_view watermark) {
  return read_row(lock, kCountChainMessagesThrough, {chain_id, watermark}, integer_column());
}

namespace {

Result<TextCoverage> walk_text_coverage(StoreLock& lock, std::string_view account,
                                        std::optional<std::int64_t> account_messages) {
  TextCoverage coverage;
  KELM_TRY(const auto without_text, messages_without_text(lock, account));
  if (!account_messages) {
    KELM_TRY(account_messages, read_row(lock, kCountAccountMessages, {account}, integer_column()));
  }
  coverage.with_text = *account_messages - static_cast<std::int64_t>(without_text.size());

  KELM_TRY(auto chains, ChainMarks::open(lock, account));
  KELM_TRY(auto members, lock->prepare(kChainMembers));
  // The walk is in chain order: a chain is counted when the next one starts. Its columns are read
  // in place: a hundred thousand rows of copies cost more than the walk itself.
  bool walking = false;
  std::string current;
  std::optional<ChainMarks::Marks> marks;
  ChainNewest newest;
  auto close_chain = [&] {
    if (marks) count_chain(*marks, newest, coverage);
    newest = ChainNewest{};
  };
  auto keep_newer = [](std::optional<std::string>& newest_at, std::string_view received_at) {
    if (!newest_at) {
      newest_at.emplace(received_at);
    } else if (received_at > *newest_at) {
      newest_at->assign(received_at);
    }
  };
  while (true) {
    KELM_TRY(const bool more, members.step());
    if (!more) break;
    const std::string_view chain = members.text_view(0);
    if (!walking || chain != current) {
      close_chain();
      walking = true;
      current = chain;
      KELM_TRY(marks, chains.next(current));  // none: another account's chain
    }
    if (!marks) continue;
    if (!without_text.empty() && without_text.contains(members.int64(3))) continue;
    const std::string_view noise_class = members.text_view(1);
    const std::string_view received_at = members.text_view(2);
    if (noise_class == "human" || noise_class == "transactional") {
      keep_newer(newest.read, received_at);
    }
    keep_newer(newest.any, received_at);
  }
  close_chain();
  return coverage;
}

}  // namespace

Result<TextCoverage> text_coverage(StoreLock& lock, std::string_view account,
                                   std::optional<std::int64_t> account_messages) {
  // The walk passes over every message, and the reading progress of the open mail view asks for
  // it from every window again and again: a reader keeps its answer until the next commit.
  std::string question = "text coverage\n";
  question.append(account).append("\n");
  if (account_messages) question += std::to_string(*account_messages);
  return store::kept_read<TextCoverage>(
      lock, question, [&] { return walk_text_coverage(lock, account, account_messages); });
}

Result<ChainCoverage> chain_coverage(StoreLock& lock, std::string_view account, Coverage coverage) {
  KELM_TRY(auto both, text_coverage(lock, account));
  return coverage == Coverage::kExtraction ? both.extraction : both.summary;
}

namespace {

constexpr std::string_view kMessageById = R"sql(
  SELECT id, chain_id, thread_id, subject, from_email, from_name, to_emails, received_at, snippet,
         body, server_body_state, intent, urgency, needs_reply
  FROM messages WHERE id = ?1
)sql";

constexpr std::string_view kMessageNoiseClass = "SELECT noise_class FROM messages WHERE id = ?1";

constexpr std::string_view kLoadGeneratedDoc =
    "SELECT kind, id, for_date, data, generated_at, updated_at FROM generated_docs WHERE kind = ?1 "
    "AND id = ?2";

}  // namespace

Result<std::optional<IndexedMessage>> message_by_id(StoreLock& lock, std::string_view id) {
  // Answers read a message for each thread or source they list: the statement is kept.
  KELM_TRY(auto statement, lock->prepare_cached(kMessageById));
  return read_optional_row(statement, {id}, message_from_row);
}

Result<std::optional<std::string>> message_noise_class(StoreLock& lock, std::string_view id) {
  return flatten(read_optional_row(lock, kMessageNoiseClass, {id}, optional_text_column()));
}

Result<std::optional<GeneratedDocRow>> load_generated_doc(StoreLock& lock, std::string_view kind,
                                                          std::string_view id) {
  return read_optional_row(lock, kLoadGeneratedDoc, {kind, id},
                           [](const Row& row) -> Result<GeneratedDocRow> {
                             GeneratedDocRow doc;
                             KELM_TRY(doc.kind, row.text(0));
                             KELM_TRY(doc.id, row.text(1));
                             KELM_TRY(doc.for_date, row.optional_text(2));
                             KELM_TRY(doc.data, row.text(3));
                             KELM_TRY(doc.generated_at, row.text(4));
                             KELM_TRY(doc.updated_at, row.text(5));
                             return doc;
                           });
}

namespace {

// Counting every row reads only the pages of the smallest index, where a condition on the
// account would step through each of its entries. A mailbox's count is then the total less the
// rows below and above its account, which are none or few: an account is never NULL, so each row
// is below, at or above it. One statement reads the three counts from one snapshot of the file.
#define KELM_COUNT_MESSAGES(total)                           \
  "SELECT (" total                                           \
  ") - CASE WHEN ?1 IS NULL THEN 0 "                         \
  "ELSE (SELECT COUNT(*) FROM messages WHERE account < ?1) " \
  "+ (SELECT COUNT(*) FROM messages WHERE account > ?1) END"
constexpr std::string_view kCountMessages = KELM_COUNT_MESSAGES("SELECT COUNT(*) FROM messages");
// The same with the total the store keeps, which needs no pass over an index.
constexpr std::string_view kCountMessagesKept =
    KELM_COUNT_MESSAGES("SELECT messages FROM index_totals WHERE id = 1");
#undef KELM_COUNT_MESSAGES

// Two counts, each answered from an index alone (the account index, and the copy that holds just
// the messages without analysis): in a row the analysis sits behind the body.
constexpr std::string_view kAnalysisBacklog = R"sql(
  SELECT (SELECT COUNT(*) FROM messages WHERE (?1 IS NULL OR account = ?1)),
         (SELECT COUNT(*) FROM messages
          WHERE (?1 IS NULL OR account = ?1)
            AND intent IS NULL AND urgency IS NULL AND needs_reply IS NULL),
         (SELECT COUNT(*) FROM messages
          WHERE (?1 IS NULL OR account = ?1) AND body IS NULL AND detail_fetched_at IS NULL)
)sql";

constexpr std::string_view kAccountSpamCounts =
    "SELECT COUNT(*), COALESCE(SUM(is_read = 0), 0) FROM spam_messages WHERE account = ?1";

constexpr std::string_view kAllSpamCounts =
    "SELECT COUNT(*), COALESCE(SUM(is_read = 0), 0) FROM spam_messages";

constexpr std::string_view kCountAttachmentMessages =
    "SELECT COUNT(*) FROM messages WHERE has_attachments = 1 AND (?1 IS NULL OR account = ?1)";

// The ids that begin with the prefix ?2 are one range of the unread index, up to ?5 (the prefix
// with its last byte, ":", raised by one); a blob id, which never equals a text prefix, lies past
// every text. The UID of each is read as SQLite's CAST reads it. Where the text after the prefix
// begins with a byte from "0" on (?4 is the prefix and "0"), CAST reads no white space and no sign
// before it, so the UID is never below 0: with a threshold of 0 (a folder swept through) those ids
// are counted from the index alone, and only the few others are read.
constexpr std::string_view kCountUnreadInFolder = R"sql(
  SELECT (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE is_read = 0 AND account = ?1 AND id >= ?4 AND id < ?5
            AND (?3 = 0 OR CAST(substr(id, length(?2) + 1) AS INTEGER) >= ?3))
       + (SELECT COUNT(*) FROM messages INDEXED BY messages_unread
          WHERE is_read = 0 AND account = ?1 AND id >= ?2 AND id < ?4
            AND CAST(substr(id, length(?2) + 1) AS INTEGER) >= ?3)
)sql";

// Each figure is a range of the (account, detail_fetched_at) index or a count by account, so no
// expression runs per message: the messages not fetched yet sort first (NULL), the last hour's
// last, and the newest fetch is one seek. Counting the fetched ones would walk most of the mail.
// The account's fetch counts in two parts: those that count every message, which a reader keeps
// between commits, and those of the last hour, whose start moves with every ask and which count
// only the range of the index that the hour holds.
constexpr std::string_view kAccountFetchTotals = R"sql(
  SELECT (SELECT COUNT(*) FROM messages WHERE account = ?1),
         (SELECT COUNT(*) FROM messages WHERE account = ?1 AND detail_fetched_at IS NULL),
         (SELECT MAX(detail_fetched_at) FROM messages WHERE account = ?1)
)sql";
constexpr std::string_view kAccountFetchesSince = R"sql(
  SELECT (SELECT COUNT(*) FROM messages WHERE account = ?1 AND detail_fetched_at >= ?2),
         (SELECT MIN(detail_fetched_at) FROM messages WHERE account = ?1 AND detail_fetched_at >= ?2)
)sql";

// Ranges of the chains' progress indexes, as the fetch counts: the last hour's extractions and
// summaries sort last, the newest of each is one seek, and the chains with a summary have an index
// of their own. Reading the chain rows instead passes over every summary.
constexpr std::string_view kAccountChainTotals = R"sql(
  SELECT (SELECT COUNT(*) FROM chains WHERE account = ?1 AND extracted_at >= ?2),
         (SELECT MAX(extracted_at) FROM chains WHERE account = ?1),
         (SELECT COUNT(*) FROM chains WHERE account = ?1 AND summary_updated_at >= ?2),
         (SELECT MAX(summary_updated_at) FROM chains WHERE account = ?1),
         (SELECT COUNT(*) FROM chains WHERE account = ?1 AND summary IS NOT NULL),
         (SELECT MIN(extracted_at) FROM chains WHERE account = ?1 AND extracted_at >= ?2),
         (SELECT MIN(summary_updated_at) FROM chains WHERE account = ?1 AND summary_updated_at >= ?2)
)sql";

constexpr std::string_view kIndexCountStatements[] = {
    "SELECT COUNT(*) FROM messages",
    "SELECT COUNT(*) FROM messages WHERE body IS NOT NULL",
    "SELECT COUNT(*) FROM messages WHERE body IS NOT NULL AND server_body_state = 'purged'",
    "SELECT COUNT(*) FROM chains",
    "SELECT COUNT(*) FROM chains WHERE summary IS NOT NULL",
    "SELECT COUNT(*) FROM chains WHERE extracted_through_at IS NOT NULL",
};

// The same six counts as the store keeps them up to date; a file opened read-only may predate
// them, and then they are counted.
constexpr std::string_view kIndexTotals = R"sql(
  SELECT messages, with_body, purged_with_body, chains, summarised_chains, extracted_chains
  FROM index_totals WHERE id = 1
)sql";

constexpr std::string_view kOldestMessageAt = "SELECT MIN(received_at) FROM messages";
constexpr std::string_view kNewestMessageAt = "SELECT MAX(received_at) FROM messages";
constexpr std::string_view kDatabaseSizeBytes =
    "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()";

}  // namespace

Result<std::int64_t> count_messages(StoreLock& lock, const std::optional<std::string>& account) {
  KELM_TRY(const bool kept, store::holds_tables(lock.connection(), store::kIndexTotalsTables));
  return read_row(lock, kept ? kCountMessagesKept : kCountMessages, {account}, integer_column());
}

Result<AnalysisBacklog> analysis_backlog(StoreLock& lock,
                                         const std::optional<std::string>& account) {
  return read_row(lock, kAnalysisBacklog, {account}, [](const Row& row) -> Result<AnalysisBacklog> {
    KELM_TRY(auto messages, row.integer(0));
    KELM_TRY(auto unanalysed, row.integer(1));
    KELM_TRY(auto without_text, row.integer(2));
    return AnalysisBacklog{messages, unanalysed, without_text};
  });
}

Result<SpamCounts> spam_counts(StoreLock& lock, const std::optional<std::string>& account) {
  const auto reader = [](const Row& row) -> Result<SpamCounts> {
    KELM_TRY(auto total, row.integer(0));
    KELM_TRY(auto unread, row.integer(1));
    return SpamCounts{total, unread};
  };
  if (account) return read_row(lock, kAccountSpamCounts, {*account}, reader);
  return read_row(lock, kAllSpamCounts, {}, reader);
}

Result<std::int64_t> count_attachment_messages(StoreLock& lock,
                                               const std::optional<std::string>& account) {
  return read_row(lock, kCountAttachmentMessages, {account}, integer_column());
}

Result<std::int64_t> count_unread_in_folder(StoreLock& lock, std::string_view account,
                                            std::string_view folder_prefix, std::uint32_t min_uid) {
  // SQLite's length() and substr() stop at a NUL, so a prefix that holds one matches no id.
  if (folder_prefix.find('\0') != std::string_view::npos) return 0;
  std::string digits(folder_prefix);
  digits += '0';
  std::string past(folder_prefix);
  past.back() = ';';  // the prefix ends with ":"
  return read_row(lock, kCountUnreadInFolder, {account, folder_prefix, min_uid, digits, past},
                  integer_column());
}

Result<DetailCounts> account_detail_counts(StoreLock& lock, std::string_view account,
                                           std::string_view recent_since) {
  auto totals = [&] {
    return read_row(lock, kAccountFetchTotals, {account},
                    [](const Row& row) -> Result<DetailCounts> {
                      DetailCounts counts;
                      KELM_TRY(counts.downloaded, row.integer(0));
                      KELM_TRY(const std::int64_t not_fetched, row.integer(1));
                      counts.with_detail = counts.downloaded - not_fetched;
                      KELM_TRY(counts.newest_fetch, row.optional_text(2));
                      return counts;
                    });
  };
  KELM_TRY(DetailCounts counts,
           store::kept_read<DetailCounts>(lock, "fetch totals\n" + std::string(account), totals));
  return read_row(lock, kAccountFetchesSince, {account, recent_since},
                  [&](const Row& row) -> Result<DetailCounts> {
                    KELM_TRY(counts.fetched_in_window, row.integer(0));
                    KELM_TRY(counts.oldest_fetch_in_window, row.optional_text(1));
                    return counts;
                  });
}

Result<ChainTotals> account_chain_totals(StoreLock& lock, std::string_view account,
                                         std::string_view recent_since) {
  return read_row(lock, kAccountChainTotals, {account, recent_since},
                  [](const Row& row) -> Result<ChainTotals> {
                    ChainTotals totals;
                    KELM_TRY(totals.extracted_in_window, row.integer(0));
                    KELM_TRY(totals.newest_extraction, row.optional_text(1));
                    KELM_TRY(totals.summarised_in_window, row.integer(2));
                    KELM_TRY(totals.newest_summary, row.optional_text(3));
                    KELM_TRY(totals.with_summary, row.integer(4));
                    KELM_TRY(totals.oldest_extraction_in_window, row.optional_text(5));
                    KELM_TRY(totals.oldest_summary_in_window, row.optional_text(6));
                    return totals;
                  });
}

Result<IndexCounts> index_counts(StoreLock& lock) {
  KELM_TRY(const bool kept, store::holds_tables(lock.connection(), store::kIndexTotalsTables));
  if (kept) {
    return read_row(lock, kIndexTotals, {}, [](const Row& row) -> Result<IndexCounts> {
      IndexCounts counts;
      KELM_TRY(counts.messages, row.integer(0));
      KELM_TRY(counts.with_body, row.integer(1));
      KELM_TRY(counts.purged_with_body, row.integer(2));
      KELM_TRY(counts.chains, row.integer(3));
      KELM_TRY(counts.summarised_chains, row.integer(4));
      KELM_TRY(counts.extracted_chains, row.integer(5));
      return counts;
    });
  }
  std::int64_t values[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    KELM_TRY(values[i], read_row(lock, kIndexCountStatements[i], {}, integer_column()));
  }
  return IndexCounts{values[0], values[1], values[2], values[3], values[4], values[5]};
}

Result<std::optional<std::string>> oldest_message_at(StoreLock& lock) {
  return read_row(lock, kOldestMessageAt, {}, optional_text_column());
}

Result<std::optional<std::string>> newest_message_at(StoreLock& lock) {
  return read_row(lock, kNewestMessageAt, {}, optional_text_column());
}

Result<std::int64_t> database_size_bytes(StoreLock& lock) {
  return read_row(lock, kDatabaseSizeBytes, {}, integer_column());
}

}  // namespace kelm::index
