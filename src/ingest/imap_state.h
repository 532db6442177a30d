#pragma once
// The IMAP state saved between passes, all of it JSON text: the server record of a mailbox, the
// per-folder new-mail cursor, and the per-folder progress of the flag sweep and the list walk.
// Also the checks on a server the founder types in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "index/records.h"

namespace kelm::ingest {

using index::kGmailImapHost;  // is_gmail_host is index::is_gmail_host
inline constexpr std::uint16_t kImapsPort = 993;

struct ImapServer {
  std::string host;
  std::uint16_t port = kImapsPort;
  std::optional<std::string> username;
};

struct FolderCursor {
  std::uint32_t uidvalidity = 0;
  std::uint32_t last_uid = 0;
  std::optional<std::uint32_t> backfill_ceiling;
};
// Folder name (as the server lists it) to its cursor; std::map keeps the names in byte order.
using ImapCursor = std::map<std::string, FolderCursor>;

struct FolderSweep {
  std::uint32_t uidvalidity = 0;
  std::uint32_t top = 0;
  std::uint32_t below = 0;
  std::optional<std::string> swept_at;
};
using SweepState = std::map<std::string, FolderSweep>;

// The Gmail server on port 993 without a user name.
ImapServer gmail_imap_server();

// Compact JSON: {"host":…,"port":…} with "username" only when present.
std::string to_json_text(const ImapServer& server);
// Keys in any order, unknown keys ignored; "host" and "port" required.
Result<ImapServer> read_imap_server(std::string_view json);

// The saved column: none gives the Gmail server; text that cannot be read fails with
// "could not read the saved IMAP server: " + the reader's description.
Result<ImapServer> imap_server_or_default(const std::optional<std::string>& saved);

// Checks and normalises a server the founder typed (host, optional port, optional user name).
Result<ImapServer> parse_imap_server(std::string_view host, std::optional<std::uint16_t> port,
                                     const std::optional<std::string>& username);

std::string encode_cursor(const ImapCursor& cursor);
// The reader's description of the fault on failure (callers add their own prefix).
Result<ImapCursor> decode_cursor(std::string_view json);

std::string encode_sweep_state(const SweepState& state);
Result<SweepState> decode_sweep_state(std::string_view json);

// "imap:" account ":" folder ":" uidvalidity ":" uid.
std::string imap_message_id(std::string_view account, std::string_view folder,
                            std::uint32_t uidvalidity, std::uint32_t uid);
// "imap:" account ":" folder ":" uidvalidity ":" — one generation of a folder.
std::string imap_generation_prefix(std::string_view account, std::string_view folder,
                                   std::uint32_t uidvalidity);

}  // namespace kelm::ingest
