/*
 * Reads one account's mail over IMAP: new messages, single message texts, changed flags and list
 * headers. Each public pass gets its session from source_session, opens a folder and sends a UID
 * FETCH, whose replies a callback collects and later steps turn into records or marks keyed by
 * folder, UIDVALIDITY and UID. The session stays in the ImapSource between calls, and
 * give_back_session hands it on for a later pass. UIDs have a meaning only in the folder that is
 * open and under its current UIDVALIDITY, so the folder must be opened and that number compared
 * before stored UIDs are used. Failures travel as Result values and end the pass, except for
 * Gmail's tabs and Spam, which are logged and left out.
 */
#include "ingest/imap_fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "core/time.h"
#include "ingest/imap_bodies.h"
#include "ingest/imap_kept.h"

namespace kelm::ingest {

namespace {

namespace asio = boost::asio;

// UIDs are unsigned 32-bit numbers. The limit serves to refuse larger ones before they are
// narrowed, and to keep "last UID plus one" from wrapping round to 0.
constexpr std::uint32_t kMaxUid = std::numeric_limits<std::uint32_t>::max();
// One day. The flag sweep subtracts it from its start time to get the cutoff it plans with; the
// list walk uses none.
constexpr auto kFlagSweepCutoff = std::chrono::seconds(86400);

// The From field travels too: the envelope's sender is the server's reading of it, and servers
// give up on broken ones that still name the sender plainly.
constexpr std::string_view kEnvelopeQuery =
    "(ENVELOPE INTERNALDATE FLAGS BODY.PEEK[HEADER.FIELDS (FROM MESSAGE-ID REFERENCES "
    "IN-REPLY-TO LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])";
// X-GM-THRID is Gmail's own attribute, so it is asked for only where the server has announced the
// extension. BODY.PEEK, here as in the plain query, reads the headers without marking the message
// as seen.
constexpr std::string_view kGmailEnvelopeQuery =
    "(ENVELOPE INTERNALDATE FLAGS X-GM-THRID BODY.PEEK[HEADER.FIELDS (FROM MESSAGE-ID "
    "REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])";
// Asks for just the three fields that bulk_level looks at, which keeps a walk over a whole mailbox
// small.
constexpr std::string_view kListHeadersQuery =
    "(BODY.PEEK[HEADER.FIELDS (LIST-UNSUBSCRIBE LIST-ID PRECEDENCE)])";

// Taking a kept session, signing in and giving the session back all build their login here, so the
// three can't differ in what they pass.
ImapLogin login_of(const ImapSource& source) {
  return ImapLogin{source.server, source.address, source.app_password};
}

// The source's session: the one it holds; else the one its mailbox's last pass kept, once it has
// answered (a server that restarted or timed it out since has closed it); else a new sign-in.
asio::awaitable<Result<ImapSession*>> source_session(ImapSource& source) {
  if (!source.session) {
    if (ImapSessionPtr kept = take_kept_imap_session(source.account, login_of(source))) {
      // A NOOP changes nothing on the server and shows whether the connection still works. Only a
      // session that has answered is moved into the source; otherwise the slot stays empty and the
      // line at the end signs in.
      if (co_await imap_step("check the kept session", imap_noop(*kept))) {
        source.session = std::move(kept);
      } else {
        std::fprintf(stderr, "mail: the session kept for %s was gone; signing in again\n",
                     source.account.c_str());
      }
    }
  }
  // The pointer handed out refers to the session that the source owns, so it must not be used once
  // source.session has been reset or moved away.
  co_return co_await imap_session(source.session, login_of(source));
}

// How one reader names what it reads in its sentences.
struct ReaderWords {
  std::string_view noun;     // "could not ask the mail server for <noun>"
  std::string_view request;  // "the mail server refused the <request> request"
};
constexpr ReaderWords kFlagWords{"flags", "flags"};
constexpr ReaderWords kListHeaderWords{"list headers", "list-header"};
constexpr ReaderWords kEnvelopeWords{"message details", "fetch"};

// Runs one UID FETCH and passes its replies to on_reply. The callback is held by reference over
// the wait, so the caller must keep it alive until this returns; the callers here hold it in a
// local and await at once. Connection faults and a refusal by the server become separate
// sentences, worded with the reader's own nouns.
asio::awaitable<Result<void>> run_uid_fetch(ImapSession& session, std::string arguments,
                                            ReaderWords words,
                                            const std::function<void(const FetchReply&)>& on_reply) {
  auto status = co_await imap_uid_fetch(session, std::move(arguments), on_reply);
  if (!status) {
    const RawFetchError& error = status.error();
    switch (error.fault) {
      case RawFetchFault::kCannotSend:
        co_return fail(fmt::format("could not ask the mail server for {}: {}", words.noun,
                                   error.cause));
      case RawFetchFault::kLost:
        co_return fail(fmt::format("lost the connection reading {}: {}", words.noun, error.cause));
      case RawFetchFault::kClosed:
        co_return fail(
            fmt::format("the mail server closed the connection while reading {}", words.noun));
    }
  }
  // The server can refuse after some replies have already reached on_reply. The callers return
  // this error and drop what they had collected, so a partial answer is not taken for a whole one.
  if (*status != ImapStatus::kOk) {
    co_return fail(fmt::format("the mail server refused the {} request ({})", words.request,
                               status_word(*status)));
  }
  co_return ok();
}

// Gives nothing for a reply without a UID, which a server may send on its own, for example when
// another client changes a flag.
std::optional<std::uint32_t> listed_uid(const FetchReply& reply) {
  const FetchAttribute* uid = reply.find("UID");
  // The size is checked before the cast, which would otherwise turn 4294967296 into UID 0.
  if (uid == nullptr || uid->value.kind != ImapValue::Kind::kNumber || uid->value.number > kMaxUid)
    return std::nullopt;
  return static_cast<std::uint32_t>(uid->value.number);
}

// The header section of a reply (BODY[HEADER.FIELDS (...)]), when the reply carries one.
const FetchAttribute* header_section(const FetchReply& reply) {
  const FetchAttribute* found = nullptr;
  for (const auto& attribute : reply.attributes) {
    // Only the start of the section is compared, because the server repeats the list of requested
    // fields after it. Should a reply carry several such sections, the last one is used.
    if (attribute.name == "BODY" && attribute.section.starts_with("HEADER")) found = &attribute;
  }
  return found;
}

// The whole message of a BODY[] reply, moved out of it (a body runs to megabytes); nothing when
// the reply has none or sent NIL.
std::optional<std::string> take_whole_body(FetchReply& reply) {
  FetchAttribute* found = nullptr;
  for (auto& attribute : reply.attributes) {
    // An empty section is the plain BODY[], the whole message; a section such as 1 or HEADER would
    // be just a part of it.
    if (attribute.name == "BODY" && attribute.section.empty()) found = &attribute;
  }
  if (found == nullptr || !found->value.string_or_atom()) return std::nullopt;
  return std::move(found->value.text);
}

// A result with a reason and no text: the message was reached, but its text is not going to be
// stored.
FetchedBody set_aside(SetAside why) {
  FetchedBody body;
  body.set_aside = why;
  return body;
}

// Makes the comma-separated set that IMAP expects: 7, 9 and 12 become "7,9,12". An empty list
// would give an empty set, which is not valid in a command, so callers check for that first.
std::string join_uids(const std::vector<std::uint32_t>& uids) {
  return fmt::format("{}", fmt::join(uids, ","));
}

// Takes its list by value, so a caller may move one in or have a const one copied.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  return uids;
}

// The fetched envelopes of one folder turned into records, appended in reply order.
void add_records(const std::vector<ImapEnvelope>& envelopes, const ImapSource& source,
                 const std::string& folder, const std::vector<std::string>& own_addresses,
                 std::uint32_t uidvalidity, NewMail& mail) {
  for (const auto& envelope : envelopes) {
    const auto parsed = parse_header_fields(envelope);
    // Header fields are refused when the sender or the date is missing. The message is then
    // reported with its id, and since a sender that is present leaves only the date to blame,
    // from_email picks the reason.
    if (!parsed) {
      mail.left_out.push_back(
          {imap_message_id(source.account, folder, uidvalidity, envelope.uid),
           envelope.from_email ? index::LeftOutWhy::kNoDate : index::LeftOutWhy::kNoSender});
      continue;
    }
    MailRecord record = mail_record_from_envelope(source.account, folder, own_addresses,
                                                  uidvalidity, envelope.uid, *parsed);
    // The mark copies the record's id, so it has to be made before the record is moved away on the
    // next line.
    mail.list_marks.push_back(ListMark{record.id, parsed->bulk});
    mail.messages.push_back(std::move(record));
  }
}

// The label and the UIDs are references held over the wait, so they must outlive the call; the
// callers here keep both in locals.
asio::awaitable<Result<std::vector<ImapEnvelope>>> fetch_envelopes_step(
    ImapSession& session, const std::string& label, const std::vector<std::uint32_t>& uids,
    bool is_gmail) {
  co_return co_await imap_step(label, imap_fetch_envelopes(session, join_uids(uids), is_gmail));
}

// One planned folder: open, new mail, older mail within what is left of the limit, cursor entry.
asio::awaitable<Result<void>> sync_folder(ImapSession& session, const ImapSource& source,
                                          const std::string& folder, bool is_gmail,
                                          const std::vector<std::string>& own_addresses,
                                          ImapCursor& cursor, NewMail& mail) {
  const std::string open_label = fmt::format("open '{}'", folder);
  // EXAMINE opens the folder read-only, so this pass can't change flags on the server.
  KELM_CO_TRY(const FolderStatus status, co_await imap_step(open_label, imap_examine(session, folder)));
  // Without a UIDVALIDITY the UIDs can't be tied to a generation and no id can be built. The
  // folder is passed over, with its cursor entry and the total left as they were.
  if (!status.uidvalidity) co_return ok();
  const std::uint32_t uidvalidity = *status.uidvalidity;
  // The total is meant for the whole plan, so one folder without a count clears it, and it stays
  // cleared for the folders after it. No total is reported in place of one that is too low.
  if (status.exists && mail.server_total) {
    *mail.server_total += *status.exists;
  } else {
    mail.server_total.reset();
  }

  // A copy, not a reference: record_folder_cursor overwrites the entry further down, and the old
  // UIDVALIDITY is still needed after that.
  std::optional<FolderCursor> stored;
  if (const auto entry = cursor.find(folder); entry != cursor.end()) stored = entry->second;
  // When the numbering has changed, the stored UIDs point at other messages or at none. The last
  // UID and the backfill ceiling are then ignored, and reading begins at UID 1.
  const bool matches = stored && stored->uidvalidity == uidvalidity;
  const std::optional<std::uint32_t> old_ceiling =
      matches ? stored->backfill_ceiling : std::optional<std::uint32_t>{};
  // With 41 as the last UID read, the search starts at 42. At the largest UID it stays put,
  // because adding one would wrap to 0.
  const std::uint32_t start =
      matches ? (stored->last_uid == kMaxUid ? kMaxUid : stored->last_uid + 1) : 1;

  const std::string new_label = fmt::format("search '{}' for new mail", folder);
  KELM_CO_TRY(const auto found, co_await imap_step(new_label, imap_search_new(session, folder, start)));
  // Finding nothing keeps the position: a start of 42 gives 41, and an empty folder on its first
  // read gives 0. The largest UID is looked for because the order of a search answer is not relied
  // on.
  const std::uint32_t new_last =
      found.empty() ? (start == 0 ? 0 : start - 1) : *std::max_element(found.begin(), found.end());

  // New mail uses the limit first, newest messages before older ones, and older mail gets the
  // rest. newest_uids keeps no more than it is told to, so the subtraction can't go below zero.
  const NewestUids fresh = newest_uids(found, kNewMailLimit);
  const std::size_t budget = kNewMailLimit - fresh.kept.size();
  if (!fresh.kept.empty()) {
    const std::string label = fmt::format("fetch '{}' message details", folder);
    KELM_CO_TRY(const auto envelopes,
                co_await fetch_envelopes_step(session, label, fresh.kept, is_gmail));
    add_records(envelopes, source, folder, own_addresses, uidvalidity, mail);
  }

  bool older_cut = false;
  std::uint32_t older_left = 0;
  // A stored ceiling means that messages with UIDs up to it were left unread by an earlier pass.
  // They are taken from the top down, as many as the remaining room allows.
  if (budget > 0 && old_ceiling) {
    const std::string older_label = fmt::format("search '{}' for older mail", folder);
    KELM_CO_TRY(const auto older_found,
                co_await imap_step(older_label, imap_search_older(session, folder, *old_ceiling)));
    const NewestUids older = newest_uids(older_found, budget);
    older_cut = older.cut;
    older_left = older.left_behind;
    if (!older.kept.empty()) {
      const std::string label = fmt::format("fetch '{}' older message details", folder);
      KELM_CO_TRY(const auto envelopes,
                  co_await fetch_envelopes_step(session, label, older.kept, is_gmail));
      add_records(envelopes, source, folder, own_addresses, uidvalidity, mail);
    }
  } else if (old_ceiling) {
    // No room for older mail this call: everything up to the old ceiling is still unread.
    older_cut = true;
    older_left = *old_ceiling;
  }

  // The ceiling is the highest UID still waiting. If five new UIDs 10 to 14 met a limit of three,
  // 12 to 14 would be read and the ceiling would be 11. When older mail waits too, the higher of
  // the two is stored: one number can't describe two gaps, and the lower one would skip the upper
  // gap for good. With nothing left over it stays empty, which ends the backfill.
  std::optional<std::uint32_t> new_ceiling;
  if (fresh.cut) {
    new_ceiling = older_cut ? std::max(fresh.left_behind, older_left) : fresh.left_behind;
  } else if (older_cut) {
    new_ceiling = older_left;
  }

  if (new_ceiling) mail.listing_cut = true;
  // The cursor moves only after every fetch for this folder has succeeded, so a failure before
  // this point can't mark unread mail as read. A true answer means an entry with another
  // UIDVALIDITY was replaced, so stored is sure to have a value here.
  if (record_folder_cursor(cursor, folder, uidvalidity, new_last, new_ceiling)) {
    // Names the old generation: the prefix is built from the stored UIDVALIDITY, not the new one,
    // since the ids to be dropped were made with it.
    mail.resets.push_back(imap_generation_prefix(source.account, folder, stored->uidvalidity));
    // Every message of the folder is dropped and read again, texts included: on a large mailbox
    // that is hours of reading, which the founder should not find out about by its slowness.
    mail.recovered.push_back(fmt::format(
        "reading '{}' again from the beginning: the mail server numbered its messages anew (a new "
        "UIDVALIDITY), so every message in it and its text is downloaded again",
        folder));
  }
  co_return ok();
}

// Runs one search for all of INBOX and one for each tab. The first search that fails ends the
// whole reading, so the caller gets every tab or none and can't take a missing tab for an empty
// one.
asio::awaitable<Result<GmailTabs>> read_gmail_tabs(ImapSession& session, const ImapSource& source,
                                                   std::uint32_t inbox_uidvalidity) {
  KELM_CO_TRY(const auto inbox,
              co_await imap_step("list INBOX for Gmail's tabs", imap_search_all_inbox(session)));
  GmailTabs tabs;
  for (const auto tab : kGmailTabs) {
    const std::string label = fmt::format("search INBOX for {}", tab);
    KELM_CO_TRY(auto uids,
                co_await imap_step(label, imap_search_gmail_tab(session, std::string(tab))));
    tabs.tabs.emplace_back(std::string(tab), sorted(std::move(uids)));
  }
  tabs.inbox_uids = sorted(inbox);
  // The UIDs in the lists are bare numbers; together with this prefix they give message ids of the
  // generation that was just read.
  tabs.id_prefix = imap_generation_prefix(source.account, "INBOX", inbox_uidvalidity);
  co_return tabs;
}

asio::awaitable<Result<std::vector<SpamRecord>>> read_spam(ImapSession& session,
                                                           const ImapSource& source,
                                                           const std::string& folder) {
  const std::string open_label = fmt::format("open '{}'", folder);
  KELM_CO_TRY(const FolderStatus status, co_await imap_step(open_label, imap_examine(session, folder)));
  // A failure here, where sync_folder merely skips the folder: spam ids contain the UIDVALIDITY,
  // and the caller logs the reason and goes on.
  if (!status.uidvalidity) co_return fail(fmt::format("'{}' has no UIDVALIDITY", folder));
  const std::string list_label = fmt::format("list '{}'", folder);
  KELM_CO_TRY(const auto all, co_await imap_step(list_label, imap_search_all(session, folder)));
  // Spam has no cursor. Each pass lists the folder again and takes the newest up to the limit.
  const NewestUids newest = newest_uids(all, kSpamLimit);
  // Returns before an empty UID set could be sent to the server.
  if (newest.kept.empty()) co_return std::vector<SpamRecord>{};
  const std::string fetch_label = fmt::format("fetch '{}' envelopes", folder);
  // The Gmail query is fixed here because Spam is read only after the server has announced Gmail's
  // extension.
  KELM_CO_TRY(const auto envelopes,
              co_await fetch_envelopes_step(session, fetch_label, newest.kept, true));
  co_return collect_spam_records(envelopes, source.account, folder, *status.uidvalidity);
}

// The flag sweep and the list walk differ only in what they read per window.
struct SweepKind {
  std::string_view step_words;    // "re-read flags in" / "read list headers in"
  std::string_view encode_words;  // "the flag sweep" / "the list-header walk"
};

// Plans windows of UIDs from the cursor and the sweep's own state, reads them one by one and
// returns the entries with the updated state. The cursor is only read: where new mail stands is
// not changed by a sweep. If a window fails, the call returns the error without entries or state,
// so the caller's old state still holds and those windows are due again.
template <class Entry, class Read>
asio::awaitable<Result<SweepAnswer<Entry>>> run_sweep(ImapSource& source, std::string cursor_text,
                                                      std::optional<std::string> state_text,
                                                      bool with_cutoff, SweepKind kind,
                                                      Read read) {
  auto cursor = decode_cursor(cursor_text);
  // Unlike the state, the cursor can't be done without: it says which folders and UIDs there are
  // to sweep, so an unreadable one ends the call.
  if (!cursor) co_return fail("could not read the IMAP cursor: " + cursor.error());
  SweepState state;
  if (state_text) {
    // A state that cannot be read only means every folder starts a new cycle.
    if (auto decoded = decode_sweep_state(*state_text)) state = std::move(*decoded);
  }
  // The process's clock: the mail sources run inside the ingest pipeline, which takes no clock from
  // the mail pass or the sync commands.
  const TimePoint start_instant = now();
  // Taken once, so every window read in this call is marked with the same start time, however long
  // the reading lasts.
  const std::string started = format_rfc3339(start_instant);
  const std::string cutoff = with_cutoff ? format_rfc3339(start_instant - kFlagSweepCutoff) : "";
  forget_sweeps_ahead(state, started);
  const auto windows = plan_sweep_windows(*cursor, state, cutoff);

  SweepAnswer<Entry> answer;
  // With nothing due, no session is opened at all, and the state is still encoded and returned.
  if (!windows.empty()) {
    KELM_CO_TRY(ImapSession * session, co_await source_session(source));
    // Unset until a window has been read, so the first window is sure to open its folder.
    std::optional<std::string> read_folder;
    for (const auto& window : windows) {
      if (read_folder != window.folder) {
        const std::string open_label = fmt::format("open '{}'", window.folder);
        KELM_CO_TRY(const FolderStatus status,
                    co_await imap_step(open_label, imap_examine(*session, window.folder)));
        // A folder of another generation now: the next new-mail pass resets it.
        if (status.uidvalidity != window.uidvalidity) continue;
      }
      const std::string label = fmt::format("{} '{}'", kind.step_words, window.folder);
      KELM_CO_TRY(auto entries, co_await read(*session, label, window, source.account));
      for (auto& entry : entries) answer.entries.push_back(std::move(entry));
      // Marked only after the read has succeeded and its entries are in the answer. The other way
      // round, a failed window would count as done.
      mark_window_read(state, window, started);
      read_folder = window.folder;
    }
  }
  // Encoding reports trouble by throwing. It is turned into a Result here, so callers have one
  // kind of failure to handle.
  try {
    answer.state = encode_sweep_state(state);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("could not encode {}: {}", kind.encode_words, e.what()));
  }
  co_return answer;
}

