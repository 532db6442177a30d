/*
 * Turns the saved IMAP records into compact JSON text and back, and checks a typed server address
 * before it becomes an ImapServer. Writing builds an ordered object key by key and dumps it
 * through one shared function, while reading goes by the field tables that json_shape returns.
 * Each key is therefore spelled in two places that must agree. The cursor and the sweep state
 * share one folder-map reader, which parses the whole text before it converts each member. Bad
 * input comes back as a failed Result carrying a sentence.
 */
#include "ingest/imap_state.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_reader.h"
#include "core/text.h"

namespace kelm::ingest {

// The readers find these by argument-dependent lookup, so they live in the records' namespace.
const JsonRecord<ImapServer>& json_shape(const ImapServer*) {
  // Built on the first call and shared by reference afterwards; C++ makes the initialisation of a
  // local static thread-safe. The pointer parameter is never read and only selects the overload.
  static const auto shape = JsonRecord<ImapServer>("struct ImapServer")
                                .field("host", &ImapServer::host)
                                .field("port", &ImapServer::port)
                                .field("username", &ImapServer::username);
  return shape;
}

const JsonRecord<FolderCursor>& json_shape(const FolderCursor*) {
  // These keys must match the ones cursor_value writes. A required key renamed on one side only
  // makes saved cursors fail to read, and a renamed backfill_ceiling would be dropped silently, as
  // unknown keys are ignored.
  static const auto shape = JsonRecord<FolderCursor>("struct FolderCursor")
                                .field("uidvalidity", &FolderCursor::uidvalidity)
                                .field("last_uid", &FolderCursor::last_uid)
                                .field("backfill_ceiling", &FolderCursor::backfill_ceiling);
  return shape;
}

const JsonRecord<FolderSweep>& json_shape(const FolderSweep*) {
  // The counterpart of sweep_value. Only swept_at is optional, so a record without "below" is
  // refused rather than read as 0.
  static const auto shape = JsonRecord<FolderSweep>("struct FolderSweep")
                                .field("uidvalidity", &FolderSweep::uidvalidity)
                                .field("top", &FolderSweep::top)
                                .field("below", &FolderSweep::below)
                                .field("swept_at", &FolderSweep::swept_at);
  return shape;
}

namespace {

constexpr std::string_view kExampleServer = "imap.gmail.com";

// Compact text that never throws: a folder name the server sent in another encoding must not
// stop the state from being saved, so invalid UTF-8 is written with replacement characters.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json cursor_value(const FolderCursor& cursor) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["uidvalidity"] = cursor.uidvalidity;
  out["last_uid"] = cursor.last_uid;
  // Left out rather than written as null; the reader takes both as no ceiling.
  if (cursor.backfill_ceiling) out["backfill_ceiling"] = *cursor.backfill_ceiling;
  return out;
}

nlohmann::ordered_json sweep_value(const FolderSweep& sweep) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["uidvalidity"] = sweep.uidvalidity;
  out["top"] = sweep.top;
  out["below"] = sweep.below;
  if (sweep.swept_at) out["swept_at"] = *sweep.swept_at;
  return out;
}

// A JSON object of folder name to record. The reader has no map form, so the text is first read
// whole (which checks its syntax and reports positions), then each member as its record.
template <class V>
Result<std::map<std::string, V>> read_folder_map(std::string_view json) {
  // A syntax fault returns from here with its line and column. Faults found in a member further
  // down name the folder instead, because the parsed value no longer knows its place in the text.
  KELM_TRY(const nlohmann::json value, read_json_text<nlohmann::json>(json));
  if (!value.is_object())
    return fail("invalid type: " + describe_json_value(value) + ", expected an object");
  std::map<std::string, V> out;
  for (const auto& [name, member] : value.items()) {
    auto entry = read_json_value<V>(member);
    // One unreadable folder fails the whole map, so a caller never gets a partial one.
    if (!entry) return fail("folder '" + name + "': " + entry.error());
    out.emplace(name, std::move(*entry));
  }
  return out;
}

// The code point starting at text[i], advancing i; a malformed byte reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Where char is signed, a byte from 0x80 up would be negative without this cast, and the shifts
  // and comparisons below would go wrong.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte's high bits give the length: 110 means two bytes, 1110 three, 11110 four. A
  // stray continuation byte (10...) matches none of them and gets 0.
  std::size_t length = lead < 0x80         ? 1
                       : (lead >> 5) == 6  ? 2
                       : (lead >> 4) == 14 ? 3
                       : (lead >> 3) == 30 ? 4
                                           : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The shifted mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four
  // bytes. For E2 80 83 the value goes 0x2, 0x80, 0x2003, which is an em space.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    // Only the lead is skipped, so the byte that broke the sequence is read again as a possible
    // lead of its own.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return value;
}

