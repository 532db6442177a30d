#include "ingest/imap_bodies.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/text.h"
#include "mailtext/mail_text.h"
#include "mailtext/text_html.h"
#include "ingest/mime_message.h"

namespace kelm::ingest {
namespace {

constexpr std::uint32_t kLargestUid = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint32_t> decimal_u32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > kLargestUid) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t one_past(std::uint32_t uid) { return uid == kLargestUid ? uid : uid + 1; }

void collect_addresses(const MimeLibrary& mime, InternetAddressList* list,
                       std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int count = mime.address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = mime.address_list_get_address(list, i);
    if (mime.is_a(address, mime.types.address_group)) {
      collect_addresses(mime,
                        mime.address_group_get_members(
                            mime.as<InternetAddressGroup>(address, mime.types.address_group)),
                        out);
    } else if (mime.is_a(address, mime.types.address_mailbox)) {
      const char* addr = mime.address_mailbox_get_addr(
          mime.as<InternetAddressMailbox>(address, mime.types.address_mailbox));
      if (addr != nullptr && *addr != '\0') out.push_back(make_valid_utf8(addr));
    }
  }
}

// The addresses of one address header, groups flattened in order, name-only entries left out.
std::vector<std::string> address_list(const MimeLibrary& mime, InternetAddressList* header) {
  std::vector<std::string> out;
  collect_addresses(mime, header, out);
  return out;
}

std::string part_text(const MimeLibrary& mime, GMimeTextPart* part) {
  char* text = mime.text_part_get_text(part);
  if (text == nullptr) return {};
  std::string out = make_valid_utf8(text);
  g_free(text);
  return out;
}

struct Bodies {
  std::optional<std::string> text;
  std::optional<std::string> html;
};

// The first inline text/plain and text/html parts, depth first. Attached messages and
// attachments are not the message's own body.
void find_bodies(const MimeLibrary& mime, GMimeObject* object, Bodies& found) {
  if (object == nullptr || (found.text && found.html)) return;
  if (mime.is_a(object, mime.types.multipart)) {
    GMimeMultipart* multipart = mime.as<GMimeMultipart>(object, mime.types.multipart);
    const int count = mime.multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) find_bodies(mime, mime.multipart_get_part(multipart, i), found);
    return;
  }
  if (!mime.is_a(object, mime.types.text_part) ||
      mime.part_is_attachment(mime.as<GMimePart>(object, mime.types.part)))
    return;
  GMimeContentType* type = mime.object_get_content_type(object);
  if (mime.content_type_is_type(type, "text", "plain")) {
    if (!found.text)
      found.text = part_text(mime, mime.as<GMimeTextPart>(object, mime.types.text_part));
  } else if (mime.content_type_is_type(type, "text", "html")) {
    if (!found.html)
      found.html = part_text(mime, mime.as<GMimeTextPart>(object, mime.types.text_part));
  }
}

// Whether the object or a part below it is marked for the reader to save rather than read: a
// Content-Disposition of "attachment", whatever the part's type (a forwarded message included).
bool holds_attachment(const MimeLibrary& mime, GMimeObject* object) {
  if (object == nullptr) return false;
  if (mime.is_a(object, mime.types.multipart)) {
    GMimeMultipart* multipart = mime.as<GMimeMultipart>(object, mime.types.multipart);
    const int count = mime.multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (holds_attachment(mime, mime.multipart_get_part(multipart, i))) return true;
    }
    return false;
  }
  const char* disposition = mime.object_get_header(object, "Content-Disposition");
  if (disposition == nullptr) return false;
  std::string_view value(disposition);
  value = value.substr(0, value.find(';'));
  return ascii_iequals(trim_ascii(value), "attachment");
}

}  // namespace

Result<ImapId> parse_imap_id(std::string_view account, std::string_view id) {
  const std::string quoted = "'" + std::string(id) + "'";
  std::string prefix = "imap:";
  prefix += account;
  prefix += ':';
  if (!id.starts_with(prefix)) return fail(quoted + " is not an IMAP id for this account");
  const std::string_view rest = id.substr(prefix.size());

  // From the right, so that a folder keeps any colons of its own.
  const std::size_t last = rest.rfind(':');
  const auto uid = decimal_u32(last == std::string_view::npos ? rest : rest.substr(last + 1));
  if (!uid) return fail(quoted + " has no UID");
  if (last == std::string_view::npos) return fail(quoted + " has no UIDVALIDITY");
  const std::string_view before = rest.substr(0, last);
  const std::size_t second = before.rfind(':');
  const auto uidvalidity =
      decimal_u32(second == std::string_view::npos ? before : before.substr(second + 1));
  if (!uidvalidity) return fail(quoted + " has no UIDVALIDITY");
  if (second == std::string_view::npos) return fail(quoted + " has no folder");
  return ImapId{
      .folder = std::string(before.substr(0, second)), .uidvalidity = *uidvalidity, .uid = *uid};
}