// Takes its window, label and account by value, so they live in the coroutine itself and don't
// depend on the caller's loop variables. The ids use the window's UIDVALIDITY, which run_sweep has
// compared with the server's when it opened the folder.
asio::awaitable<Result<std::vector<FlagUpdate>>> read_flag_window(ImapSession& session,
                                                                  std::string label,
                                                                  SweepWindow window,
                                                                  std::string account) {
  KELM_CO_TRY(const auto flags,
              co_await imap_step(label, imap_fetch_flags(session, window.low, window.high)));
  std::vector<FlagUpdate> updates;
  updates.reserve(flags.size());
  for (const auto& flag : flags) {
    updates.push_back(FlagUpdate{
        imap_message_id(account, window.folder, window.uidvalidity, flag.uid), flag.seen,
        flag.flagged});
  }
  co_return updates;
}

// The list walk's counterpart to read_flag_window. It can return fewer marks than there are
// messages in the window, because a reply without a header section yields no level.
asio::awaitable<Result<std::vector<ListMark>>> read_list_window(ImapSession& session,
                                                                std::string label,
                                                                SweepWindow window,
                                                                std::string account) {
  KELM_CO_TRY(const auto levels,
              co_await imap_step(label, imap_fetch_list_headers(session, window.low, window.high)));
  std::vector<ListMark> marks;
  marks.reserve(levels.size());
  for (const auto& level : levels) {
    marks.push_back(ListMark{imap_message_id(account, window.folder, window.uidvalidity, level.uid),
                             level.level});
  }
  co_return marks;
}

}  // namespace

