/*
 * Turns one FETCH reply into the mail or spam record that the store keeps. parse_envelope gathers
 * the raw attributes into an ImapEnvelope, parse_header_fields checks it and adds the message ids
 * and the bulk level, and the two record functions combine the result with the account, folder and
 * UID. collect_spam_records runs the last two steps over a whole batch. Decoding and address
 * parsing go through GMime, which is asked for at each use. Without it the sender comes from a
 * plain text scan, header text stays undecoded and the message ids stay empty, but records are
 * still made.
 */
#include "ingest/imap_envelope.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/display_name.h"
#include "core/text.h"
#include "core/time.h"
#include "ingest/imap_bodies.h"
#include "ingest/imap_state.h"
#include "ingest/mime_message.h"

namespace kelm::ingest {
namespace {

// The white space of C's isspace in the "C" locale.
constexpr std::string_view kSpaces = " \t\r\n\f\v";

bool is_ascii_space(char c) { return kSpaces.find(c) != std::string_view::npos; }

// Reads exactly `count` digits at `pos` (or 1 to `count` when `at_most`), advancing `pos`.
std::optional<std::int64_t> read_digits(std::string_view text, std::size_t& pos, std::size_t count,
                                        bool at_most = false) {
  std::size_t read = 0;
  std::int64_t value = 0;
  while (read < count && pos < text.size() && is_ascii_digit(text[pos])) {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++read;
  }
  if (read == 0 || (!at_most && read != count)) return std::nullopt;
  return value;
}

// Moves pos only on a match, and is false at the end of the text, so callers need no bounds check
// of their own.
bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "05-Mar-2024 14:02:11 +0100" (IMAP sends a single-digit day with a leading space) as the UTC
// instant it names. Nothing when it does not read, or when the instant lies outside what the
// clock can hold, so an absurd year never wraps into a plausible one.
std::optional<std::string> internal_date_utc(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::size_t pos = 0;
  const auto day = read_digits(text, pos, 2, true);
  // The length check comes before substr so that a cut-off month name ends here instead of being
  // compared as a shorter one.
  if (!day || !expect(text, pos, '-') || pos + 3 > text.size()) return std::nullopt;
  const std::string month_name = ascii_lower(text.substr(pos, 3));
  pos += 3;
  const auto month_at = std::find(kMonths.begin(), kMonths.end(), month_name);
  if (month_at == kMonths.end() || !expect(text, pos, '-')) return std::nullopt;
  const auto year = read_digits(text, pos, 9, true);
  if (!year || !expect(text, pos, ' ')) return std::nullopt;
  const auto hour = read_digits(text, pos, 2);
  if (!hour || !expect(text, pos, ':')) return std::nullopt;
  const auto minute = read_digits(text, pos, 2);
  if (!minute || !expect(text, pos, ':')) return std::nullopt;
  const auto second = read_digits(text, pos, 2);
  // The test for remaining text protects the read of the sign on the next line.
  if (!second || !expect(text, pos, ' ') || pos >= text.size()) return std::nullopt;
  const char sign = text[pos++];
  if (sign != '+' && sign != '-') return std::nullopt;
  const auto offset_hours = read_digits(text, pos, 2);
  const auto offset_minutes = offset_hours ? read_digits(text, pos, 2) : std::nullopt;
  // Text left over after the offset makes the whole date unreadable, so a longer, unknown form is
  // not accepted in part.
  if (!offset_minutes || pos != text.size()) return std::nullopt;
  // Two digits can reach 99, so each field is checked against its own range. A leap second written
  // as 60 is refused as well.
  if (*hour > 23 || *minute > 59 || *second > 59 || *offset_hours > 23 || *offset_minutes > 59)
    return std::nullopt;
  // 32767 is the largest year std::chrono::year can hold. This has to come before the cast to int
  // and the construction below, because up to 9 digits were read.
  if (*year > 32767) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{
      std::chrono::year(static_cast<int>(*year)),
      std::chrono::month(static_cast<unsigned>(month_at - kMonths.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month does not have, such as 31-Feb or day 0, which the digit checks let
  // through.
  if (!date.ok()) return std::nullopt;
  const std::int64_t offset =
      (*offset_hours * 3600 + *offset_minutes * 60) * (sign == '-' ? -1 : 1);
  // The offset is subtracted because local time is UTC plus the offset. For 05-Mar-2024 14:02:11
  // +0100 the day count is 19787, the time of day is 50531 seconds and the offset 3600, which
  // gives 13:02:11 UTC.
  const std::int64_t seconds =
      static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + *hour * 3600 +
      *minute * 60 + *second - offset;
  const std::int64_t lowest =
      duration_cast<std::chrono::seconds>(TimePoint::min().time_since_epoch()).count();
  const std::int64_t highest =
      duration_cast<std::chrono::seconds>(TimePoint::max().time_since_epoch()).count();
  // Compared in whole seconds before a TimePoint is built, since that conversion is the step that
  // could wrap. The limits were truncated to seconds, so the end values themselves are left out
  // too.
  if (seconds <= lowest || seconds >= highest) return std::nullopt;
  return format_rfc3339(TimePoint(std::chrono::seconds(seconds)));
}

// A number above 4294967295 gives nothing instead of being cut down: 4294967297 would otherwise
// turn into 1, a valid looking UID of another message.
std::optional<std::uint32_t> as_u32(const ImapValue& value) {
  if (value.kind == ImapValue::Kind::kNumber) {
    if (value.number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value.number);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> as_u64(const ImapValue& value) {
  if (value.kind == ImapValue::Kind::kNumber) return value.number;
  return std::nullopt;
}

// The sender fields from the first address of the envelope's From list that has a mailbox and a
// host: (name adl mailbox host). The markers a server writes around a group have no host.
void read_envelope(const ImapValue& envelope, ImapEnvelope& out) {
  out.subject.reset();
  out.from_email.reset();
  out.from_name.reset();
  if (!envelope.is_list() || envelope.items.size() < 3) return;
  if (const auto subject = envelope.items[1].string_or_atom())
    out.subject = bounded_subject(decode_header_text(*subject));
  const ImapValue& from = envelope.items[2];
  if (!from.is_list()) return;
  for (const ImapValue& address : from.items) {
    if (!address.is_list() || address.items.size() < 4) continue;
    const auto mailbox = address.items[2].string_or_atom();
    const auto host = address.items[3].string_or_atom();
    // Skipping instead of stopping lets the search pass a group marker and reach the members that
    // follow it.
    if (!mailbox || !host) continue;
    std::string local = make_valid_utf8(*mailbox);
    std::string domain = make_valid_utf8(*host);
    if (local.empty() || domain.empty()) continue;
    out.from_email = local + "@" + domain;
    if (const auto name = address.items[0].string_or_atom()) {
      std::string decoded = decode_header_text(*name);
      // An empty display name leaves from_name unset, so later code sees either a name or nothing.
      if (!decoded.empty()) out.from_name = bounded_display_name(decoded);
    }
    return;
  }
}

// The value of the first field of that name in a header block, its folded lines joined, as raw
// bytes; nothing when the block has no such field.
std::optional<std::string> first_field(std::string_view block, std::string_view name) {
  std::optional<std::string> value;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view row = block.substr(start, end - start);
    start = end + 1;
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (row.empty()) break;
    if (row.front() == ' ' || row.front() == '\t') {
      // While no value has been found, a continuation line belongs to some other field and is
      // dropped.
      if (value) {
        *value += ' ';
        *value += trim_ascii(row, kSpaces);
      }
      continue;
    }
    // Any line that is not a continuation ends the field already found, so a second field of the
    // same name is never merged into the first.
    if (value) break;
    const std::size_t colon = row.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim_ascii(row.substr(0, colon), kSpaces), name))
      value = std::string(trim_ascii(row.substr(colon + 1), kSpaces));
  }
  return value;
}

// The name is empty when GMime finds none, and also when the address came from the plain text
// scan, which does not look for names.
struct Sender {
  std::string email;
  std::optional<std::string> name;
};

// A mailbox this program can file mail under: something before and after its last "@".
bool usable_address(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at != std::string_view::npos && at > 0 && at + 1 < address.size() &&
         std::none_of(address.begin(), address.end(),
                      [](char c) { return is_ascii_space(c) || c == '<' || c == '>'; });
}

// The first usable mailbox of an address list, groups entered in place.
std::optional<Sender> first_mailbox(const MimeLibrary& mime, InternetAddressList* list) {
  if (list == nullptr) return std::nullopt;
  const int count = mime.address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = mime.address_list_get_address(list, i);
    if (mime.is_a(address, mime.types.address_group)) {
      // Members are searched depth first, and an empty group does not end the search: the loop
      // goes on with the next address. A group without a member list comes back as nothing through
      // the null check at the top.
      auto member =
          first_mailbox(mime, mime.address_group_get_members(mime.as<InternetAddressGroup>(
                                  address, mime.types.address_group)));
      if (member) return member;
      continue;
    }
    if (!mime.is_a(address, mime.types.address_mailbox)) continue;
    const char* addr = mime.address_mailbox_get_addr(
        mime.as<InternetAddressMailbox>(address, mime.types.address_mailbox));
    if (addr == nullptr || !usable_address(addr)) continue;
    Sender sender{make_valid_utf8(addr), std::nullopt};
    if (const char* name = mime.address_get_name(address); name != nullptr && *name != '\0')
      sender.name = make_valid_utf8(name);
    return sender;
  }
  return std::nullopt;
}

// Letters, digits, the punctuation an unquoted local part may contain, and each byte from 0x80 up,
// so UTF-8 addresses are not cut. Quotes, brackets and spaces are left out, and these are what end
// the run in address_like_word.
bool is_local_part_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool is_domain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// The first run of text around an "@" that reads as local@domain, wherever it stands (inside a
// comment, after a stray quote); nothing when there is none.
std::optional<std::string> address_like_word(std::string_view text) {
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    std::size_t begin = at;
    while (begin > 0 && is_local_part_char(text[begin - 1])) --begin;
    std::size_t end = at + 1;
    while (end < text.size() && is_domain_char(text[end])) ++end;
    std::string_view local = text.substr(begin, at - begin);
    std::string_view domain = text.substr(at + 1, end - at - 1);
    while (!local.empty() && local.front() == '.') local.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (!local.empty() && !domain.empty())
      return make_valid_utf8(std::string(local) + "@" + std::string(domain));
  }
  return std::nullopt;
}

// The sender a From value names. Real mail often breaks the address syntax (a group opened and
// never closed, a missing ">", two addresses without a comma) while the address is plainly
// there: GMime's loose reading first, then the first word that reads as an address.
std::optional<Sender> first_sender(const std::string& value) {
  // Without the library (the fetch said why already) only the address-like word is left.
  if (const auto library = mime_library()) {
    const MimeLibrary& mime = **library;
    // The unique_ptr frees the parser options on every way out, including the early return. The
    // list is declared later and is therefore released before them.
    std::unique_ptr<GMimeParserOptions, decltype(mime.parser_options_free)> options(
        mime.parser_options_new(), mime.parser_options_free);
    mime.set_address_compliance_mode(options.get(), GMIME_RFC_COMPLIANCE_LOOSE);
    const auto list = owned(mime, mime.address_list_parse(options.get(), value.c_str()));
    if (auto sender = first_mailbox(mime, list.get())) return sender;
  }
  // Also reached when GMime parsed the value but found no usable mailbox, not only when the
  // library is absent.
  if (auto address = address_like_word(value)) return Sender{std::move(*address), std::nullopt};
  return std::nullopt;
}

// "<a> <b>" from a Message-ID, References or In-Reply-To value.
std::vector<std::string> header_ids(const MimeLibrary& mime, const char* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  GMimeReferences* references = mime.references_parse(nullptr, value);
  if (references == nullptr) return out;
  const int count = mime.references_length(references);
  for (int i = 0; i < count; ++i) {
    const char* id = mime.references_get_message_id(references, i);
    if (id != nullptr && *id != '\0') out.push_back("<" + make_valid_utf8(id) + ">");
  }
  mime.references_free(references);
  return out;
}

std::string message_id_text(const MimeLibrary& mime, GMimeMessage* message) {
  const auto ids = header_ids(
      mime, mime.object_get_header(mime.as<GMimeObject>(message, mime.types.object), "Message-ID"));
  // When the header holds several ids, the last one counts.
  if (!ids.empty()) return ids.back();
  // GMime also reads a bare addr-spec without angle brackets here.
  const char* id = mime.message_get_message_id(message);
  if (id == nullptr || *id == '\0') return {};
  return "<" + make_valid_utf8(id) + ">";
}

// The first word of the text, or an empty string when it is blank. Applied to "<a> <b>" it gives
// "<a>".
std::string first_token(std::string_view text) {
  text = trim_ascii(text, kSpaces);
  std::size_t end = 0;
  while (end < text.size() && !is_ascii_space(text[end])) ++end;
  return std::string(text.substr(0, end));
}

}  // namespace

bool is_sent_folder_name(std::string_view folder) {
  return std::any_of(std::begin(kSentFolderNames), std::end(kSentFolderNames),
                     [folder](std::string_view name) { return ascii_iequals(folder, name); });
}

// Attributes may come in any order, so the choice between header and envelope sender waits until
// the loop has seen them all. When an attribute occurs twice, the later one replaces the earlier.
std::optional<ImapEnvelope> parse_envelope(const FetchReply& reply) {
  ImapEnvelope out;
  std::optional<std::uint32_t> uid;
  for (const auto& attribute : reply.attributes) {
    if (attribute.name == "UID") {
      uid = as_u32(attribute.value);
    } else if (attribute.name == "X-GM-THRID") {
      out.gmail_thread = as_u64(attribute.value);
    } else if (attribute.name == "FLAGS") {
      std::tie(out.seen, out.flagged) = seen_and_flagged(attribute.value);
    } else if (attribute.name == "INTERNALDATE") {
      const auto text = attribute.value.string_or_atom();
      out.received_at = text ? internal_date_utc(*text) : std::nullopt;
    } else if (attribute.name == "BODY" && attribute.section.starts_with("HEADER")) {
      if (const auto data = attribute.value.string_or_atom()) out.header_bytes = std::string(*data);
    } else if (attribute.name == "ENVELOPE") {
      read_envelope(attribute.value, out);
    }
  }
  // The UID is part of the record's id, so a reply without one cannot be filed. A UID too large
  // for 32 bits counts as missing.
  if (!uid) return std::nullopt;
  out.uid = *uid;
  // The header says who sent the message in the sender's own words; servers read broken ones
  // each their own way, or not at all. The envelope stands in when the reply has no From field.
  if (const auto from = first_field(out.header_bytes, "From")) {
    // Cleared before parsing, so a From field that names no readable sender leaves the sender
    // empty instead of mixing in the envelope's. parse_header_fields then leaves the message out.
    out.from_email.reset();
    out.from_name.reset();
    if (auto sender = first_sender(*from)) {
      out.from_email = std::move(sender->email);
      if (sender->name) out.from_name = bounded_display_name(*sender->name);
    }
  }
  return out;
}

// Wraps the value in a message of just one Subject field, so GMime's own subject reading does the
// decoding; this serves display names as well as subjects. When the library or the parse gives
// nothing, the raw bytes come back as valid UTF-8, still encoded.
std::string decode_header_text(std::string_view raw) {
  std::string block = "Subject: ";
  block += raw;
  block += "\r\n\r\n";
  if (const auto library = mime_library()) {
    const MimeLibrary& mime = **library;
    const auto message = parse_mime_message(mime, block);
    if (message) {
      if (const char* subject = mime.message_get_subject(message.get()))
        return make_valid_utf8(subject);
    }
  }
  return make_valid_utf8(raw);
}

std::optional<ParsedEnvelope> parse_header_fields(const ImapEnvelope& envelope) {
  if (!envelope.from_email || !envelope.received_at) return std::nullopt;
  ParsedEnvelope out;
  out.gmail_thread = envelope.gmail_thread;
  out.from_email = *envelope.from_email;
  out.received_at = *envelope.received_at;
  out.subject = envelope.subject;
  out.from_name = envelope.from_name;
  out.seen = envelope.seen;
  out.flagged = envelope.flagged;
  // Worked out before the library is asked for, because it needs only the header bytes and so
  // stays right without GMime.
  out.bulk = bulk_level(envelope.header_bytes);

  const auto library = mime_library();
  // The three id fields stay empty here. The thread id then comes from the Gmail thread number or,
  // failing that, from the record's own id.
  if (!library) return out;
  const MimeLibrary& mime = **library;
  // The added blank line closes the header block even when the fetched bytes stop without one.
  const auto message = parse_mime_message(mime, envelope.header_bytes + "\r\n\r\n");
  if (message) {
    GMimeObject* object = mime.as<GMimeObject>(message.get(), mime.types.object);
    out.message_id = message_id_text(mime, message.get());
    out.references = join(header_ids(mime, mime.object_get_header(object, "References")), " ");
    out.in_reply_to = join(header_ids(mime, mime.object_get_header(object, "In-Reply-To")), " ");
  }
  return out;
}

// Splits the block into lower-case names and unfolded values first, so a folded Precedence value
// is compared as a whole. The text is made valid UTF-8 before it is split.
std::uint8_t bulk_level(std::string_view header_block) {
  const std::string text = make_valid_utf8(header_block);
  std::vector<std::pair<std::string, std::string>> headers;
  bool current = false;
  std::size_t start = 0;
  // With <=, a block that ends in a line break gets one more pass, where the empty row ends the
  // loop. A last line without a break sets start past the size, which ends it too.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view row(text.data() + start, end - start);
    start = end + 1;
    while (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (row.empty()) break;
    if (row.front() == ' ' || row.front() == '\t') {
      // True only while the last line read was a field or its continuation. It keeps
      // headers.back() from being used on an empty list, and a continuation after a line without a
      // colon from being added to an earlier field.
      if (current) {
        headers.back().second += ' ';
        headers.back().second += trim(row);
      }
      continue;
    }
    current = false;
    const std::size_t colon = row.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(ascii_lower(trim(row.substr(0, colon))), trim(row.substr(colon + 1)));
    current = true;
  }

  bool list = false;
  bool bulk = false;
  for (const auto& [name, value] : headers) {
    if (name == "list-id") {
      list = true;
    } else if (name == "list-unsubscribe") {
      bulk = true;
    } else if (name == "precedence") {
      const std::string level = ascii_lower(trim(value));
      if (level == "list") list = true;
      if (level == "bulk" || level == "junk") bulk = true;
    }
  }
  // The list level wins: a newsletter with both List-Id and List-Unsubscribe gives 2, one with
  // List-Unsubscribe alone gives 1.
  return list ? 2 : bulk ? 1 : 0;
}

// The sources are tried from strongest to weakest. A first message with the id "<a>" and no
// references gets "ref:<a>" through the fallback. A reply with References "<a> <b>" takes the
// first token and gets "ref:<a>" as well, so both share a thread. Changing the prefixes or the
// order would separate new messages from threads already stored.
std::string imap_thread_id(std::optional<std::uint64_t> gmail_thread, std::string_view references,
                           std::string_view in_reply_to, std::string_view fallback) {
  if (gmail_thread) return "gmthrid:" + std::to_string(*gmail_thread);
  if (auto token = first_token(references); !token.empty()) return "ref:" + token;
  if (auto token = first_token(in_reply_to); !token.empty()) return "ref:" + token;
  return "ref:" + trim(fallback);
}

namespace {

// A message without a Message-ID falls back to its record id, so such messages get separate
// threads instead of all meeting under one empty id.
std::string own_thread_id(const std::string& id, const ParsedEnvelope& parsed) {
  return imap_thread_id(parsed.gmail_thread, parsed.references, parsed.in_reply_to,
                        parsed.message_id.empty() ? id : parsed.message_id);
}

}  // namespace

MailRecord mail_record_from_envelope(std::string_view account, std::string_view folder,
                                     std::span<const std::string> own_addresses,
                                     std::uint32_t uidvalidity, std::uint32_t uid,
                                     const ParsedEnvelope& parsed) {
  MailRecord record;
  record.id = imap_message_id(account, folder, uidvalidity, uid);
  record.account = std::string(account);
  record.thread_id = own_thread_id(record.id, parsed);
  record.from_email = parsed.from_email;
  record.received_at = parsed.received_at;
  record.subject = parsed.subject;
  record.from_name = parsed.from_name;
  record.is_read = parsed.seen;
  record.is_starred = parsed.flagged;
  // Nothing in a parsed envelope tells whether there are attachments, so the record starts out
  // without them.
  record.has_attachments = false;
  // The folder decides before the address does, so mail sent from an alias missing in
  // own_addresses still counts as outbound.
  if (is_sent_folder_name(folder)) {
    record.direction = "outbound";
  } else if (!own_addresses.empty()) {
    const std::string sender = to_lower(trim(parsed.from_email));
    const bool own =
        std::any_of(own_addresses.begin(), own_addresses.end(),
                    [&](const std::string& address) { return to_lower(trim(address)) == sender; });
    record.direction = own ? "outbound" : "inbound";
  }
  return record;
}

// Uses the same id and thread rules as mail_record_from_envelope, but sets no direction and does
// not carry over the flagged state.
SpamRecord spam_record_from_envelope(std::string_view account, std::string_view folder,
                                     std::uint32_t uidvalidity, std::uint32_t uid,
                                     const ParsedEnvelope& parsed) {
  SpamRecord record;
  record.id = imap_message_id(account, folder, uidvalidity, uid);
  record.account = std::string(account);
  record.thread_id = own_thread_id(record.id, parsed);
  record.from_email = parsed.from_email;
  record.received_at = parsed.received_at;
  record.subject = parsed.subject;
  record.from_name = parsed.from_name;
  record.is_read = parsed.seen;
  record.has_attachments = false;
  return record;
}

std::vector<SpamRecord> collect_spam_records(const std::vector<ImapEnvelope>& envelopes,
                                             std::string_view account, std::string_view folder,
                                             std::uint32_t uidvalidity) {
  std::vector<SpamRecord> out;
  for (const auto& envelope : envelopes) {
    const auto parsed = parse_header_fields(envelope);
    // A message without a sender or a readable date is left out and the rest of the batch goes on.
    // The result can therefore be shorter than the input, so the two must not be matched by index.
    if (!parsed) continue;
    out.push_back(spam_record_from_envelope(account, folder, uidvalidity, envelope.uid, *parsed));
  }
  return out;
}

}  // namespace kelm::ingest
