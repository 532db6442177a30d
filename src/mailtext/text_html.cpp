#include "mailtext/text_html.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kelm::mailtext {
namespace {

// What goes before a link's text to make its address.
enum class LinkKind : std::uint8_t { kAsWritten, kWeb, kMail };

std::string_view href_prefix(LinkKind kind) {
  switch (kind) {
    case LinkKind::kAsWritten:
      return "";
    case LinkKind::kWeb:
      return "http://";
    case LinkKind::kMail:
      return "mailto:";
  }
  return "";
}

struct Link {
  std::size_t begin = 0;
  std::size_t end = 0;
  LinkKind kind = LinkKind::kAsWritten;
};

struct Prefix {
  std::string_view text;
  LinkKind kind;
};

// Only schemes a browser opens as a page or a new message.
constexpr std::array<Prefix, 4> kPrefixes = {{
    {"https://", LinkKind::kAsWritten},
    {"http://", LinkKind::kAsWritten},
    {"mailto:", LinkKind::kAsWritten},
    {"www.", LinkKind::kWeb},
}};

// Characters that end an address wherever they stand: none of them may appear unencoded in one,
// and mail text uses them to enclose addresses.
constexpr std::string_view kAddressDelimiters = "<>\"`";
// Characters that end a sentence or a phrase more often than an address: dropped from its end.
constexpr std::string_view kTrailingPunctuation = "?!.,:;*_~'";
// Characters after a bare mail address that make it part of a longer address or path.
constexpr std::string_view kAddressContinues = "_@/%=#+&";
// Characters of a mail address's local part that address parsers agree on.
constexpr std::string_view kLocalPartSymbols = "._%+-";

// The text is valid UTF-8 (the caller makes it so).
char32_t char_before(std::string_view text, std::size_t i) {
  const char* previous = g_utf8_find_prev_char(text.data(), text.data() + i);
  return previous == nullptr ? U'\0' : g_utf8_get_char(previous);
}

bool is_alnum(char32_t c) { return g_unichar_isalnum(static_cast<gunichar>(c)) != FALSE; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Invisible characters (bidirectional controls, zero-width marks) and control characters make the
// text of an address read otherwise than the address itself.
bool hides_text(char32_t c) {
  const GUnicodeType type = g_unichar_type(static_cast<gunichar>(c));
  return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT;
}

// A link may not begin inside a word: "xhttp://…" or "svn+http://…" would show more than it opens.
bool begins_a_word(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char32_t previous = char_before(text, at);
  if (previous < 0x80 && std::string_view("+-._@").find(static_cast<char>(previous)) !=
                             std::string_view::npos)
    return false;
  return !is_alnum(previous);
}

// The end of the run of address characters that starts at `at`, and whether it holds a character
// that disqualifies it.
std::size_t run_end(std::string_view text, std::size_t at, bool& hidden) {
  hidden = false;
  std::size_t i = at;
  while (i < text.size()) {
    std::size_t length = 1;
    const char32_t c = utf8_char_at(text, i, length);
    if (is_unicode_space(c)) break;
    if (c < 0x80 && kAddressDelimiters.find(static_cast<char>(c)) != std::string_view::npos) break;
    if (hides_text(c)) hidden = true;
    i += length;
  }
  return i;
}

// The run without the punctuation that ends the sentence around it, and without closing brackets
// that close one opened before it: "(see http://x.org/a_(b))." keeps "http://x.org/a_(b)".
std::size_t trimmed_end(std::string_view text, std::size_t begin, std::size_t end) {
  constexpr std::string_view kOpening = "([{";
  constexpr std::string_view kClosing = ")]}";
  // Counted once and kept up to date as the end moves: a run of a million ")" stays linear.
  std::array<std::size_t, 3> opened{};
  std::array<std::size_t, 3> closed{};
  for (std::size_t i = begin; i < end; ++i) {
    if (const auto k = kOpening.find(text[i]); k != std::string_view::npos) ++opened[k];
    if (const auto k = kClosing.find(text[i]); k != std::string_view::npos) ++closed[k];
  }
  while (end > begin) {
    const char last = text[end - 1];
    const auto k = kClosing.find(last);
    if (k != std::string_view::npos && opened[k] < closed[k]) {
      --closed[k];
    } else if (kTrailingPunctuation.find(last) == std::string_view::npos) {
      break;
    }
    --end;
  }
  return end;
}

// A web address needs a host after its prefix; a mailto: link something to write to.
bool has_host(std::string_view text, std::size_t after_prefix, std::size_t end) {
  if (after_prefix >= end) return false;
  if (text[after_prefix] == '[') return true;
  std::size_t length = 1;
  return is_alnum(utf8_char_at(text, after_prefix, length));
}

void find_web_links(std::string_view text, std::vector<Link>& links,
                    std::vector<Link>& refused) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool may_start = c == 'h' || c == 'H' || c == 'm' || c == 'M' || c == 'w' || c == 'W';
    const Prefix* prefix = nullptr;
    if (may_start && begins_a_word(text, i)) {
      for (const Prefix& candidate : kPrefixes) {
        if (ascii_istarts_with(text.substr(i), candidate.text)) {
          prefix = &candidate;
          break;
        }
      }
    }
    if (prefix == nullptr) {
      ++i;
      continue;
    }
    bool hidden = false;
    const std::size_t end = run_end(text, i, hidden);
    const std::size_t kept = trimmed_end(text, i, end);
    if (!hidden && has_host(text, i + prefix->text.size(), kept)) {
      links.push_back(Link{i, kept, prefix->kind});
    } else {
      // Nothing inside a refused run is linked either: a part of it would show less than it is.
      refused.push_back(Link{i, end, prefix->kind});
    }
    i = end;
  }
}