// Splits a list into the newest n and the rest. From 5, 9, 3, 7 with n = 2 it keeps 7 and 9, sets
// cut, and reports 5 as left behind, the highest UID not kept. The kept ones come out in rising
// order.
NewestUids newest_uids(std::vector<std::uint32_t> uids, std::size_t n) {
  std::sort(uids.begin(), uids.end());
  NewestUids answer;
  // Also covers the empty list. Everything is kept, and cut stays unset, so left_behind must not
  // be read as a UID.
  if (n >= uids.size()) {
    answer.kept = std::move(uids);
    return answer;
  }
  const auto first_kept = uids.end() - static_cast<std::ptrdiff_t>(n);
  answer.cut = true;
  // Always a valid element, because at this point there are more UIDs than n. With n = 0 nothing
  // is kept and this is the largest UID of all.
  answer.left_behind = *(first_kept - 1);
  answer.kept.assign(first_kept, uids.end());
  return answer;
}

// Stores where a folder's reading stands and answers whether an older generation was replaced. A
// folder seen for the first time answers false: there is nothing stored under it to drop.
bool record_folder_cursor(ImapCursor& cursor, const std::string& folder, std::uint32_t uidvalidity,
                          std::uint32_t last_uid, std::optional<std::uint32_t> backfill_ceiling) {
  auto entry = cursor.find(folder);
  if (entry != cursor.end() && entry->second.uidvalidity == uidvalidity) {
    // Within one generation the last UID never goes back, even when a pass reports a smaller one.
    // The ceiling is simply replaced, so passing none clears it.
    entry->second.last_uid = std::max(entry->second.last_uid, last_uid);
    entry->second.backfill_ceiling = backfill_ceiling;
    return false;
  }
  // Has to be worked out before the assignment below, which creates the entry when there is none.
  // The old last UID is not compared, as it belongs to another numbering.
  const bool reset = entry != cursor.end();
  cursor[folder] = FolderCursor{uidvalidity, last_uid, backfill_ceiling};
  return reset;
}

