#pragma once
// Signed-in IMAP sessions kept from one pass of a mailbox to the next, in the running program. A
// first read of a large mailbox takes hundreds of passes, and every sign-in costs the server a
// fresh look at the whole folder (its UID list and its files), so the session of a pass that
// ended well is given back here and the mailbox's next pass takes it up again. A kept session is
// closed once it has been idle for the idle time, when the keeping ends (the program's shutdown)
// and when it is asked for with another login (the mailbox's password or server changed); a
// session that failed is never given back. While no keeping is in place (a one-shot --call, a
// test of one pass) nothing is kept, and every pass closes what it opened. A kept session is
// closed without LOGOUT, as a pass's session always was.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "ingest/imap_session.h"

namespace kelm::ingest {

// How long a kept session may go unused before it is closed, unless its keeper says otherwise.
inline constexpr std::chrono::minutes kKeptSessionIdle{5};

// Sessions are kept while one of these lives (one at a time in a process). Its idle timers run on
// the executor, whose execution context must outlive it; a timer that fires closes the session.
class ImapSessionKeeping {
 public:
  explicit ImapSessionKeeping(boost::asio::any_io_executor executor,
                              std::chrono::milliseconds idle = kKeptSessionIdle);
  // Closes every session it keeps; a session given back after it is closed at once.
  ~ImapSessionKeeping();
  ImapSessionKeeping(const ImapSessionKeeping&) = delete;
  ImapSessionKeeping& operator=(const ImapSessionKeeping&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The session kept for the mailbox `account` when it was signed in with this login, taken out of
// the keeping; none when there is none (one of another login is closed). The caller checks that
// the server still holds it before using it (imap_noop).
ImapSessionPtr take_kept_imap_session(std::string_view account, const ImapLogin& login);

// Gives back the session of a pass that ended well, for the mailbox's next pass, in place of any
// kept before. Closed at once when nothing keeps sessions or the session can no longer be used.
void keep_imap_session(std::string account, const ImapLogin& login, ImapSessionPtr session);

}  // namespace kelm::ingest
