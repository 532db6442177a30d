/*
 * Turns a mail's body into plain text, and cuts a message down to what its sender newly wrote. The
 * first path copies the body into one valid UTF-8 string, then strips tags, decodes entities,
 * drops invisible characters and tidies lines, each stage rewriting that string and shrinking it
 * at its end. The second path walks the text line by line: some lines are skipped, while others
 * end the walk, so that nothing after them is kept. Both paths make the text valid UTF-8 before
 * any helper steps through it by character.
 */
#include "mailtext/mail_text.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/regex.h"
#include "core/text.h"

namespace kelm::mailtext {
namespace {

// Searched for as written, so only lower-case markup counts. The array's size must match its
// entries: a spare slot would hold an empty string, which is found in every text and would count
// as a marker.
constexpr std::array<std::string_view, 10> kHtmlMarkers = {
    "<div", "<table", "<html", "<body", "<span", "<p ", "<p>", "<br", "<td", "<a href"};

// Lower-case, because strip_tags compares them with a lowered name. Opening and closing tags both
// match, so "<p>a</p>" becomes "\na\n", and clean_lines later removes the surplus breaks.
constexpr std::array<std::string_view, 12> kLineBreakTags = {
    "p", "br", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "div", "table"};

// Keys must be lower-case, since named_entity lowers the name it looks up. The soft hyphen and the
// zero-width non-joiner are decoded here only to be removed by drop_invisible_and_cr.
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

// Guesses whether a body not declared as HTML is HTML all the same. It takes at least three "<"
// and two different markers, each counted once however often it occurs: "<div>a<br>b</div>" passes
// with three and two, while a plain text with a few comparisons in it does not.
bool looks_like_html(std::string_view text) {
  std::size_t opens = 0;
  for (char c : text) opens += c == '<' ? 1 : 0;
  if (opens < 3) return false;
  int markers = 0;
  for (auto marker : kHtmlMarkers) markers += text.find(marker) != std::string_view::npos ? 1 : 0;
  return markers >= 2;
}

// The stages of mail_html_to_text rewrite one working copy in place, so that a body of many
// megabytes is held once more and not once per stage: none of them writes more bytes than it has
// read (a tag writes at most one "\n", an entity is longer than its character, a cleaned line no
// longer than the line), so the write position never passes the read position.

// Where the closing tag "</" + name + ">" begins at or after `from`, its letters compared without
// regard to ASCII case; npos when there is none.
std::size_t find_closing_tag(std::string_view text, std::size_t from, std::string_view name) {
  // The 3 stands for "</" and ">", so for "style" the candidate is 8 bytes. Near the end of the
  // text substr returns fewer, which the size test below rejects.
  const std::size_t length = name.size() + 3;
  for (std::size_t at = text.find("</", from); at != std::string_view::npos;
       at = text.find("</", at + 2)) {
    const std::string_view candidate = text.substr(at, length);
    if (candidate.size() == length && candidate.back() == '>' &&
        ascii_iequals(candidate.substr(2, name.size()), name))
      return at;
  }
  return std::string_view::npos;
}

void strip_tags(std::string& text) {
  // This view looks at the same bytes that are being overwritten. It stays valid because the
  // string is not resized until the loop is over, and what lies at or after i is still unread
  // input because w never passes i.
  const std::string_view read = text;
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < read.size()) {
    if (read[i] != '<') {
      text[w++] = read[i++];
      continue;
    }
    const std::size_t close = read.find('>', i + 1);
    if (close == std::string_view::npos) break;  // an unclosed tag swallows the rest
    std::string_view tag = read.substr(i + 1, close - i - 1);
    while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    // An owned copy, so the name does not depend on bytes of the buffer that are rewritten later.
    // A comment or doctype gives an empty name, matches nothing below and is dropped without a
    // line break.
    const std::string name = ascii_lower(html_tag_name(tag));
    if (name == "style" || name == "script") {
      // The content of these elements is code, not prose, so it is skipped whole, including any
      // "<" or ">" in it. Without a closing tag the rest of the text is dropped.
      const std::size_t end = find_closing_tag(read, close + 1, name);
      if (end == std::string_view::npos) break;
      i = end + name.size() + 3;
      continue;
    }
    for (auto line_break : kLineBreakTags) {
      if (name == line_break) {
        text[w++] = '\n';
        break;
      }
    }
    i = close + 1;
  }
  text.resize(w);
}

// Reads the part between "&" and ";", decimal or hexadecimal: "#8217" and "#x2019" both give
// U+2019. Returns nothing when no digits follow, when a character is not a digit of the base, or
// when the number is not a Unicode scalar value, and the caller then leaves the text as it stands.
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
    // Checked after each digit, so value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however many digits are given.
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

void decode_entities(std::string& text) {
  if (text.find('&') == std::string::npos) return;
  const std::string_view read = text;
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < read.size()) {
    if (read[i] != '&') {
      text[w++] = read[i++];
      continue;
    }
    // Look for ';' among the next 12 characters.
    std::size_t j = i + 1;
    std::optional<std::size_t> semicolon;
    // The semicolon itself must be among the 12, so a name has at most 11 characters. The bound
    // keeps a text full of bare ampersands from being searched to its end for each one.
    for (int seen = 0; seen < 12 && j < read.size(); ++seen) {
      if (read[j] == ';') {
        semicolon = j;
        break;
      }
      std::size_t length = 1;
      utf8_char_at(read, j, length);
      j += length;
    }
    std::optional<char32_t> decoded;
    if (semicolon && *semicolon > i + 1) {
      const std::string_view name = read.substr(i + 1, *semicolon - i - 1);
      decoded = name[0] == '#' ? numeric_entity(name) : named_entity(name);
    }
    // Only the ampersand is copied, and reading resumes right after it, so "AT&T" stays whole and
    // an entity that begins inside the window is still found.
    if (!decoded) {
      text[w++] = '&';
      ++i;
      continue;
    }
    // g_unichar_to_utf8 may write up to six bytes and adds no terminating NUL, so only the n bytes
    // it reports are copied.
    char buffer[6];
    const int n = g_unichar_to_utf8(static_cast<gunichar>(*decoded), buffer);
    std::copy_n(buffer, n, text.begin() + static_cast<std::ptrdiff_t>(w));
    w += static_cast<std::size_t>(n);
    // Reading goes on behind the semicolon and never returns to what was written, so each entity
    // is decoded once: "&amp;lt;" becomes "&lt;" and not "<".
    i = *semicolon + 1;
  }
  text.resize(w);
}

