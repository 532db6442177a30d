/*
 * Signs in to an IMAP server over TLS and runs the commands a mailbox needs: opening folders,
 * searching for UIDs, listing folders and fetching messages. imap_open_session builds the session;
 * the other operations borrow it and return a result or the reason for the failure. Most go
 * through run_command, which feeds untagged replies to a collector and words failures. The session
 * remembers the open folder and the tag of a body fetch. imap_fetch_body only sends, and
 * imap_next_fetch then reads replies until it yields nothing; starting another command in between
 * forgets the tag and so ends that reading.
 */
#include "ingest/imap_session.h"

#include <fmt/core.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "core/text.h"
#include "index/records.h"
#include "ingest/imap_client.h"
#include "ingest/imap_envelope.h"

namespace kelm::ingest {

namespace asio = boost::asio;

namespace {

// Process-wide: the deadline of one IMAP step is a constant of the program that tests of a server
// that stalls shorten; every session of every pass reads it.
std::atomic<std::chrono::milliseconds::rep> g_step_deadline_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kImapStepDeadline).count()};

// Runs the work beside a timer and tells whether the work ended first. Once one of them completes
// the other is cancelled, and the group reports only after both have ended, so the work is no
// longer running when this returns.
asio::awaitable<bool> race_on_strand(asio::awaitable<void> work) {
  auto executor = co_await asio::this_coro::executor;
  // The deadline is read once per step, so a change made while a step runs counts from the next
  // one.
  asio::steady_timer timer(
      executor, std::chrono::milliseconds(g_step_deadline_ms.load(std::memory_order_relaxed)));
  auto [order, work_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
  (void)timer_error;
  (void)work_error;  // the template sees the missing answer
  // order lists the operations as they completed: 0 is the work, 1 the timer. A step that overran
  // gives {1, 0} and so false. Work that threw still gives true if it ended before the timer.
  co_return order[0] == 0;
}

}  // namespace

// One signed-in connection and the tag and UID of the body fetch whose replies are being read.
class ImapSession {
 public:
  explicit ImapSession(std::unique_ptr<ImapClient> client) : client(std::move(client)) {}
  std::unique_ptr<ImapClient> client;
  // Empty while no body fetch is being read; fetch_uid has a meaning only when this is set.
  std::string fetch_tag;
  std::uint32_t fetch_uid = 0;
  // Set by a successful imap_examine and dropped by the next command other than a body fetch, or
  // by a body fetch that fails. Empty therefore means "not known", not that the server has no
  // folder selected: a search clears it too.
  std::optional<OpenFolder> open_folder;
  // The cause when the latest imap_next_fetch met a reply that was too large; each call to it
  // starts by clearing this.
  std::optional<std::string> refused_reply;
};

