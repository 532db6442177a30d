#pragma once
// What the IMAP source reads over its one session: new mail of INBOX and the Sent folder since the
// saved cursor (with Gmail's tabs and Spam list), one message body, a slice of the flag sweep and of
// the list-header walk, and the three raw UID FETCH readers behind them. Nothing here writes to
// the store or changes anything on the server; every server exchange is one deadline step.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ingest/imap_envelope.h"
#include "ingest/imap_session.h"
#include "ingest/imap_state.h"
#include "ingest/mail_source.h"

namespace kelm::ingest {

inline constexpr std::size_t kNewMailLimit = 1000;  // per folder per call, new and older together
inline constexpr std::size_t kSpamLimit = 300;
inline constexpr std::string_view kGmailTabs[] = {"updates", "forums", "promotions", "social"};

// One IMAP mailbox as its operations use it. The session is taken up from the mailbox's last pass
// (imap_kept.h) or signed in by the first operation that needs the server, and shared by the
// later ones; the caller drops it after a failed operation.
struct ImapSource {
  std::string account;  // the mail_accounts id: the account part of every message id
  std::string address;  // the login name when the server names no user
  std::string app_password;
  ImapServer server;
  ImapSessionPtr session{nullptr, [](ImapSession*) {}};
};

// The n largest UIDs, ascending; when some were left out, `cut` and the largest of those.
struct NewestUids {
  std::vector<std::uint32_t> kept;
  bool cut = false;
  std::uint32_t left_behind = 0;  // meaningful only when cut
};
NewestUids newest_uids(std::vector<std::uint32_t> uids, std::size_t n);

// Writes the folder's entry; answers true when it replaced one of another UIDVALIDITY (a folder
// generation ended). Under the same UIDVALIDITY last_uid never moves down.
bool record_folder_cursor(ImapCursor& cursor, const std::string& folder, std::uint32_t uidvalidity,
                          std::uint32_t last_uid, std::optional<std::uint32_t> backfill_ceiling);

// One page of new mail. Fails with "could not read the stored IMAP cursor: …", "could not encode
// the IMAP cursor: …" or the sentence of the step that failed; Gmail tabs and Spam that cannot be
// read are one line on standard error and leave their fields none.
boost::asio::awaitable<Result<NewMail>> imap_sync_folders(ImapSource& source,
                                                          std::optional<std::string> cursor_json);

// The body of one stored message; nothing when the message is gone from the server.
boost::asio::awaitable<Result<std::optional<FetchedBody>>> imap_fetch_bodies(ImapSource& source,
                                                                             std::string id);

// The end of the source's pass: the session it still holds (none after a failure) is kept for the
// mailbox's next pass while sessions are kept (imap_kept.h), and closed otherwise.
void give_back_session(ImapSource& source);

// At most 20,000 UIDs of stored mail per call, newest first; no connection when nothing is due.
boost::asio::awaitable<Result<FlagSweep>> imap_sweep_flags(ImapSource& source, std::string cursor,
                                                           std::optional<std::string> state);
boost::asio::awaitable<Result<ListWalk>> imap_walk_lists(ImapSource& source, std::string cursor,
                                                         std::optional<std::string> state);

// The readers, each run by its caller as one step. Replies for UIDs outside low..high are dropped.
struct UidFlags {
  std::uint32_t uid = 0;
  bool seen = false;
  bool flagged = false;
};
struct UidListLevel {
  std::uint32_t uid = 0;
  std::uint8_t level = 0;  // 0 none, 1 bulk mail, 2 list mail
};
boost::asio::awaitable<Result<std::vector<UidFlags>>> imap_fetch_flags(ImapSession& session,
                                                                       std::uint32_t low,
                                                                       std::uint32_t high);
boost::asio::awaitable<Result<std::vector<UidListLevel>>> imap_fetch_list_headers(
    ImapSession& session, std::uint32_t low, std::uint32_t high);
// `uid_set` as the caller wrote it (UIDs joined by commas); `is_gmail` adds X-GM-THRID.
boost::asio::awaitable<Result<std::vector<ImapEnvelope>>> imap_fetch_envelopes(
    ImapSession& session, std::string uid_set, bool is_gmail);

}  // namespace kelm::ingest
