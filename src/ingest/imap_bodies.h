#pragma once
// The pure halves of the later IMAP operations: reading a message id back into its folder,
// generation and UID, turning a fetched message into a FetchedBody, and planning which UID ranges
// the flag sweep and the list walk read in one pass.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ingest/imap_response.h"
#include "ingest/imap_state.h"
#include "ingest/mail_source.h"

namespace kelm::ingest {

// The most UIDs one flag sweep or list walk reads, and the widest single UID FETCH range.
inline constexpr std::uint32_t kSweepBudget = 20000;
inline constexpr std::uint32_t kSweepWindowSize = 5000;

// "imap:" account ":" folder ":" uidvalidity ":" uid, read back. The folder may hold colons.
struct ImapId {
  std::string folder;
  std::uint32_t uidvalidity = 0;
  std::uint32_t uid = 0;
};

// Fails with "'<id>' is not an IMAP id for this account", "'<id>' has no UID",
// "'<id>' has no UIDVALIDITY" or "'<id>' has no folder".
Result<ImapId> parse_imap_id(std::string_view account, std::string_view id);

// The body queue folder by folder: the folders in the order of their first message in `ids`, the
// messages of each in their order there. Each change of folder costs the server an EXAMINE, and
// the first fetch after it the loading of that folder's indexes, which on a large folder is most
// of what a pass's body queue costs it. An id that is not this account's IMAP id keeps a place of
// its own among the folders.
std::vector<std::string> group_by_folder(std::string_view account, std::vector<std::string> ids);

// The addresses, text and HTML of one complete message (RFC 5322 bytes). Tolerant of broken MIME
// and unknown character sets; fails with "could not parse the message body for '<id>'" only when
// nothing of the message can be read, and with the sentence of `mail_reader_ready` when the mail
// reader library cannot be loaded. The bytes are let go once the reader holds its own copy.
Result<FetchedBody> parse_message_body(std::string raw_message, std::string_view id);

// Loads the mail reader library (GMime) if it is not loaded yet. Fails with the sentence saying
// which library could not be loaded and which Debian package brings it.
Result<void> mail_reader_ready();

// One planned slice of a sweep: the inclusive UID range low..high of one folder generation.
struct SweepWindow {
  std::string folder;
  std::uint32_t uidvalidity = 0;
  std::uint32_t low = 0;
  std::uint32_t high = 0;

  bool operator==(const SweepWindow&) const = default;
};

// The windows to read this pass, newest UIDs first, folder by folder in byte order of the names.
// Starts new cycles and resets entries of folders whose UIDVALIDITY changed, in `state`.
// `cutoff` (RFC 3339 text): a completed folder swept at or after it is skipped; the empty text
// makes every completed folder count as recent.
std::vector<SweepWindow> plan_sweep_windows(const ImapCursor& cursor, SweepState& state,
                                            std::string_view cutoff,
                                            std::uint32_t budget = kSweepBudget);

// Forgets every completion recorded after `now` (RFC 3339 text): it was recorded before the clock
// was set back, and would otherwise hold the folder's next cycle back until the clock reached it.
void forget_sweeps_ahead(SweepState& state, std::string_view now);

// Records that `window` has been read; `started` is the running operation's start instant and
// becomes the folder's swept_at when the window completes the cycle.
void mark_window_read(SweepState& state, const SweepWindow& window, std::string_view started);

// (seen, flagged) from the FLAGS value of one FETCH reply (a list of flag atoms).
std::pair<bool, bool> seen_and_flagged(const ImapValue& flags);

}  // namespace kelm::ingest