bool is_local_char(char c) {
  return is_ascii_alnum(c) || kLocalPartSymbols.find(c) != std::string_view::npos;
}

bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }

// A bare mail address around the "@" at `at`, within [low, high); none when the address would be
// only a part of the word it stands in.
std::optional<Link> address_at(std::string_view text, std::size_t low, std::size_t high,
                               std::size_t at) {
  std::size_t begin = at;
  while (begin > low && is_local_char(text[begin - 1])) --begin;
  while (begin < at && text[begin] == '.') ++begin;
  std::size_t end = at + 1;
  while (end < high && is_domain_char(text[end])) ++end;
  while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
  if (begin == at || end == at + 1) return std::nullopt;

  const std::string_view domain = text.substr(at + 1, end - at - 1);
  if (domain.find('.') == std::string_view::npos || domain.find("..") != std::string_view::npos ||
      domain.front() == '-' || domain.front() == '.')
    return std::nullopt;
  if (begin > 0) {
    const char32_t previous = char_before(text, begin);
    if (is_alnum(previous) || (previous < 0x80 && is_local_char(static_cast<char>(previous))))
      return std::nullopt;
  }
  if (end < text.size()) {
    std::size_t length = 1;
    const char32_t next = utf8_char_at(text, end, length);
    if (is_alnum(next) || (next < 0x80 && kAddressContinues.find(static_cast<char>(next)) !=
                                               std::string_view::npos))
      return std::nullopt;
  }
  return Link{begin, end, LinkKind::kMail};
}

void find_addresses(std::string_view text, std::size_t low, std::size_t high,
                    std::vector<Link>& links) {
  std::size_t from = low;
  while (from < high) {
    const std::size_t at = text.find('@', from);
    if (at == std::string_view::npos || at >= high) return;
    if (auto link = address_at(text, low, high, at)) {
      links.push_back(*link);
      from = link->end;
    } else {
      from = at + 1;
    }
  }
}

// Web links first, then bare addresses in the text between them, in text order.
std::vector<Link> find_links(std::string_view text) {
  std::vector<Link> web;
  std::vector<Link> taken;
  find_web_links(text, web, taken);
  taken.insert(taken.end(), web.begin(), web.end());
  std::sort(taken.begin(), taken.end(),
            [](const Link& a, const Link& b) { return a.begin < b.begin; });
  std::vector<Link> links;
  std::size_t low = 0;
  for (const Link& span : taken) {
    find_addresses(text, low, span.begin, links);
    low = span.end;
  }
  find_addresses(text, low, text.size(), links);
  links.insert(links.end(), web.begin(), web.end());
  std::sort(links.begin(), links.end(),
            [](const Link& a, const Link& b) { return a.begin < b.begin; });
  return links;
}

void append_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "<br>\n";
        break;
      case '\n':
        out += "<br>\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

}  // namespace

std::string plain_text_to_html(std::string_view input) {
  std::string valid;
  if (!valid_utf8(input)) {
    valid = make_valid_utf8(input);
    input = valid;
  }
  std::string out;
  out.reserve(input.size() + input.size() / 8);
  std::size_t written = 0;
  for (const Link& link : find_links(input)) {
    append_escaped(out, input.substr(written, link.begin - written));
    const std::string_view shown = input.substr(link.begin, link.end - link.begin);
    out += "<a href=\"";
    out += href_prefix(link.kind);
    append_escaped(out, shown);
    out += "\">";
    append_escaped(out, shown);
    out += "</a>";
    written = link.end;
  }
  append_escaped(out, input.substr(written));
  return out;
}

}  // namespace kelm::mailtext