std::vector<std::string> group_by_folder(std::string_view account, std::vector<std::string> ids) {
  // Each id's group (its folder, or the id itself for one that names none) in order of first
  // appearance, beside the id's position in the queue.
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // (group, position)
  std::vector<std::string> groups;
  ranked.reserve(ids.size());
  for (std::size_t k = 0; k < ids.size(); ++k) {
    auto parsed = parse_imap_id(account, ids[k]);
    std::string group = parsed ? std::move(parsed->folder) : ":" + ids[k];
    const auto known = std::find(groups.begin(), groups.end(), group);
    const std::size_t rank = static_cast<std::size_t>(known - groups.begin());
    if (known == groups.end()) groups.push_back(std::move(group));
    ranked.emplace_back(rank, k);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> grouped;
  grouped.reserve(ids.size());
  for (const auto& [rank, k] : ranked) grouped.push_back(std::move(ids[k]));
  return grouped;
}

Result<void> mail_reader_ready() {
  const auto mime = mime_library();
  if (!mime) return fail(mime.error());
  return ok();
}

Result<FetchedBody> parse_message_body(std::string raw_message, std::string_view id) {
  KELM_TRY(const MimeLibrary* library, mime_library());
  const MimeLibrary& mime = *library;
  auto message = parse_mime_message(mime, raw_message);
  // The reader holds a copy of its own; a large mail is not kept twice while it is read.
  std::string().swap(raw_message);
  if (!message) return fail("could not parse the message body for '" + std::string(id) + "'");

  FetchedBody body;
  body.to = address_list(mime, mime.message_get_to(message.get()));
  body.cc = address_list(mime, mime.message_get_cc(message.get()));

  Bodies found;
  GMimeObject* root = mime.message_get_mime_part(message.get());
  find_bodies(mime, root, found);
  // A multipart whose boundary never appears holds the whole text in its prologue; that is still
  // the message the sender wrote.
  if (!found.text && !found.html && mime.is_a(root, mime.types.multipart) &&
      mime.multipart_get_count(mime.as<GMimeMultipart>(root, mime.types.multipart)) == 0) {
    if (const char* prologue =
            mime.multipart_get_prologue(mime.as<GMimeMultipart>(root, mime.types.multipart));
        prologue != nullptr && *prologue != '\0') {
      found.text = make_valid_utf8(prologue);
    }
  }
  body.has_attachments = holds_attachment(mime, root);
  message.reset();

  // Not GMime's own text-to-HTML filter: its link finder ends a link after an IPv4 address
  // ("http://10.0.0.1/admin" opened "http://10.0.0.1/"), so a click went elsewhere than shown.
  if (found.text && !found.html) found.html = mailtext::plain_text_to_html(*found.text);
  // The part's Content-Type says it is HTML; its tags are no guess.
  if (!found.text && found.html)
    found.text = mailtext::mail_html_to_text(*found.html, mailtext::BodyKind::kHtml);
  body.text = std::move(found.text);
  body.html = std::move(found.html);
  return body;
}

std::vector<SweepWindow> plan_sweep_windows(const ImapCursor& cursor, SweepState& state,
                                            std::string_view cutoff, std::uint32_t budget) {
  std::vector<SweepWindow> windows;
  // std::map walks the folders in byte order of their names.
  for (const auto& [folder, position] : cursor) {
    if (budget == 0) break;
    auto [entry, made] = state.try_emplace(folder);
    FolderSweep& sweep = entry->second;
    if (made || sweep.uidvalidity != position.uidvalidity) {
      sweep = FolderSweep{.uidvalidity = position.uidvalidity,
                          .top = position.last_uid,
                          .below = one_past(position.last_uid),
                          .swept_at = std::nullopt};
    }
    if (sweep.below <= 1) {
      if (sweep.swept_at && std::string_view(*sweep.swept_at) >= cutoff) continue;
      // swept_at keeps the last completion until this new cycle completes.
      sweep.top = position.last_uid;
      sweep.below = one_past(position.last_uid);
    }
    std::uint32_t below = sweep.below;
    while (budget > 0 && below >= 2) {
      const std::uint32_t n = std::min({budget, below - 1, kSweepWindowSize});
      windows.push_back(SweepWindow{
          .folder = folder, .uidvalidity = sweep.uidvalidity, .low = below - n, .high = below - 1});
      below -= n;
      budget -= n;
    }
  }
  return windows;
}

void forget_sweeps_ahead(SweepState& state, std::string_view now) {
  for (auto& [folder, sweep] : state) {
    if (sweep.swept_at && std::string_view(*sweep.swept_at) > now) sweep.swept_at.reset();
  }
}

void mark_window_read(SweepState& state, const SweepWindow& window, std::string_view started) {
  const auto entry = state.find(window.folder);
  if (entry == state.end()) return;
  FolderSweep& sweep = entry->second;
  if (sweep.uidvalidity != window.uidvalidity || window.low >= sweep.below) return;
  sweep.below = window.low;
  if (sweep.below <= 1) sweep.swept_at = std::string(started);
}

std::pair<bool, bool> seen_and_flagged(const ImapValue& flags) {
  bool seen = false;
  bool flagged = false;
  if (!flags.is_list()) return {seen, flagged};
  for (const auto& flag : flags.items) {
    auto name = flag.string_or_atom();
    if (!name) continue;
    std::string_view bare = *name;
    while (!bare.empty() && bare.front() == '\\') bare.remove_prefix(1);
    const std::string lower = ascii_lower(bare);
    if (lower == "seen") seen = true;
    if (lower == "flagged") flagged = true;
  }
  return {seen, flagged};
}

}  // namespace kelm::ingest