// The new-mail pass: INBOX, then the sent folder if there is one, then Gmail's extras. It works on
// a decoded copy of the cursor and returns the new one with the mail, so a pass that fails hands
// back no cursor and the stored position stays valid.
asio::awaitable<Result<NewMail>> imap_sync_folders(ImapSource& source,
                                                   std::optional<std::string> cursor_json) {
  ImapCursor cursor;
  // No cursor means a first read, with every folder starting at UID 1. One that is there but can't
  // be decoded ends the pass; treating it as empty would read the whole mailbox again.
  if (cursor_json) {
    auto decoded = decode_cursor(*cursor_json);
    if (!decoded) co_return fail("could not read the stored IMAP cursor: " + decoded.error());
    cursor = std::move(*decoded);
  }
  std::vector<std::string> own_addresses;
  // Trimmed and lower-cased for comparing with senders. A blank address is left out, and outside a
  // sent folder the direction of a message is then unknown.
  if (std::string own = to_lower(trim(source.address)); !own.empty()) {
    own_addresses.push_back(std::move(own));
  }
  // Every envelope goes through the mail reader: without it the pass ends with the reason before
  // the server is reached, rather than storing mail with its headers half read.
  KELM_CO_TRY_VOID(mail_reader_ready());

  KELM_CO_TRY(ImapSession * session, co_await source_session(source));

  // A server that cannot say what it offers is read as a plain IMAP server.
  bool is_gmail = false;
  // Without this answer the pass goes on, but thread numbers, tabs and Spam are all left out,
  // since each depends on Gmail's extension.
  if (auto capabilities = co_await imap_step("check capabilities", imap_capabilities(*session))) {
    is_gmail = has_capability(*capabilities, "X-GM-EXT-1");
  }

  KELM_CO_TRY(const FolderChoice folders,
              co_await imap_step("list folders", imap_list_folders(*session)));
  std::vector<std::string> plan{"INBOX"};
  if (folders.sent) plan.push_back(*folders.sent);

  NewMail mail;
  // Starts at zero so that sync_folder can add to it; an unset total means that some folder gave
  // no count.
  mail.server_total = 0;
  for (const auto& folder : plan) {
    // A planned folder that fails ends the pass. The cursor covers both folders, and it is
    // returned only when both have been dealt with.
    KELM_CO_TRY_VOID(
        co_await sync_folder(*session, source, folder, is_gmail, own_addresses, cursor, mail));
    // The tabs are read straight after INBOX, while it is still the open folder and before the
    // sent folder is opened. The tab searches are given no folder name.
    if (!is_gmail || folder != "INBOX") continue;
    const auto inbox = cursor.find(folder);
    // Skipped without a UIDVALIDITY: no generation to tab.
    if (inbox == cursor.end()) continue;
    // A failure here costs only the tabs. The mail already read is kept and returned.
    auto tabs = co_await read_gmail_tabs(*session, source, inbox->second.uidvalidity);
    if (tabs) {
      mail.gmail_tabs = std::move(*tabs);
    } else {
      fmt::print(stderr, "mail: Gmail tabs not read this pass for {}: {}\n", source.account,
                 tabs.error());
    }
  }

  // Spam comes last, when the planned folders are finished, and has no part in the cursor. If it
  // can't be read, that is logged and the pass still succeeds.
  if (is_gmail) {
    auto spam = co_await read_spam(*session, source, folders.spam);
    if (spam) {
      mail.spam = std::move(*spam);
    } else {
      fmt::print(stderr, "mail: Spam not read this pass for {}: {}\n", source.account,
                 spam.error());
    }
  }

  try {
    mail.cursor_json = encode_cursor(cursor);
  } catch (const std::exception& e) {
    co_return fail(std::string("could not encode the IMAP cursor: ") + e.what());
  }
  co_return mail;
}

