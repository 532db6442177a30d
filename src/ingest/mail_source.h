#pragma once
// What a directly connected mailbox offers the ingest driver: four operations, always called one
// after another in this order, that read from the mail server and never write to the store. The
// IMAP source implements all four; a source without a flag sweep or list walk keeps the defaults,
// which answer nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "index/flags.h"
#include "index/messages.h"

namespace kelm::ingest {

// The store's records under the names the sources use for them.
using MailRecord = index::NewMessage;
using SpamRecord = index::SpamMessage;
using ListMark = index::BulkMark;  // level: 0 none, 1 bulk mail, 2 list mail
using FlagUpdate = index::FlagUpdate;
using GmailTabs = index::GmailTabs;

// Why the server's message was set aside rather than stored: larger than the reader takes in, or
// not readable as mail. Stored as the message's body state ("too_large", "unreadable"); the
// message is not asked for again.
enum class SetAside : std::uint8_t { kTooLarge, kUnreadable };
std::string_view to_string(SetAside why);

// A message still on the server.
struct FetchedBody {
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::optional<std::string> text;
  std::optional<std::string> html;
  // Some part of the message is marked as an attachment (Content-Disposition: attachment).
  bool has_attachments = false;
  // Set when the server has the message but this reader does not take it in: the message is
  // recorded as set aside, with why, instead of holding up the rest of the queue.
  std::optional<SetAside> set_aside = std::nullopt;
};

// The answer of fetch_new: one page of new mail and the cursor to save once it is stored.
struct NewMail {
  std::vector<MailRecord> messages;
  std::vector<std::pair<std::string, FetchedBody>> bodies;  // (message id, body)
  std::string cursor_json;
  std::vector<std::string> resets;  // id prefixes of folder generations that ended
  std::vector<std::string> recovered;
  std::vector<ListMark> list_marks;
  std::optional<GmailTabs> gmail_tabs;
  std::optional<std::vector<SpamRecord>> spam;
  // What the mailbox holds that could not become a message, so that the count can say so.
  std::vector<index::LeftOutMessage> left_out;
  // The listing stopped at its cap per call with mail still unlisted, which later calls read.
  bool listing_cut = false;
  // How many messages the server says the folders read hold, when it said so for each of them:
  // the mailbox's size while its listing is still under way.
  std::optional<std::uint64_t> server_total;
};

// What a flag sweep or list walk read, with the progress text to save for the next pass.
template <class Entry>
struct SweepAnswer {
  std::vector<Entry> entries;
  std::string state;
};
using FlagSweep = SweepAnswer<FlagUpdate>;
using ListWalk = SweepAnswer<ListMark>;

class MailSource {
 public:
  virtual ~MailSource() = default;

  // New messages since the stored cursor (none for a mailbox never read).
  virtual boost::asio::awaitable<Result<NewMail>> fetch_new(std::optional<std::string> cursor) = 0;
  // The order in which a pass fetches its body queue, which comes newest first. A source whose
  // fetch costs more when it follows one from another place on the server may group the queue;
  // whatever it answers holds the same ids, each once. The default keeps the queue as it is.
  virtual std::vector<std::string> arrange_body_queue(std::vector<std::string> queue) const;
  // The full body of one message; nothing when the server no longer has it.
  virtual boost::asio::awaitable<Result<std::optional<FetchedBody>>> fetch_bodies(
      std::string id) = 0;
  // Read and starred flags of stored mail; nothing when the source has no sweep.
  virtual boost::asio::awaitable<Result<std::optional<FlagSweep>>> sweep_flags(
      std::string cursor, std::optional<std::string> state);
  // Mailing-list levels of stored mail; nothing when the source has no walk.
  virtual boost::asio::awaitable<Result<std::optional<ListWalk>>> walk_lists(
      std::string cursor, std::optional<std::string> state);
  // The secret to keep in the mailbox's keyring entry once the pass is over, when the source
  // holds one that may have changed during it (a renewed token set); none otherwise.
  virtual std::optional<std::string> secret_after_pass() const;
};

}  // namespace kelm::ingest
