#include "mailtext/mail_text.h"

#include <glib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/regex.h"
#include "core/text.h"

namespace kelm::mailtext {
namespace {

// The text must be valid UTF-8 (callers make it so first).
void append_char(std::string& out, char32_t c) {
  char buffer[6];
  const int n = g_unichar_to_utf8(static_cast<gunichar>(c), buffer);
  out.append(buffer, static_cast<std::size_t>(n));
}

constexpr std::array<std::string_view, 10> kHtmlMarkers = {
    "<div", "<table", "<html", "<body", "<span", "<p ", "<p>", "<br", "<td", "<a href"};

constexpr std::array<std::string_view, 12> kLineBreakTags = {
    "p", "br", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "div", "table"};

constexpr std::array<std::pair<std::string_view, char32_t>, 29> kHtmlEntities = {{
    {"shy", 0x00AD},    {"nbsp", 0x00A0},   {"amp", U'&'},      {"lt", U'<'},
    {"gt", U'>'},       {"quot", U'"'},     {"apos", U'\''},    {"mdash", 0x2014},
    {"ndash", 0x2013},  {"hellip", 0x2026}, {"lsquo", 0x2018},  {"rsquo", 0x2019},
    {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"bull", 0x2022},   {"middot", 0x00B7},
    {"copy", 0x00A9},   {"reg", 0x00AE},    {"trade", 0x2122},  {"euro", 0x20AC},
    {"pound", 0x00A3},  {"yen", 0x00A5},    {"deg", 0x00B0},    {"times", 0x00D7},
    {"frac12", 0x00BD}, {"eacute", 0x00E9}, {"egrave", 0x00E8}, {"uuml", 0x00FC},
    {"zwnj", 0x200C},
}};

bool is_invisible(char32_t c) {
  return c == 0x00AD || (c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF;
}

bool looks_like_html(std::string_view text) {
  std::size_t opens = 0;
  for (char c : text) opens += c == '<' ? 1 : 0;
  if (opens < 3) return false;
  int markers = 0;
  for (auto marker : kHtmlMarkers) markers += text.find(marker) != std::string_view::npos ? 1 : 0;
  return markers >= 2;
}

std::string strip_tags(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    const std::size_t close = text.find('>', i + 1);
    if (close == std::string_view::npos) break;  // an unclosed tag swallows the rest
    std::string_view tag = text.substr(i + 1, close - i - 1);
    while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    const std::string name = ascii_lower(html_tag_name(tag));
    if (name == "style" || name == "script") {
      const std::string closing = "</" + name + ">";
      const std::size_t end = lowered.find(closing, close + 1);
      if (end == std::string::npos) break;
      i = end + closing.size();
      continue;
    }
    for (auto line_break : kLineBreakTags) {
      if (name == line_break) {
        out.push_back('\n');
        break;
      }
    }
    i = close + 1;
  }
  return out;
}

std::optional<char32_t> numeric_entity(std::string_view name) {
  if (name.empty() || name[0] != '#') return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    base = 16;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : name) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<char32_t> named_entity(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (const auto& [entity, c] : kHtmlEntities) {
    if (entity == lowered) return c;
  }
  return std::nullopt;
}

std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    // Look for ';' among the next 12 characters.
    std::size_t j = i + 1;
    std::optional<std::size_t> semicolon;
    for (int seen = 0; seen < 12 && j < text.size(); ++seen) {
      if (text[j] == ';') {
        semicolon = j;
        break;
      }
      std::size_t length = 1;
      utf8_char_at(text, j, length);
      j += length;
    }
    std::optional<char32_t> decoded;
    if (semicolon && *semicolon > i + 1) {
      const std::string_view name = text.substr(i + 1, *semicolon - i - 1);
      decoded = name[0] == '#' ? numeric_entity(name) : named_entity(name);
    }
    if (!decoded) {
      out.push_back('&');
      ++i;
      continue;
    }
    append_char(out, *decoded);
    i = *semicolon + 1;
  }
  return out;
}

