/*
 * Keeps, for each account, a JSON object in the settings that maps the id of a message left out of
 * the index to the word for its reason, beside the message total the server gave. The record
 * functions write the two settings. The readers subtract the left-out messages from the server's
 * total, or count them by reason next to the analysis backlog.
 */
#include "index/messages.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "core/json_reader.h"
#include "index/accounts.h"
#include "index/mail_queries.h"
#include "store/settings.h"

namespace kelm::index {

namespace {

// The query below repeats this prefix and its length of 14 bytes, so they must change together.
constexpr std::string_view kLeftOutPrefix = "mail.left_out.";
constexpr std::string_view kServerTotalPrefix = "mail.total.";
// These words are stored: with another spelling, entries already written would count under neither
// reason.
constexpr std::string_view kNoSenderWord = "sender";
constexpr std::string_view kNoDateWord = "date";
// More than a mailbox can plausibly hold of such mail; past it new ones are no longer recorded.
constexpr std::size_t kLeftOutKept = 10000;

constexpr std::string_view kAllLeftOut = R"sql(
  SELECT value FROM sync_state WHERE substr(key, 1, 14) = 'mail.left_out.'
)sql";

// A stored record that no longer reads counts as empty: it is rewritten whole by the next read.
nlohmann::json left_out_record(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  auto read = read_json_document(*text);
  // Text such as "[]" parses too, but adding an entry by message id would throw on an array.
  if (!read || !read->is_object()) return nlohmann::json::object();
  return std::move(*read);
}

// Adds to the counters without clearing them, so a caller can sum several records.
void add_left_out(const nlohmann::json& record, std::int64_t& no_sender, std::int64_t& no_date) {
  for (const auto& [id, why] : record.items()) {
    if (why == kNoSenderWord) ++no_sender;
    if (why == kNoDateWord) ++no_date;
  }
}

}  // namespace

std::string left_out_key(std::string_view account) {
  return std::string(kLeftOutPrefix) + std::string(account);
}

Result<void> record_left_out(store::Store& store, std::string_view account,
                             std::span<const std::string> resets,
                             std::span<const LeftOutMessage> messages) {
  if (resets.empty() && messages.empty()) return ok();
  KELM_TRY_VOID(store::update_setting(
      store, left_out_key(account),
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        nlohmann::json record = left_out_record(current);
        // Resets go first, so an id that is both under a reset prefix and among the messages stays
        // recorded.
        for (const auto& prefix : resets) {
          for (auto it = record.begin(); it != record.end();) {
            it = it.key().starts_with(prefix) ? record.erase(it) : std::next(it);
          }
        }
        for (const auto& message : messages) {
          // A full record still takes a new reason for an id it holds, so the loop goes on.
          if (record.size() >= kLeftOutKept && !record.contains(message.id)) continue;
          record[message.id] = message.why == LeftOutWhy::kNoSender ? kNoSenderWord : kNoDateWord;
        }
        // A record emptied by resets is written as "{}"; only an account without one gets none.
        if (record.empty() && !current) return std::optional<std::string>();
        return std::optional<std::string>(record.dump());
      }));
  return ok();
}

Result<void> record_server_total(store::Store& store, std::string_view account,
                                 std::optional<std::uint64_t> total) {
  const std::string key = std::string(kServerTotalPrefix) + std::string(account);
  // Deleting the old total makes server_message_total answer none instead of an outdated number.
  if (!total) return store::delete_setting(store, key);
  return store::save_setting(store, key, std::to_string(*total));
}

Result<std::optional<std::int64_t>> server_message_total(store::StoreLock& lock,
                                                         std::string_view account) {
  KELM_TRY(auto text,
           store::query_setting(lock, std::string(kServerTotalPrefix) + std::string(account)));
  if (!text) return std::optional<std::int64_t>();
  std::int64_t total = 0;
  // Parsing stops at the first non-digit, so "120x" yields 120 and only the end check rejects it.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), total);
  // A value that does not read is as if the server had not said.
  if (error != std::errc() || end != text->data() + text->size() || total < 0) {
    return std::optional<std::int64_t>();
  }
  KELM_TRY(auto left_out, store::query_setting(lock, left_out_key(account)));
  std::int64_t no_sender = 0;
  std::int64_t no_date = 0;
  add_left_out(left_out_record(left_out), no_sender, no_date);
  // A total of 1200 with 3 and 2 left out gives 1195; a total of 4 with those 5 gives 0, not -1.
  return std::optional<std::int64_t>(std::max<std::int64_t>(0, total - no_sender - no_date));
}

Result<MailboxSize> analysis_backlog(store::Store& store,
                                     const std::optional<std::string>& asked) {
  KELM_TRY(auto account, chosen_mail_account(store, asked));
  KELM_TRY(auto lock, store::lock_store(store));
  KELM_TRY(auto backlog, analysis_backlog(lock, account));
  MailboxSize size{backlog.messages, backlog.unanalysed, backlog.without_text};
  if (account) {
    KELM_TRY(auto stored, store::query_setting(lock, left_out_key(*account)));
    add_left_out(left_out_record(stored), size.left_out_no_sender, size.left_out_no_date);
    return size;
  }
  // Without an account, every account's record is added into the same two counters.
  KELM_TRY(auto statement, lock->prepare(kAllLeftOut));
  while (true) {
    KELM_TRY(bool row, statement.step());
    if (!row) break;
    add_left_out(left_out_record(statement.text(0)), size.left_out_no_sender,
                 size.left_out_no_date);
  }
  return size;
}

}  // namespace kelm::index