// Dropping each carriage return turns CRLF into the bare "\n" on which clean_lines splits.
void drop_invisible_and_cr(std::string& text) {
  const std::string_view read = text;
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < read.size()) {
    std::size_t length = 1;
    const char32_t c = utf8_char_at(read, i, length);
    if (!is_invisible(c) && c != U'\r') {
      for (std::size_t k = 0; k < length; ++k) text[w++] = read[i + k];
    }
    i += length;
  }
  text.resize(w);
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

// Keeps the non-blank lines, each without trailing white space (U+00A0 read as a space), and one
// empty line for each run of blank lines between them.
void clean_lines(std::string& text) {
  const std::string_view read = text;
  std::size_t w = 0;
  bool any = false;
  bool blank_before = false;
  std::size_t start = 0;
  // The test is <= so that an empty last line is visited too; start then becomes size + 1 and the
  // loop ends.
  while (start <= read.size()) {
    std::size_t end = read.find('\n', start);
    if (end == std::string_view::npos) end = read.size();
    const std::string line = trim_end(replace_nbsp(read.substr(start, end - start)));
    if (trim(line).empty()) {
      // Blank lines are only remembered, and written when a non-blank line follows. Those at the
      // start are forgotten because any is still false, and those at the end are never written:
      // "\na\n\n\nb\n" becomes "a\n\nb".
      blank_before = any;
    } else {
      if (any) text[w++] = '\n';
      if (blank_before) text[w++] = '\n';
      std::copy(line.begin(), line.end(), text.begin() + static_cast<std::ptrdiff_t>(w));
      w += line.size();
      any = true;
      blank_before = false;
    }
    start = end + 1;
  }
  text.resize(w);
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

// Tested against one trimmed line at a time, so a sentence wrapped over two lines matches only if
// one of them holds a whole alternative. A match anywhere drops the entire line, so a new
// alternative must be narrow enough not to occur in ordinary prose. The [^.] gaps keep a match
// from running past a full stop.
constinit const Pattern kBoilerplateSentence(
    R"re((?i)\b(not\s+the\s+(intended\s+)?(recipient|addressee)|intended\s+(solely|only|exclusively)\s+for\s+the\s+(use\s+of\s+the\s+)?(addressee|intended|named|individual|person|recipient)|(received|got)\s+this\s+(e-?mail|message|communication|transmission)\s+(by\s+mistake|in\s+error)|notify\s+the\s+sender\s+(immediately|at\s+once|by\s+(return|reply))|(strictly\s+)?prohibited\s+(to|from)\s+(read|cop|us|disclos|distribut|dissem|print|forward)|(disclosure|copying|distribution|dissemination)\b[^.]{0,80}\b(is|are)\s+(strictly\s+)?prohibited|(e-?mail|message|communication|transmission)\s+(\([^)]{0,40}\)\s+)?(and\s+(any|all)\s+(of\s+its\s+)?(attachments?|files?)[^.]{0,40}?\s+)?(is|are|may\s+be|may\s+contain|contains?)\s+(strictly\s+)?(confidential|privileged)|if\s+(you|this|it)\s+(did|do|does|have|has|had|was|were)\s*n[o'’]?t\s+(\w+\s+){0,2}?(make|made|perform(ed)?|authori[sz]ed?|initiated?|request(ed)?|carr(y|ied)\s+out|recogni[sz]e|attempt(ed)?|placed?|generated?|order(ed)?|sign(ed)?\s+up\s+for)\s+(this|these|that|such)\b|if\s+(this|it)\s+was\s*n[o'’]?t\s+you\b|if\s+you\s+did\s*n[o'’]?t\s+(sign\s+up|create\s+(an|this)\s+account)|click\s+here\s+to\s+unsubscribe|unsubscribe\s+(here|from\s+(this|these|our|all|future))|to\s+unsubscribe,?\s+(click|visit|go|use|follow)|to\s+stop\s+receiving|opt[\s-]out\s+of\s+(these|future|our|all)|(update|manage|change)\s+your\s+(e-?mail\s+|notification\s+|subscription\s+|communication\s+|mailing\s+)?preferences|you\s+(are|'re|’re)\s+receiving\s+this|view\s+(this|it|the)\s+(e-?mail\s+)?in\s+(your\s+|a\s+)?(web\s+)?browser|questions\?\s*(just\s+)?(reply|respond|hit\s+reply|write\s+back)\b|(just\s+)?(reply|respond)\s+to\s+this\s+e-?mail\s+if\s+you\s+have\s+(any\s+)?(questions?|queries|concerns?)|(our|the)\s+((customer\s+)?(support|success|care|help)\s+)?team\s+is\s+(always\s+)?(here|happy|ready|available|standing\s+by)\s+to\s+help))re");

// Must stay lower-case, because they are looked for in the lowered line. They may stand anywhere
// in it.
constexpr std::array<std::string_view, 3> kForwardMarkers = {
    "---------- forwarded message", "begin forwarded message", "-----original message-----"};

// Compared with the whole line after normalised_words, so an entry may hold only lower-case words
// with single spaces. "Privileged & Confidential:" loses its punctuation and becomes "privileged
// confidential", which is why that form is listed beside the one with "and".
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
      // A separator is written only once a further word follows, so none stands at either end and
      // a run of them gives one space: "** Legal  Notice: **" becomes "legal notice".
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

// Takes the leading ASCII letters and digits, so "br/" gives "br" and "h1 class=x" gives "h1". The
// case is kept, and a leading "/" gives an empty name, so callers strip the slash and lower the
// result themselves.
std::string html_tag_name(std::string_view tag) {
  std::size_t n = 0;
  while (n < tag.size() && ((tag[n] >= 'a' && tag[n] <= 'z') || (tag[n] >= 'A' && tag[n] <= 'Z') ||
                            (tag[n] >= '0' && tag[n] <= '9'))) {
    ++n;
  }
  return std::string(tag.substr(0, n));
}

// The order of the stages matters. Tags go before entities are decoded, so that an escaped
// "&lt;b&gt;" survives as the text "<b>". Invisible characters and line ends come after decoding,
// so that those written as entities are treated like the rest. Entities are decoded in plain
// bodies as well.
std::string mail_html_to_text(std::string_view body, BodyKind kind) {
  std::string text = make_valid_utf8(body);
  if (kind == BodyKind::kHtml || looks_like_html(text)) strip_tags(text);
  decode_entities(text);
  drop_invisible_and_cr(text);
  clean_lines(text);
  return text;
}

std::string strip_quoted_history(std::string_view input, Disclaimers disclaimers) {
  // Must outlive the loop, since the lines from split_lines are views into it.
  const std::string text = make_valid_utf8(input);
  std::string out;
  bool any = false;
  for (std::string_view raw : split_lines(text)) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string t = trim(raw);
    // Trimming has already removed the trailing space of the usual signature separator "-- ", so
    // both spellings end the message here.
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
    // A heading ends the message, because the notice below it is taken to run to the end. A
    // boilerplate sentence costs only its own line, since the sender's words may follow it.
    if (disclaimers == Disclaimers::kDrop) {
      const std::string words = normalised_words(t);
      bool heading = false;
      for (auto h : kDisclaimerHeadings) heading = heading || words == h;
      if (heading) break;
      if (kBoilerplateSentence.matches(t)) continue;
    }
    bool header = false;
    for (auto prefix : kHeaderPrefixes) header = header || t.starts_with(prefix);
    // Header lines are skipped without ending the walk, and the prefixes are matched with their
    // case. Blank lines go too, so the result has one "\n" between kept lines and paragraphs are
    // no longer set apart.
    if (header || t.empty()) continue;
    if (any) out.push_back('\n');
    out += t;
    any = true;
  }
  return out;
}

}  // namespace kelm::mailtext