// Reads the text of one message. An empty answer means the message is no longer there under this
// id, a body marked set aside means it is there but can't be stored, and an error means that the
// reading itself failed. Callers have to keep the three apart, since only the last says nothing
// about the message.
asio::awaitable<Result<std::optional<FetchedBody>>> imap_fetch_bodies(ImapSource& source,
                                                                      std::string id) {
  using Gone = std::optional<FetchedBody>;
  KELM_CO_TRY(const ImapId parsed, parse_imap_id(source.account, id));
  // A body read without the mail reader would be recorded as unreadable for good.
  KELM_CO_TRY_VOID(mail_reader_ready());
  KELM_CO_TRY(ImapSession * session, co_await source_session(source));

  std::optional<std::uint32_t> uidvalidity;
  // A folder that is already open is used as it is, which saves one round trip for each message
  // when many texts of one folder are read in a row.
  if (const OpenFolder* open = imap_open_folder(*session);
      open != nullptr && open->name == parsed.folder) {
    uidvalidity = open->uidvalidity;
  } else {
    const std::string open_label = fmt::format("open '{}'", parsed.folder);
    KELM_CO_TRY(const FolderStatus status,
                co_await imap_step(open_label, imap_examine(*session, parsed.folder)));
    uidvalidity = status.uidvalidity;
  }
  // The id names a message of one generation. Under another UIDVALIDITY the same UID may belong to
  // a different message, so nothing is fetched. A folder that reports no UIDVALIDITY also compares
  // as unequal.
  if (uidvalidity != parsed.uidvalidity) co_return Gone{};

  const std::string fetch_label = fmt::format("fetch '{}'", id);
  // This step sends the request and the next one reads the reply, so each failure is reported
  // under its own label.
  KELM_CO_TRY_VOID(co_await imap_step(fetch_label, imap_fetch_body(*session, parsed.uid, id)));
  const std::string read_label = fmt::format("read the reply for '{}'", id);
  auto reply = co_await imap_step(read_label, imap_next_fetch(*session, id));
  if (!reply) {
    // Tells a reply that was turned down for its size from a connection that failed. Only the
    // first is a property of the message; the second is passed on as an error.
    const auto refused = imap_refused_reply(*session);
    if (!refused) co_return std::unexpected(std::move(reply).error());
    // A message larger than this reader takes in is set aside, not the queue held up for it. The
    // rest of its reply is still coming, so the connection is out of step with the server: the
    // next message is read on a new one.
    source.session.reset();
    std::fprintf(stderr, "mail: message text set aside for %s: %s: %s\n", source.account.c_str(),
                 id.c_str(), refused->c_str());
    co_return Gone{set_aside(SetAside::kTooLarge)};
  }
  // The command went through without a reply for this UID, so the message has gone from the
  // folder.
  if (!*reply) co_return Gone{};
  auto raw = take_whole_body(**reply);
  // The text has been moved out, and the rest of the reply is let go before parsing, so that it
  // does not stay in memory next to a large message.
  reply->reset();
  // A reply that came without a text is an error and not a missing message: the server did answer
  // for it.
  if (!raw) {
    co_return fail(fmt::format("the mail server's reply for '{}' carried no body", id));
  }
  // Only the first reply counts; the client reads the rest away before the next command.
  auto body = parse_message_body(std::move(*raw), id);
  raw.reset();
  if (!body) {
    // One unreadable message must not hold up the queue: it is recorded as such.
    std::fprintf(stderr, "mail: message text not stored for %s: %s\n", source.account.c_str(),
                 body.error().c_str());
    co_return Gone{set_aside(SetAside::kUnreadable)};
  }
  co_return Gone{std::move(*body)};
}