std::string drop_invisible_and_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    const char32_t c = utf8_char_at(text, i, length);
    if (!is_invisible(c) && c != U'\r') out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string replace_nbsp(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t length = 1;
    const char32_t c = utf8_char_at(line, i, length);
    if (c == 0x00A0) {
      out.push_back(' ');
    } else {
      out.append(line.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

constinit const Pattern kBoilerplateSentence(
    R"re((?i)\b(not\s+the\s+(intended\s+)?(recipient|addressee)|intended\s+(solely|only|exclusively)\s+for\s+the\s+(use\s+of\s+the\s+)?(addressee|intended|named|individual|person|recipient)|(received|got)\s+this\s+(e-?mail|message|communication|transmission)\s+(by\s+mistake|in\s+error)|notify\s+the\s+sender\s+(immediately|at\s+once|by\s+(return|reply))|(strictly\s+)?prohibited\s+(to|from)\s+(read|cop|us|disclos|distribut|dissem|print|forward)|(disclosure|copying|distribution|dissemination)\b[^.]{0,80}\b(is|are)\s+(strictly\s+)?prohibited|(e-?mail|message|communication|transmission)\s+(\([^)]{0,40}\)\s+)?(and\s+(any|all)\s+(of\s+its\s+)?(attachments?|files?)[^.]{0,40}?\s+)?(is|are|may\s+be|may\s+contain|contains?)\s+(strictly\s+)?(confidential|privileged)|if\s+(you|this|it)\s+(did|do|does|have|has|had|was|were)\s*n[o'’]?t\s+(\w+\s+){0,2}?(make|made|perform(ed)?|authori[sz]ed?|initiated?|request(ed)?|carr(y|ied)\s+out|recogni[sz]e|attempt(ed)?|placed?|generated?|order(ed)?|sign(ed)?\s+up\s+for)\s+(this|these|that|such)\b|if\s+(this|it)\s+was\s*n[o'’]?t\s+you\b|if\s+you\s+did\s*n[o'’]?t\s+(sign\s+up|create\s+(an|this)\s+account)|click\s+here\s+to\s+unsubscribe|unsubscribe\s+(here|from\s+(this|these|our|all|future))|to\s+unsubscribe,?\s+(click|visit|go|use|follow)|to\s+stop\s+receiving|opt[\s-]out\s+of\s+(these|future|our|all)|(update|manage|change)\s+your\s+(e-?mail\s+|notification\s+|subscription\s+|communication\s+|mailing\s+)?preferences|you\s+(are|'re|’re)\s+receiving\s+this|view\s+(this|it|the)\s+(e-?mail\s+)?in\s+(your\s+|a\s+)?(web\s+)?browser|questions\?\s*(just\s+)?(reply|respond|hit\s+reply|write\s+back)\b|(just\s+)?(reply|respond)\s+to\s+this\s+e-?mail\s+if\s+you\s+have\s+(any\s+)?(questions?|queries|concerns?)|(our|the)\s+((customer\s+)?(support|success|care|help)\s+)?team\s+is\s+(always\s+)?(here|happy|ready|available|standing\s+by)\s+to\s+help))re");

constexpr std::array<std::string_view, 3> kForwardMarkers = {
    "---------- forwarded message", "begin forwarded message", "-----original message-----"};

constexpr std::array<std::string_view, 8> kDisclaimerHeadings = {
    "disclaimer",         "legal notice",           "confidentiality",
    "legal disclaimer",   "email disclaimer",       "confidentiality notice",
    "privileged confidential", "privileged and confidential"};

constexpr std::array<std::string_view, 6> kHeaderPrefixes = {"From:", "Sent:",    "To:",
                                                             "Cc:",   "Subject:", "Date:"};

// Letters and digits kept, everything else a separator; ASCII letters lower-cased.
std::string normalised_words(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    const char32_t c = utf8_char_at(text, i, length);
    if (g_unichar_isalnum(static_cast<gunichar>(c))) {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      out += ascii_lower(text.substr(i, length));
    } else {
      pending_space = true;
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string html_tag_name(std::string_view tag) {
  std::size_t n = 0;
  while (n < tag.size() && ((tag[n] >= 'a' && tag[n] <= 'z') || (tag[n] >= 'A' && tag[n] <= 'Z') ||
                            (tag[n] >= '0' && tag[n] <= '9'))) {
    ++n;
  }
  return std::string(tag.substr(0, n));
}

std::string mail_html_to_text(std::string_view body, BodyKind kind) {
  std::string text = make_valid_utf8(body);
  if (kind == BodyKind::kHtml || looks_like_html(text)) text = strip_tags(text);
  text = decode_entities(text);
  text = drop_invisible_and_cr(text);
  std::vector<std::string> kept;
  bool previous_blank = false;
  for (std::string_view raw : split_lines(text)) {
    std::string line = trim_end(replace_nbsp(raw));
    const bool blank = trim(line).empty();
    if (!blank || (!kept.empty() && !previous_blank)) kept.push_back(blank ? std::string() : line);
    previous_blank = blank;
  }
  while (!kept.empty() && trim(kept.back()).empty()) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += kept[i];
  }
  return out;
}

std::string strip_quoted_history(std::string_view input, Disclaimers disclaimers) {
  const std::string text = make_valid_utf8(input);
  std::string out;
  bool any = false;
  for (std::string_view raw : split_lines(text)) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string t = trim(raw);
    if (t == "--") break;
    if (!t.empty() && t.front() == '>') continue;
    // Every marker is ASCII, and no letter outside ASCII lower-cases into one that could complete
    // a marker (only U+212A becomes "k", and U+0130 "i" with a combining dot after it), so the
    // ASCII letters alone are lowered: the full Unicode lowering of each line was most of the cost
    // of reading mail that is not all ASCII.
    const std::string l = ascii_lower(t);
    if (l.starts_with("on ") && l.ends_with("wrote:")) break;
    if (l.starts_with(std::string(32, '_'))) break;
    bool forward = false;
    for (auto marker : kForwardMarkers) forward = forward || l.find(marker) != std::string::npos;
    if (forward) break;
    if (disclaimers == Disclaimers::kDrop) {
      const std::string words = normalised_words(t);
      bool heading = false;
      for (auto h : kDisclaimerHeadings) heading = heading || words == h;
      if (heading) break;
      if (kBoilerplateSentence.matches(t)) continue;
    }
    bool header = false;
    for (auto prefix : kHeaderPrefixes) header = header || t.starts_with(prefix);
    if (header || t.empty()) continue;
    if (any) out.push_back('\n');
    out += t;
    any = true;
  }
  return out;
}

}  // namespace kelm::mailtext