// Works on code points because a space may take several bytes: a no-break space is C2 A0.
bool holds_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_unicode_space(next_code_point(text, i))) return true;
  return false;
}

// Four dot-separated decimal numbers 0-255, without leading zeros (which some resolvers read as
// octal).
bool is_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // Stopping at three digits keeps value at 999 or less. A fourth digit is left in place and
    // fails the dot check below.
    while (i < text.size() && is_ascii_digit(text[i]) && i - start < 3)
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    // The text may end only after the fourth number, so "10.0.0" is refused here with parts at 3.
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Letters, digits and inner hyphens, labels of 1 to 63 bytes, 253 bytes in all. A name whose last
// label is all digits would be read as an address, so it must be a valid IPv4 address instead.
bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  // The <= lets a trailing dot produce one last empty label, which is refused. After a normal last
  // label, start is size + 1 and the loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view label = text.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    // Set afresh for each label, so after the loop it speaks of the last one only: "1.example"
    // passes and "10.0.0" does not.
    last_all_digits = true;
    for (const char c : label) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !is_ascii_digit(c) && c != '-') return false;
      if (!is_ascii_digit(c)) last_all_digits = false;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

}  // namespace

ImapServer gmail_imap_server() {
  return ImapServer{.host = std::string(kGmailImapHost), .port = kImapsPort, .username = {}};
}

std::string to_json_text(const ImapServer& server) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = server.host;
  out["port"] = server.port;
  if (server.username) out["username"] = *server.username;
  return compact(out);
}

Result<ImapServer> read_imap_server(std::string_view json) {
  return read_json_text<ImapServer>(json);
}

Result<ImapServer> imap_server_or_default(const std::optional<std::string>& saved) {
  // Only a missing record gives the default. Damaged text fails instead, as falling back would
  // quietly point the mailbox at Gmail.
  if (!saved) return gmail_imap_server();
  auto server = read_imap_server(*saved);
  if (!server) return fail("could not read the saved IMAP server: " + server.error());
  return server;
}

Result<ImapServer> parse_imap_server(std::string_view host, std::optional<std::uint16_t> port,
                                     const std::optional<std::string>& username) {
  // Trimming comes first, since spaces after the final dots would hide them from the loop: "
  // Mail.Example.COM..  " ends up as "mail.example.com". A host of dots alone becomes empty and
  // gets the first message.
  std::string name = trim(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty())
    return fail("enter the IMAP server's address, like " + std::string(kExampleServer));
  name = ascii_lower(name);
  // The name checks below would refuse these too; testing them first gives the more helpful
  // sentence.
  if (name.find("://") != std::string::npos || name.find('/') != std::string::npos ||
      name.find(':') != std::string::npos || holds_space(name)) {
    return fail("'" + name + "' should be just the server name, like " +
                std::string(kExampleServer) + " — no imaps://, port or path");
  }
  if (!is_ipv4(name) && !is_dns_name(name))
    return fail("'" + name + "' is not a server name this app can connect to");
  // The type already caps the port at 65535, so zero is the one value left to refuse.
  if (port && *port == 0) return fail("the port must be between 1 and 65535");

  ImapServer server{.host = std::move(name), .port = port.value_or(kImapsPort), .username = {}};
  if (username) {
    std::string trimmed = trim(*username);
    // A blank user name counts as none, and a real one keeps its case, unlike the host.
    if (!trimmed.empty()) server.username = std::move(trimmed);
  }
  return server;
}

std::string encode_cursor(const ImapCursor& cursor) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // The map iterates in byte order and the JSON object keeps insertion order, so equal cursors
  // give identical text.
  for (const auto& [folder, entry] : cursor) out[folder] = cursor_value(entry);
  return compact(out);
}

Result<ImapCursor> decode_cursor(std::string_view json) {
  return read_folder_map<FolderCursor>(json);
}

std::string encode_sweep_state(const SweepState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [folder, entry] : state) out[folder] = sweep_value(entry);
  return compact(out);
}

Result<SweepState> decode_sweep_state(std::string_view json) {
  return read_folder_map<FolderSweep>(json);
}

// Built on the prefix function, so every id of a folder generation starts with exactly that
// generation's prefix.
std::string imap_message_id(std::string_view account, std::string_view folder,
                            std::uint32_t uidvalidity, std::uint32_t uid) {
  return imap_generation_prefix(account, folder, uidvalidity) + std::to_string(uid);
}

std::string imap_generation_prefix(std::string_view account, std::string_view folder,
                                   std::uint32_t uidvalidity) {
  std::string out = "imap:";
  out += account;
  out += ':';
  out += folder;
  out += ':';
  out += std::to_string(uidvalidity);
  // Without this closing colon, the prefix for uidvalidity 7 would also match ids of generation
  // 70.
  out += ':';
  return out;
}

}  // namespace kelm::ingest