// Call this when a pass is done with the source; source_session can then pick the session up in a
// later one. Without a session it does nothing. login_of does not touch the session, so it makes
// no difference whether the move is evaluated first.
void give_back_session(ImapSource& source) {
  if (source.session) keep_imap_session(source.account, login_of(source), std::move(source.session));
}

// Passes true for the cutoff, so the planner is given the time one day before the start.
asio::awaitable<Result<FlagSweep>> imap_sweep_flags(ImapSource& source, std::string cursor,
                                                    std::optional<std::string> state) {
  co_return co_await run_sweep<FlagUpdate>(
      source, std::move(cursor), std::move(state), true,
      SweepKind{"re-read flags in", "the flag sweep"}, &read_flag_window);
}

// Passes false, so the planner is given an empty cutoff. The rest runs as in the flag sweep, with
// list marks as entries.
asio::awaitable<Result<ListWalk>> imap_walk_lists(ImapSource& source, std::string cursor,
                                                  std::optional<std::string> state) {
  co_return co_await run_sweep<ListMark>(
      source, std::move(cursor), std::move(state), false,
      SweepKind{"read list headers in", "the list-header walk"}, &read_list_window);
}

asio::awaitable<Result<std::vector<UidFlags>>> imap_fetch_flags(ImapSession& session,
                                                                std::uint32_t low,
                                                                std::uint32_t high) {
  std::vector<UidFlags> collected;
  // Captures the local list by reference, which holds because this coroutine waits for the fetch
  // to end before it returns.
  const std::function<void(const FetchReply&)> collect = [&collected, low,
                                                          high](const FetchReply& reply) {
    const auto uid = listed_uid(reply);
    // A server may report other messages in between, such as flag changes made elsewhere. For a
    // window of 100 to 199, a reply about UID 250 is dropped, since the sweep has not asked about
    // it.
    if (!uid || *uid < low || *uid > high) return;
    // A reply in range that carries no FLAGS counts as unread and unflagged.
    const FetchAttribute* flags = reply.find("FLAGS");
    const auto [seen, flagged] = flags ? seen_and_flagged(flags->value)
                                       : std::pair<bool, bool>{false, false};
    collected.push_back(UidFlags{*uid, seen, flagged});
  };
  KELM_CO_TRY_VOID(co_await run_uid_fetch(session, fmt::format("{}:{} (FLAGS)", low, high),
                                          kFlagWords, collect));
  co_return collected;
}

