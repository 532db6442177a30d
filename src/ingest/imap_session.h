#pragma once
// The program's only road to an IMAP server: a signed-in session over implicit TLS, every exchange
// under a 60-second deadline, and the small fixed set of read-only commands the mail pass and the
// connection check send. Every failure is one sentence naming the folder, message or server,
// then ": " and the cause. Asio and OpenSSL stay inside the implementation.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ingest/imap_client.h"
#include "ingest/imap_response.h"
#include "ingest/imap_state.h"

namespace kelm::ingest {

inline constexpr std::chrono::seconds kImapStepDeadline{60};

// One signed-in connection carrying one command at a time. Dropping it closes the connection
// (no LOGOUT).
class ImapSession;
using ImapSessionPtr = std::unique_ptr<ImapSession, void (*)(ImapSession*)>;

struct FolderStatus {
  std::optional<std::uint32_t> uidvalidity;
  std::optional<std::uint32_t> uidnext;
  std::optional<std::uint32_t> exists;
  std::vector<std::string> flags;
};

struct FolderChoice {
  std::optional<std::string> sent;
  std::string spam;
};

struct ListedFolder {
  std::string name;
  bool sent = false;  // carries \Sent
};

// "Gmail" for the Gmail host, else the host as saved; "app password" / "password".
std::string imap_server_label(std::string_view host);
std::string_view imap_password_noun(std::string_view host);

// Runs one step under a deadline; on expiry the step is abandoned and the answer is
// "the mail server did not answer (" + label + ") within 60s".
template <class T>
boost::asio::awaitable<Result<T>> imap_step(std::string label,
                                            boost::asio::awaitable<Result<T>> step);
// The step's deadline for tests (default kImapStepDeadline); the sentence always says 60.
void set_imap_step_deadline_for_tests(std::chrono::milliseconds deadline);

// Connect, TLS, greeting, LOGIN. Call inside imap_step.
boost::asio::awaitable<Result<ImapSessionPtr>> imap_open_session(const ImapServer& server,
                                                                 std::string login,
                                                                 std::string password,
                                                                 std::string label);

// The cached session of a source, signing in ("sign in to " + label) when there is none.
struct ImapLogin {
  ImapServer server;
  std::string address;   // login name when the server has no user name
  std::string password;
};
boost::asio::awaitable<Result<ImapSession*>> imap_session(ImapSessionPtr& cached,
                                                          const ImapLogin& login);

boost::asio::awaitable<Result<FolderStatus>> imap_examine(ImapSession& session,
                                                          std::string folder);

// The folder the session's last EXAMINE opened, while nothing but body fetches followed it and
// none of them failed; nothing otherwise. A body of that folder is fetched without opening it
// again, its UIDVALIDITY compared with this one: on a large folder every EXAMINE costs the server
// a fresh look at the whole folder.
struct OpenFolder {
  std::string name;
  std::optional<std::uint32_t> uidvalidity;
};
const OpenFolder* imap_open_folder(const ImapSession& session);
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_new(
    ImapSession& session, std::string folder, std::uint32_t start_uid);
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_older(
    ImapSession& session, std::string folder, std::uint32_t ceiling_uid);
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_all_inbox(
    ImapSession& session);
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_gmail_tab(
    ImapSession& session, std::string tab);
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_all(ImapSession& session,
                                                                           std::string folder);
// The cause alone on failure.
boost::asio::awaitable<Result<std::set<std::string>>> imap_capabilities(ImapSession& session);
bool has_capability(const std::set<std::string>& capabilities, std::string_view name);
boost::asio::awaitable<Result<FolderChoice>> imap_list_folders(ImapSession& session);
std::optional<std::string> pick_sent_folder(const std::vector<ListedFolder>& folders);

// UID FETCH <uid> (BODY.PEEK[]); the replies are then read one by one with imap_next_fetch, and
// nothing else is sent until the caller has read to the end or drops the session. It leaves the
// open folder as it was; a failure of either forgets it.
boost::asio::awaitable<Result<void>> imap_fetch_body(ImapSession& session, std::uint32_t uid,
                                                     std::string message_id);
// The next FETCH reply for the fetched UID, or nothing at the fetch's tagged end.
boost::asio::awaitable<Result<std::optional<FetchReply>>> imap_next_fetch(
    ImapSession& session, std::string message_id);
// When the last imap_next_fetch failed because the reply is larger than this reader takes in
// (the bounds of imap_client.h: a literal announced past them, say), the reader's words for it;
// none after any other answer. The rest of that reply is still on its way, so the session is out
// of step with the server and only good for dropping.
std::optional<std::string> imap_refused_reply(const ImapSession& session);

// A raw UID FETCH for the readers of the flag sweep, the list walk and the envelope fetch:
// sends "UID FETCH " + arguments (a UID set first), hands every untagged FETCH reply for a UID of
// that set to on_reply and ends at the command's tagged completion, answering its status. The
// error sentences are the caller's: the errors answered here are the bare causes with the kind
// of failure.
enum class RawFetchFault : std::uint8_t { kCannotSend, kLost, kClosed };
struct RawFetchError {
  RawFetchFault fault;
  std::string cause;
};
boost::asio::awaitable<std::expected<ImapStatus, RawFetchError>> imap_uid_fetch(
    ImapSession& session, std::string arguments,
    const std::function<void(const FetchReply&)>& on_reply);

// NOOP: whether a session kept from an earlier pass is still signed in. Fails with "the kept
// session no longer answers: " and the cause (a server restarted or closed it meanwhile).
boost::asio::awaitable<Result<void>> imap_noop(ImapSession& session);
// Whether the connection can still carry commands (not lost, abandoned or out of step).
bool imap_session_usable(const ImapSession& session);
// Lets go of the room its reads took, while it waits for a later pass.
void imap_release_buffers(ImapSession& session);

// LOGOUT, reading until its completion (the connection check only).
boost::asio::awaitable<Result<void>> imap_logout(ImapSession& session);

}  // namespace kelm::ingest

#include "ingest/imap_step.inl"
