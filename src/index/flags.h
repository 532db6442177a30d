#pragma once
// Writes that change many message rows at once: the spam list of a mailbox, mailing-list marks,
// read and starred flags from a flag sweep, Gmail tabs, the deletion of one IMAP folder
// generation; and the count of a chain's test messages. Each takes the store lock itself and
// answers the lock's or SQLite's error text unchanged; batch writes are one transaction each.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/store.h"

namespace kelm::index {

// One entry of a mailbox's spam folder.
struct SpamMessage {
  std::string id;
  std::string account;
  std::optional<std::string> thread_id;
  std::optional<std::string> subject;
  std::string from_email;
  std::optional<std::string> from_name;
  std::string received_at;
  std::optional<std::string> snippet;
  bool is_read = false;
  bool has_attachments = false;
};
// Replaces the account's spam list wholesale (entries of other accounts are skipped); answers the
// rows the account holds afterwards.
Result<std::int64_t> replace_spam(store::Store& store, std::string_view account,
                                  const std::vector<SpamMessage>& entries);

// 0 no list marker, 1 bulk sender, 2 mailing list.
struct BulkMark {
  std::string id;
  std::int64_t level = 0;
};
// Answers the rows whose mark changed; an empty list answers 0 without taking the lock.
Result<std::int64_t> mark_bulk(store::Store& store, std::string_view account,
                               const std::vector<BulkMark>& marks);

struct FlagUpdate {
  std::string id;
  bool is_read = false;
  bool is_starred = false;
};
// All of a sweep's flags or none; answers the rows that changed.
Result<std::int64_t> apply_flags(store::Store& store, std::string_view account,
                                 const std::vector<FlagUpdate>& updates);

// The tabs of one Gmail INBOX generation.
struct GmailTabs {
  std::string id_prefix;  // "imap:" account ":INBOX:" uidvalidity ":"
  std::vector<std::uint32_t> inbox_uids;
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> tabs;
};
// Answers the rows whose tab changed; writes in chunks of at most 2,000, releasing the lock
// between chunks.
Result<std::int64_t> apply_gmail_tabs(store::Store& store, std::string_view account,
                                      const GmailTabs& tabs);

// Deletes the account's messages whose id begins with the prefix; answers their number.
Result<std::int64_t> delete_messages_with_prefix(store::Store& store, std::string_view account,
                                                 std::string_view prefix);

// Per chain id: (messages whose subject marks a test, all messages).
Result<std::map<std::string, std::pair<std::int64_t, std::int64_t>>> chain_simulation_check(
    store::Store& store, const std::vector<std::string>& chain_ids);

}  // namespace kelm::index