asio::awaitable<Result<std::vector<UidListLevel>>> imap_fetch_list_headers(ImapSession& session,
                                                                           std::uint32_t low,
                                                                           std::uint32_t high) {
  std::vector<UidListLevel> collected;
  const std::function<void(const FetchReply&)> collect = [&collected, low,
                                                          high](const FetchReply& reply) {
    const auto uid = listed_uid(reply);
    if (!uid || *uid < low || *uid > high) return;
    const FetchAttribute* section = header_section(reply);
    // A reply without a header section says nothing about the headers. It is skipped, because an
    // entry with level 0 would claim that the message is no list mail.
    if (section == nullptr) return;
    // Here the section was sent, but as NIL. That counts as empty text, for which bulk_level
    // answers 0.
    const std::string_view text = section->value.string_or_atom().value_or(std::string_view{});
    collected.push_back(UidListLevel{*uid, bulk_level(text)});
  };
  KELM_CO_TRY_VOID(co_await run_uid_fetch(
      session, fmt::format("{}:{} {}", low, high, kListHeadersQuery), kListHeaderWords, collect));
  co_return collected;
}

// Fetches exactly the UIDs in the set, so there is no range to check as in the two readers above.
// Fewer envelopes than UIDs can come back, for instance when a message was deleted after the
// search.
asio::awaitable<Result<std::vector<ImapEnvelope>>> imap_fetch_envelopes(ImapSession& session,
                                                                        std::string uid_set,
                                                                        bool is_gmail) {
  std::vector<ImapEnvelope> collected;
  const std::function<void(const FetchReply&)> collect = [&collected](const FetchReply& reply) {
    // Replies without a usable UID give no envelope and are dropped here. One without a sender or
    // a date is kept, so that add_records can report it as left out.
    if (auto envelope = parse_envelope(reply)) collected.push_back(std::move(*envelope));
  };
  const std::string arguments =
      fmt::format("{} {}", uid_set, is_gmail ? kGmailEnvelopeQuery : kEnvelopeQuery);
  KELM_CO_TRY_VOID(co_await run_uid_fetch(session, arguments, kEnvelopeWords, collect));
  co_return collected;
}

}  // namespace kelm::ingest