namespace {

// ImapSessionPtr carries this function as its deleter, so that code which cannot see the class
// definition can still destroy a session.
void delete_session(ImapSession* session) { delete session; }

using Untagged = std::function<void(ImapResponse&)>;

// Runs one command whose every failure reads prefix + cause: a value that cannot be sent, a lost
// connection, or the server's refusal with its response text.
asio::awaitable<Result<ImapCompletion>> run_command(ImapSession& session, std::string command,
                                                    std::string prefix, Untagged on_untagged) {
  // Both are forgotten before anything is sent, so a command that fails halfway leaves no folder
  // believed open and no fetch believed running. imap_examine sets open_folder again after its own
  // command succeeds.
  session.fetch_tag.clear();
  session.open_folder.reset();
  auto done = co_await session.client->run(std::move(command), on_untagged);
  if (!done) co_return fail(prefix + done.error().cause);
  if (done->status != ImapStatus::kOk) co_return fail(prefix + refusal_cause(*done));
  co_return std::move(*done);
}

// Refuses what does not fit instead of cutting it down: 4294967296 gives nothing, where a plain
// cast would give 0.
std::optional<std::uint32_t> as_uint32(const ImapValue& value) {
  if (value.kind != ImapValue::Kind::kNumber || value.number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value.number);
}

// Sends the criterion as it stands, so a caller has to quote any text inside it. The set sorts the
// UIDs and drops repeats, even across several replies: "SEARCH 7 3" followed by "SEARCH 3" gives
// 3, 7. No match is a success with an empty list.
asio::awaitable<Result<std::vector<std::uint32_t>>> uid_search(ImapSession& session,
                                                               std::string criterion,
                                                               std::string prefix) {
  std::set<std::uint32_t> uids;
  auto collect = [&uids](ImapResponse& response) {
    // A search result has no message number before its keyword, so a reply with one is something
    // else.
    if (response.keyword != "SEARCH" || response.number) return;
    // Numbers only: a CONDSTORE server may end the list with "(MODSEQ n)".
    for (const auto& value : response.values)
      if (auto uid = as_uint32(value); uid && *uid > 0) uids.insert(*uid);
  };
  // The collector refers to uids in this coroutine's frame, which lives until the awaited command
  // has ended.
  Untagged on_untagged = collect;
  KELM_CO_TRY(auto completion, co_await run_command(session, "UID SEARCH " + criterion,
                                                    std::move(prefix), std::move(on_untagged)));
  (void)completion;
  co_return std::vector<std::uint32_t>(uids.begin(), uids.end());
}

// The text of a listed name; a name made of digits parses as a number but keeps its text.
std::optional<std::string> name_text(const ImapValue& value) {
  if (value.kind == ImapValue::Kind::kNumber) return value.text;
  if (auto text = value.string_or_atom()) return std::string(*text);
  return std::nullopt;
}

// Ignores case, as IMAP does for flags and attributes. Only atoms count: a quoted string with the
// same spelling does not match.
bool has_attribute(const ImapValue& attributes, std::string_view name) {
  for (const auto& attribute : attributes.items)
    if (attribute.kind == ImapValue::Kind::kAtom && ascii_iequals(attribute.text, name)) return true;
  return false;
}

// The UID a FETCH reply names, when it names one that can be a UID.
std::optional<std::uint32_t> reply_uid(const FetchReply& reply) {
  const FetchAttribute* uid = reply.find("UID");
  if (uid == nullptr) return std::nullopt;
  auto value = as_uint32(uid->value);
  // IMAP UIDs start at 1, so 0 is treated like a value that is no 32-bit number.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// The UIDs a UID FETCH asks for: numbers and ranges joined by commas. A server may answer with
// replies for messages it was never asked about (by mistake or to plant rows); only replies
// inside the set are handed on.
class UidSet {
 public:
  // Nothing when the text is not such a set.
  static std::optional<UidSet> read(std::string_view text) {
    UidSet set;
    if (text.empty()) return std::nullopt;
    // Takes one item per turn. "7,20:12,30:*" becomes the ranges 7-7, 12-20 and 30-4294967295. A
    // trailing comma, as in "5,", leaves an empty last item, which bound refuses, and the whole
    // text is then no set.
    for (;;) {
      const std::size_t comma = text.find(',');
      const std::string_view item = text.substr(0, comma);
      const std::size_t colon = item.find(':');
      const auto first = bound(item.substr(0, colon));
      // A single number is a range whose two ends are equal.
      const auto second = colon == std::string_view::npos ? first : bound(item.substr(colon + 1));
      if (!first || !second) return std::nullopt;
      // IMAP allows the ends of a range in either order, while holds needs the smaller one first.
      set.ranges_.emplace_back(std::min(*first, *second), std::max(*first, *second));
      if (comma == std::string_view::npos) return set;
      text.remove_prefix(comma + 1);
    }
  }

  // A reply that names no usable UID is outside every set. The ranges may overlap or repeat, since
  // one match is enough.
  bool holds(const FetchReply& reply) const {
    const auto uid = reply_uid(reply);
    if (!uid) return false;
    return std::any_of(ranges_.begin(), ranges_.end(), [&](const auto& range) {
      return *uid >= range.first && *uid <= range.second;
    });
  }

 private:
  // "*" is the largest UID in use, which this client cannot know: a range to it admits every
  // UID from its other end up.
  static std::optional<std::uint32_t> bound(std::string_view text) {
    if (text == "*") return UINT32_MAX;
    // The largest UID, 4294967295, has ten digits. Stopping there also keeps the 64-bit sum below
    // from overflowing, as its highest value is 9999999999.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;
};

}  // namespace

namespace detail {

// Gives the work until the step deadline and returns whether it ended in time. True does not
// promise an answer: work that threw also counts as ended, so the caller has to check that a
// result was left.
asio::awaitable<bool> race_step_deadline(asio::awaitable<void> work) {
  // The step and its timer share one strand, so the cancellation that the timer's expiry emits
  // never runs beside the step's own completion on another executor thread.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  // as_tuple turns an exception from the race itself into the error value, which then reads as
  // false instead of passing through to the caller.
  auto [error, finished] = co_await asio::co_spawn(strand, race_on_strand(std::move(work)),
                                                   asio::as_tuple(asio::use_awaitable));
  co_return !error && finished;
}

std::string step_without_answer_sentence(std::string_view label) {
  return fmt::format("the mail exchange ({}) ended without an answer", label);
}

// Quotes the built-in constant, so the sentence stays the same when a test has shortened the real
// deadline.
std::string step_deadline_sentence(std::string_view label) {
  return fmt::format("the mail server did not answer ({}) within {}s", label,
                     kImapStepDeadline.count());
}

}  // namespace detail

void set_imap_step_deadline_for_tests(std::chrono::milliseconds deadline) {
  g_step_deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

std::string imap_server_label(std::string_view host) {
  if (index::is_gmail_host(host)) return "Gmail";
  return std::string(host);
}

// Gmail signs IMAP clients in by password only with an app password, so the sentences shown to the
// user name that one.
std::string_view imap_password_noun(std::string_view host) {
  return index::is_gmail_host(host) ? "app password" : "password";
}

// Names are compared exactly, except for IMAP4rev1 and the AUTH= family, where case is ignored.
// Asking for "AUTH=PLAIN" finds "auth=plain", but asking for "IDLE" does not find "idle".
bool has_capability(const std::set<std::string>& capabilities, std::string_view name) {
  const bool loose = ascii_iequals(name, "IMAP4rev1") || ascii_istarts_with(name, "AUTH=");
  for (const auto& capability : capabilities) {
    if (capability == name) return true;
    if (loose && ascii_iequals(capability, name)) return true;
  }
  return false;
}

namespace {

// How LOGIN failed on the wire. Only the server's own refusal speaks of the password: an answer
// this reader cannot read, or a connection lost midway, says nothing about it.
std::string sign_in_failure(std::string_view label, const std::string& refused,
                            const WireError& error) {
  // refused already ends in ": ", so a cause can follow it directly. The other two sentences leave
  // it out, because it blames the password.
  switch (error.fault) {
    case WireFault::kParse:
    case WireFault::kTooLarge:
      return fmt::format("could not read {}'s answer to signing in: {}", label, error.cause);
    case WireFault::kCut:
    case WireFault::kIo:
    case WireFault::kAbandoned:
      return fmt::format("lost the connection signing in to {}: {}", label, error.cause);
    case WireFault::kClosed:  // after a BYE, or as some servers end a failed sign-in
    case WireFault::kInvalid:
      return refused + error.cause;
  }
  return refused + error.cause;
}

// A port that speaks IMAP without TLS (143 where 993 was meant): OpenSSL's own words for it name
// no next step.
std::string tls_failure_cause(const Error& cause, std::uint16_t port) {
  if (cause.kind() != ErrorKind::kPlainText) return cause;
  return fmt::format("port {} answers without TLS; IMAP over TLS is usually port 993", port);
}

}  // namespace

// Goes from connecting through TLS and the greeting to LOGIN, and stops at the first failure with
// a sentence naming the server by its label. The client belongs to this coroutine until an
// ImapSession takes it over, so each early return destroys it.
asio::awaitable<Result<ImapSessionPtr>> imap_open_session(const ImapServer& server,
                                                          std::string login, std::string password,
                                                          std::string label) {
  // The server may be the caller's temporary: keep what is needed before the first suspension
  // of the body (an awaitable starts when awaited, inside the caller's full expression).
  const std::string host = server.host;
  const std::uint16_t port = server.port;
  const std::string noun(imap_password_noun(host));
  // A quoted string cannot carry these, so neither value could ever reach the server: say what
  // is wrong with it before connecting, rather than blame the server.
  constexpr std::string_view kUnsendable("\r\n\0", 3);
  // The explicit length of 3 keeps the NUL in kUnsendable; a view made from the literal alone
  // would end before it.
  if (login.find_first_of(kUnsendable) != std::string::npos) {
    // Wipes this coroutine's own copy; the caller's string is untouched.
    OPENSSL_cleanse(password.data(), password.size());
    co_return fail(fmt::format("the user name for {} cannot hold line breaks or NUL characters", label));
  }
  if (password.find_first_of(kUnsendable) != std::string::npos) {
    OPENSSL_cleanse(password.data(), password.size());
    co_return fail(fmt::format("the {} for {} cannot hold line breaks or NUL characters", noun, label));
  }
  auto client = std::make_unique<ImapClient>();

  auto connected = co_await client->connect(host, port);
  if (!connected)
    co_return fail(ErrorKind::kUnreachable,
                   fmt::format("could not reach {}'s mail server: {}", label, connected.error()));
  // The TLS settings and the server name must be in place before the handshake, which uses both.
  if (auto configured = client->configure_tls(); !configured)
    co_return fail(fmt::format("could not configure TLS for {}: {}", label, configured.error()));
  if (auto named = client->set_server_name(host); !named)
    co_return fail(fmt::format("'{}' is not a valid TLS server name: {}", host, named.error()));
  auto secured = co_await client->handshake();
  // A server that takes the connection and drops it at once: full, restarting, or no IMAP server.
  if (!secured && secured.error().kind() == ErrorKind::kNoReply)
    co_return fail(ErrorKind::kNoReply, fmt::format(
        "{} closed the connection before TLS could start. Check the server and port (IMAP over "
        "TLS is usually port 993), or try again later.",
        label));
  if (!secured)
    co_return fail(secured.error().kind(),
                   fmt::format("could not start TLS with {}: {}", label,
                               tls_failure_cause(secured.error(), port)));

  // The greeting is read and not judged: some servers greet with BYE and still accept LOGIN.
  auto greeting = co_await client->read_response();
  // The greeting has to be taken off the connection before LOGIN is sent, or it would be the first
  // thing read when looking for LOGIN's answer.
  if (!greeting) {
    if (greeting.error().fault == WireFault::kClosed)
      co_return fail(fmt::format("{} closed the connection before greeting this reader", label));
    co_return fail(fmt::format("lost the connection reading {}'s greeting: {}", label,
                               greeting.error().cause));
  }

  const std::string refused = fmt::format("{} rejected this {}: ", label, noun);
  auto quoted_login = imap_quoted(login);
  if (!quoted_login) co_return fail(refused + quoted_login.error());
  auto quoted_password = imap_quoted(password);
  // Wiped before the check below, so the plain copy is gone whether or not quoting worked.
  OPENSSL_cleanse(password.data(), password.size());
  if (!quoted_password) co_return fail(refused + quoted_password.error());
  std::string command = "LOGIN " + *quoted_login + " " + *quoted_password;
  OPENSSL_cleanse(quoted_password->data(), quoted_password->size());
  const Untagged ignore_untagged;
  // Calls the client directly, not through run_command: there is no ImapSession yet, and
  // sign_in_failure needs the kind of fault, which run_command folds into text.
  auto signed_in = co_await client->run(std::move(command), ignore_untagged);
  if (!signed_in) co_return fail(sign_in_failure(label, refused, signed_in.error()));
  if (signed_in->status != ImapStatus::kOk) co_return fail(refused + refusal_cause(*signed_in));
  // The session is made only after the server's OK, so holding an ImapSessionPtr from here means
  // that sign-in succeeded.
  co_return ImapSessionPtr(new ImapSession(std::move(client)), &delete_session);
}

// Signs in on first use and then hands out the same session. A cached one is returned as it is,
// neither compared with login nor tried against the server; a caller that took it from an earlier
// pass checks it first with imap_noop. The returned pointer is borrowed and ends with cached.
asio::awaitable<Result<ImapSession*>> imap_session(ImapSessionPtr& cached, const ImapLogin& login) {
  if (cached) co_return cached.get();
  const std::string label = imap_server_label(login.server.host);
  std::string name = login.server.username ? *login.server.username : login.address;
  // Connecting, TLS, the greeting and LOGIN together form one step under one label.
  auto opened =
      co_await imap_step("sign in to " + label,
                         imap_open_session(login.server, std::move(name), login.password, label));
  if (!opened) co_return fail(std::move(opened).error());
  // Stored only on success, so after a failed sign-in cached stays empty and the next call tries
  // afresh.
  cached = std::move(*opened);
  co_return cached.get();
}

// Opens the folder with EXAMINE, which is read-only where SELECT is not, and gathers what the
// server tells about it on the way to the completion. What the server leaves out keeps its initial
// value in status.
asio::awaitable<Result<FolderStatus>> imap_examine(ImapSession& session, std::string folder) {
  const std::string prefix = "could not open '" + folder + "': ";
  auto quoted = imap_quoted(folder);
  if (!quoted) co_return fail(prefix + quoted.error());
  FolderStatus status;
  // The collector cannot fail the command, so it only notes the bad value here. The check waits
  // until the completion has been read, which leaves no replies of this command behind on the
  // connection.
  bool unusable_uidvalidity = false;
  auto collect = [&status, &unusable_uidvalidity](ImapResponse& response) {
    if (response.number && response.keyword == "EXISTS") status.exists = *response.number;
    if (response.keyword == "FLAGS" && !response.values.empty() && response.values[0].is_list()) {
      // A later FLAGS reply replaces an earlier one instead of adding to it.
      status.flags.clear();
      for (const auto& flag : response.values[0].items)
        if (auto text = flag.string_or_atom()) status.flags.emplace_back(*text);
    }
    if (response.status == ImapStatus::kOk && response.code == "UIDVALIDITY") {
      // Read as nothing, such a value would leave the folder unread without a word.
      const auto value = response.code_values.size() == 1 ? as_uint32(response.code_values[0])
                                                          : std::optional<std::uint32_t>{};
      // "[UIDVALIDITY 1700]" gives 1700; 0, 4294967296 or two values are unusable.
      if (value && *value != 0) {
        status.uidvalidity = value;
      } else {
        // Stays set even if a good value follows, so one bad UIDVALIDITY fails the whole call.
        unusable_uidvalidity = true;
      }
    }
    if (response.status == ImapStatus::kOk && !response.code_values.empty()) {
      // UIDNEXT is treated more mildly than UIDVALIDITY: a value that is no 32-bit number just
      // leaves it empty.
      if (response.code == "UIDNEXT") status.uidnext = as_uint32(response.code_values[0]);
    }
  };
  Untagged on_untagged = collect;
  KELM_CO_TRY(auto completion,
              co_await run_command(session, "EXAMINE " + *quoted, prefix, std::move(on_untagged)));
  (void)completion;
  // Only a bad value is refused. A server that sends no UIDVALIDITY gets a success with
  // uidvalidity empty, which the caller has to handle.
  if (unusable_uidvalidity) {
    co_return fail(prefix +
                   "the server's UIDVALIDITY for it is not a non-zero 32-bit unsigned number");
  }
  // Set last, so that every failure above leaves no folder recorded as open.
  session.open_folder = OpenFolder{std::move(folder), status.uidvalidity};
  co_return status;
}

// Points into the session, so it must not be held across another command: most of them reset
// open_folder.
const OpenFolder* imap_open_folder(const ImapSession& session) {
  return session.open_folder ? &*session.open_folder : nullptr;
}

// Searches whichever folder the server has open; the folder argument only words the failure. In
// IMAP "*" is the highest UID in use and a range may run backwards, so with start_uid 101 and a
// highest UID of 100 the server answers 100. That UID is passed on, and the caller must expect one
// below start_uid.
asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_new(ImapSession& session,
                                                                    std::string folder,
                                                                    std::uint32_t start_uid) {
  co_return co_await uid_search(session, fmt::format("UID {}:*", start_uid),
                                "could not search '" + folder + "' for new mail: ");
}

// The ceiling itself is included: to get what lies before UID 500, pass 499. It must be at least
// 1, since IMAP has no UID 0. As above, folder only words the failure.
asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_older(ImapSession& session,
                                                                      std::string folder,
                                                                      std::uint32_t ceiling_uid) {
  co_return co_await uid_search(session, fmt::format("UID 1:{}", ceiling_uid),
                                "could not search '" + folder + "' for older mail: ");
}

// INBOX has to be open already; its name appears here only in the failure sentence.
asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_all_inbox(ImapSession& session) {
  co_return co_await uid_search(session, "ALL", "could not list INBOX: ");
}

asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_gmail_tab(ImapSession& session,
                                                                          std::string tab) {
  const std::string prefix = "could not search INBOX for " + tab + ": ";
  // X-GM-RAW is Gmail's own search extension. The tab "promotions" is sent as X-GM-RAW
  // "category:promotions", quoted so that the server reads it as one argument whatever the tab
  // holds.
  auto quoted = imap_quoted("category:" + tab);
  if (!quoted) co_return fail(prefix + quoted.error());
  co_return co_await uid_search(session, "X-GM-RAW " + *quoted, prefix);
}

asio::awaitable<Result<std::vector<std::uint32_t>>> imap_search_all(ImapSession& session,
                                                                    std::string folder) {
  co_return co_await uid_search(session, "ALL", "could not list '" + folder + "': ");
}

// Servers may state capabilities in an untagged CAPABILITY reply, in the code of an untagged
// status or in the code of the completion. All three are read into one set, which drops repeats
// and keeps the server's spelling.
asio::awaitable<Result<std::set<std::string>>> imap_capabilities(ImapSession& session) {
  std::set<std::string> capabilities;
  auto add = [&capabilities](const std::vector<ImapValue>& values) {
    for (const auto& value : values)
      if (auto text = value.string_or_atom()) capabilities.emplace(*text);
  };
  auto collect = [&](ImapResponse& response) {
    if (response.keyword == "CAPABILITY") add(response.values);
    if (response.status && response.code == "CAPABILITY") add(response.code_values);
  };
  Untagged on_untagged = collect;
  KELM_CO_TRY(auto completion,
              co_await run_command(session, "CAPABILITY", "", std::move(on_untagged)));
  // The completion is not among the replies the collector is given, so its code is read
  // separately.
  if (completion.code == "CAPABILITY") add(completion.code_values);
  co_return capabilities;
}

asio::awaitable<Result<FolderChoice>> imap_list_folders(ImapSession& session) {
  // Sending and reading are separate calls here, so that each can fail with its own sentence. That
  // bypasses run_command, and the session's state has to be cleared by hand.
  session.fetch_tag.clear();
  session.open_folder.reset();
  auto tag = co_await session.client->send_command("LIST \"\" *");
  if (!tag) co_return fail("could not list the mailbox's folders: " + tag.error().cause);

  std::vector<ListedFolder> folders;
  std::optional<std::string> junk;
  auto collect = [&](ImapResponse& response) {
    // A LIST reply holds the attributes, the hierarchy delimiter and the name, as in (\Sent) "/"
    // "Sent Mail", so the name is values[2]. Replies of another shape are skipped without failing
    // the listing.
    if (response.keyword != "LIST" || response.values.size() < 3 || !response.values[0].is_list())
      return;
    auto name = name_text(response.values[2]);
    if (!name) return;
    // The first folder marked \Junk wins; later ones are still listed as ordinary folders.
    if (!junk && has_attribute(response.values[0], "\\Junk")) junk = *name;
    folders.push_back({*name, has_attribute(response.values[0], "\\Sent")});
  };
  const Untagged on_untagged = collect;
  auto done = co_await session.client->read_completion(std::move(*tag), on_untagged);
  const std::string reading = "could not read the mailbox's folder list: ";
  if (!done) co_return fail(reading + done.error().cause);
  if (done->status != ImapStatus::kOk) co_return fail(reading + refusal_cause(*done));
  // With no folder marked \Junk the answer is Gmail's name for it, whether or not the server
  // listed such a folder.
  co_return FolderChoice{pick_sent_folder(folders), junk ? *junk : std::string("[Gmail]/Spam")};
}

// A folder the server marks as sent beats one that only has a usual name. Failing that, the order
// of kSentFolderNames decides, not the order of the listing: its first name wins even if a folder
// with its second name was listed earlier.
std::optional<std::string> pick_sent_folder(const std::vector<ListedFolder>& folders) {
  for (const auto& folder : folders)
    if (folder.sent) return folder.name;
  for (std::string_view usual : kSentFolderNames)
    for (const auto& folder : folders)
      if (ascii_iequals(folder.name, usual)) return folder.name;
  return std::nullopt;
}

}  // namespace kelm::ingest

namespace kelm::ingest {

// Only sends the command; imap_next_fetch reads the replies. BODY.PEEK fetches the whole message
// without setting \Seen. Unlike the other commands this one keeps open_folder when it succeeds, so
// many messages can be fetched after a single EXAMINE.
asio::awaitable<Result<void>> imap_fetch_body(ImapSession& session, std::uint32_t uid,
                                              std::string message_id) {
  session.fetch_tag.clear();
  auto tag = co_await session.client->send_command(fmt::format("UID FETCH {} (BODY.PEEK[])", uid));
  if (!tag) {
    session.open_folder.reset();
    co_return fail(fmt::format("could not fetch '{}': {}", message_id, tag.error().cause));
  }
  // Recorded only once the command is sent; until then the empty tag makes imap_next_fetch return
  // nothing.
  session.fetch_tag = std::move(*tag);
  session.fetch_uid = uid;
  co_return ok();
}

// Returns one reply per call, then nothing once the fetch is complete. For UID 42, the first call
// returns "* 7 FETCH (UID 42 ...)", the second reads the tagged OK, clears the tag and returns
// nothing, and a third returns nothing without reading. A message that is gone can give nothing on
// the first call.
asio::awaitable<Result<std::optional<FetchReply>>> imap_next_fetch(ImapSession& session,
                                                                   std::string message_id) {
  session.refused_reply.reset();
  // Without a fetch under way, reading would wait for a reply that nobody asked for.
  if (session.fetch_tag.empty()) co_return std::optional<FetchReply>();
  const std::string prefix = "lost the connection fetching '" + message_id + "': ";
  // Passes over whatever is neither this fetch's completion nor a reply for its UID: other
  // untagged data, completions with another tag, and FETCH replies naming no UID, because an empty
  // optional never equals fetch_uid.
  for (;;) {
    auto response = co_await session.client->read_response();
    if (!response) {
      session.open_folder.reset();
      // The sentence returned reads like a lost connection in either case; this is how a caller
      // can tell that the reply was refused for its size.
      if (response.error().fault == WireFault::kTooLarge) session.refused_reply = response.error().cause;
      co_return fail(prefix + response.error().cause);
    }
    if (response->kind == ImapResponse::Kind::kTagged && response->tag == session.fetch_tag) {
      session.fetch_tag.clear();
      if (response->status == ImapStatus::kOk) co_return std::optional<FetchReply>();
      session.open_folder.reset();
      co_return fail(prefix +
                     refusal_cause(ImapCompletion{*response->status, response->text, {}, {}}));
    }
    // Replies for other messages are not this message's, whatever they carry.
    if (response->fetch && reply_uid(*response->fetch) == session.fetch_uid)
      co_return std::move(response->fetch);
  }
}

std::optional<std::string> imap_refused_reply(const ImapSession& session) {
  return session.refused_reply;
}

// Fetches for a whole set, with arguments such as "1:5,9 (FLAGS)". Replies are handed over as they
// arrive, so on_reply may have run several times before this reports a failure. A NO or BAD from
// the server is returned as a status, not as an error, and the caller has to check it.
asio::awaitable<std::expected<ImapStatus, RawFetchError>> imap_uid_fetch(
    ImapSession& session, std::string arguments,
    const std::function<void(const FetchReply&)>& on_reply) {
  session.fetch_tag.clear();
  session.open_folder.reset();
  // The set ends at the first space; with no space the whole text is taken as the set.
  const std::string_view uid_set = std::string_view(arguments).substr(0, arguments.find(' '));
  const auto asked = UidSet::read(uid_set);
  if (!asked) {
    co_return std::unexpected(RawFetchError{RawFetchFault::kCannotSend,
                                            fmt::format("'{}' is not a set of UIDs", uid_set)});
  }
  auto tag = co_await session.client->send_command("UID FETCH " + arguments);
  if (!tag) co_return std::unexpected(RawFetchError{RawFetchFault::kCannotSend, tag.error().cause});
  auto collect = [&on_reply, &asked](ImapResponse& response) {
    // An empty on_reply is allowed: the replies are then read and dropped.
    if (response.fetch && on_reply && asked->holds(*response.fetch)) on_reply(*response.fetch);
  };
  const Untagged on_untagged = collect;
  auto done = co_await session.client->read_completion(std::move(*tag), on_untagged);
  if (!done) {
    const auto fault =
        done.error().fault == WireFault::kClosed ? RawFetchFault::kClosed : RawFetchFault::kLost;
    co_return std::unexpected(RawFetchError{fault, done.error().cause});
  }
  co_return done->status;
}

// Asks the server for a sign of life before a kept session is used again. As it goes through
// run_command, it also forgets the open folder, so imap_examine has to follow before
// imap_open_folder can name one.
asio::awaitable<Result<void>> imap_noop(ImapSession& session) {
  KELM_CO_TRY(auto completion,
              co_await run_command(session, "NOOP", "the kept session no longer answers: ", {}));
  (void)completion;
  co_return ok();
}

bool imap_session_usable(const ImapSession& session) { return session.client->usable(); }

void imap_release_buffers(ImapSession& session) { session.client->release_buffers(); }

// Uses the client directly because the kind of fault matters here: run_command would turn the
// ordinary close after a BYE into a failure sentence. The session object remains the caller's to
// destroy.
asio::awaitable<Result<void>> imap_logout(ImapSession& session) {
  session.fetch_tag.clear();
  session.open_folder.reset();
  const Untagged ignore_untagged;
  auto done = co_await session.client->run("LOGOUT", ignore_untagged);
  // Many servers close right after their BYE without the tagged completion: that is a logout too.
  if (!done && done.error().fault == WireFault::kClosed) co_return ok();
  if (!done) co_return fail("could not sign out of the mail server: " + done.error().cause);
  if (done->status != ImapStatus::kOk)
    co_return fail("could not sign out of the mail server: " + refusal_cause(*done));
  co_return ok();
}

}  // namespace kelm::ingest
