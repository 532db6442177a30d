#include "mailtext/style_bounds.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/text.h"

namespace kelm::mailtext {

namespace {

// ---- CSS, as its tokenizer splits it ----

bool css_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool css_space(char c) { return c == ' ' || c == '\t' || css_newline(c); }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes of non-ASCII characters and NUL (read as U+FFFD) belong to names, as letters do.
bool name_start(char c) {
  return letter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80 || c == '\0';
}
bool name_char(char c) { return name_start(c) || is_ascii_digit(c) || c == '-'; }

// Where the characters of a text decoded from another were written in that other: pairs of (index
// in the decoded text, index in the written one where the character's writing begins), in order.
// Only each "d", "D" and "\" is noted: a data: URL begins with one of them, written plainly or
// as the start of a CSS escape.
using Origins = std::vector<std::pair<std::size_t, std::size_t>>;

// Notes where the character written to `out` at `written`, if any, came from.
void note_origin(Origins* origins, const std::string& out, std::size_t written, std::size_t from) {
  if (origins == nullptr || written >= out.size()) return;
  const char c = out[written];
  if (c == 'd' || c == 'D' || c == '\\') origins->emplace_back(written, from);
}

// Where the character at `index` of a decoded text was written; Origins notes every one asked.
std::size_t origin_of(const Origins& origins, std::size_t index) {
  const auto found =
      std::lower_bound(origins.begin(), origins.end(), index,
                       [](const auto& origin, std::size_t k) { return origin.first < k; });
  assert(found != origins.end() && found->first == index);
  return found == origins.end() ? index : found->second;
}

// The character a CSS escape's hex digits at `i` stand for, `i` moved past them and the one white
// space after them; U+FFFD for none, a surrogate or past the last.
char32_t css_hex_escape(std::string_view s, std::size_t& i) {
  std::uint32_t code = 0;
  for (int n = 0; n < 6 && i < s.size() && hex_digit(s[i]); ++n, ++i) {
    const char c = ascii_lower(s[i]);
    code = code * 16 + static_cast<std::uint32_t>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
  }
  if (i + 1 < s.size() && s[i] == '\r' && s[i + 1] == '\n') {
    i += 2;
  } else if (i < s.size() && css_space(s[i])) {
    ++i;
  }
  return code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ? 0xFFFD : code;
}

// Where the scheme of a URL begins when it is data:, as a URL parser reads it: after the C0
// controls and spaces it starts with, tabs and line breaks left out wherever they stand.
std::optional<std::size_t> data_scheme(std::string_view url) {
  constexpr std::string_view kScheme = "data:";
  std::size_t i = 0;
  while (i < url.size() && static_cast<unsigned char>(url[i]) <= 0x20) ++i;
  const std::size_t start = i;
  std::size_t matched = 0;
  for (; i < url.size() && matched < kScheme.size(); ++i) {
    if (url[i] == '\t' || url[i] == '\n' || url[i] == '\r') continue;
    if (ascii_lower(url[i]) != kScheme[matched]) return std::nullopt;
    ++matched;
  }
  if (matched < kScheme.size()) return std::nullopt;
  return start;
}

// A string's or an unquoted url's value, its escapes read, and where its letters were written in
// the CSS text.
struct CssText {
  std::string value;
  Origins origins;
};

// Read past any bound, to find every URL.
constexpr int kUnbounded = std::numeric_limits<int>::max() - 1;

class CssReader {
 public:
  // `imports`, when given, receives where each "@import" stands (the offset of its "@"); `urls`
  // each string and unquoted url whose value is a data: URL.
  CssReader(std::string_view css, int limit, std::vector<std::size_t>* imports = nullptr,
            std::vector<CssText>* urls = nullptr)
      : s_(css), limit_(limit), imports_(imports), urls_(urls) {}

  int depth() {
    while (i_ < s_.size() && deepest_ <= limit_) token();
    return std::min(deepest_, limit_ + 1);
  }

 private:
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  bool ended(std::size_t k) const { return k >= s_.size(); }

  // A backslash that escapes what follows it: anything but a line break.
  bool escape_at(std::size_t k) const {
    return at(k) == '\\' && !(k + 1 < s_.size() && css_newline(s_[k + 1]));
  }
  bool starts_name(std::size_t k) const {
    if (ended(k)) return false;
    if (s_[k] == '-')
      return (!ended(k + 1) && (name_start(s_[k + 1]) || s_[k + 1] == '-')) || escape_at(k + 1);
    return name_start(s_[k]) || escape_at(k);
  }
  bool starts_number(std::size_t k) const {
    const char c = at(k);
    if (c == '+' || c == '-') {
      return is_ascii_digit(at(k + 1)) || (at(k + 1) == '.' && is_ascii_digit(at(k + 2)));
    }
    if (c == '.') return is_ascii_digit(at(k + 1));
    return !ended(k) && is_ascii_digit(c);
  }

  void open(char closer) {
    stack_.push_back(closer);
    deepest_ = std::max(deepest_, static_cast<int>(stack_.size()));
  }
  void close(char closer) {
    if (!stack_.empty() && stack_.back() == closer) stack_.pop_back();
  }

  // The escaped character after a backslash at i_: up to six hex digits and one white space after
  // them, or one byte. Answers it lower-cased when it is ASCII, '\x80' for anything else.
  char escaped() {
    ++i_;
    if (ended(i_)) return '\x80';
    if (!hex_digit(s_[i_])) {
      const char c = s_[i_++];
      return static_cast<unsigned char>(c) < 0x80 && c != '\0' ? ascii_lower(c) : '\x80';
    }
    const char32_t code = css_hex_escape(s_, i_);
    return code < 0x80 ? ascii_lower(static_cast<char>(code)) : '\x80';
  }

  // An escape at i_ read into `value` when there is one: a byte after the backslash that is not a
  // hex digit is written as it is, and the rest of its character follows as text.
  void escape_into(std::string* value) {
    ++i_;
    if (ended(i_)) {
      if (value) append_utf8(*value, 0xFFFD);
    } else if (hex_digit(s_[i_])) {
      const char32_t code = css_hex_escape(s_, i_);
      if (value) append_utf8(*value, code);
    } else {
      const char c = s_[i_++];
      if (value) {
        if (c == '\0') {
          append_utf8(*value, 0xFFFD);
        } else {
          *value += c;
        }
      }
    }
  }

  // The value of a string or url being read, when they are collected.
  CssText* open_text() {
    if (urls_ == nullptr) return nullptr;
    urls_->emplace_back();
    return &urls_->back();
  }
  // A value kept only when it is a data: URL.
  void close_text(const CssText* text) {
    if (text != nullptr && !data_scheme(text->value)) urls_->pop_back();
  }
  // The character at i_, or the escape there, read into `text` when there is one.
  void text_char(CssText* text) {
    const std::size_t from = i_;
    const std::size_t written = text ? text->value.size() : 0;
    if (s_[i_] == '\\') {
      escape_into(text ? &text->value : nullptr);
    } else {
      if (text) text->value += s_[i_];
      ++i_;
    }
    if (text) note_origin(&text->origins, text->value, written, from);
  }

  // A name from i_ (its escapes read), kept only as far as telling "url" and "import" from the
  // rest needs.
  std::string name() {
    std::string value;
    for (;;) {
      if (!ended(i_) && name_char(s_[i_])) {
        const char c = s_[i_++];
        if (value.size() < 8)
          value += static_cast<unsigned char>(c) < 0x80 && c != '\0' ? ascii_lower(c) : '\x80';
      } else if (escape_at(i_)) {
        const char c = escaped();
        if (value.size() < 8) value += c;
      } else {
        return value;
      }
    }
  }

  void string() {
    const char quote = s_[i_++];
    CssText* text = open_text();
    while (!ended(i_)) {
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        break;
      }
      // A line break ends the string unclosed; it is not part of it.
      if (css_newline(c)) break;
      if (c == '\\' && ended(i_ + 1)) {
        ++i_;
        break;
      }
      // An escaped line break is left out; any other escape is read whole, with the white space
      // after its hex digits, which may be a line break that then does not end the string.
      if (c == '\\' && css_newline(s_[i_ + 1])) {
        i_ += at(i_ + 1) == '\r' && at(i_ + 2) == '\n' ? 3 : 2;
        continue;
      }
      text_char(text);
    }
    close_text(text);
  }

  // An unquoted url(…), well formed or not, runs to the first ")" not escaped.
  void url() {
    CssText* text = open_text();
    while (!ended(i_)) {
      if (s_[i_] == ')') {
        ++i_;
        break;
      }
      if (s_[i_] == '\\' && !escape_at(i_)) {
        if (text) text->value += s_[i_];
        ++i_;
        continue;
      }
      text_char(text);
    }
    close_text(text);
  }

  void name_like() {
    const std::string value = name();
    if (at(i_) != '(') return;
    ++i_;
    if (value == "url") {
      std::size_t k = i_;
      while (!ended(k) && css_space(s_[k])) ++k;
      if (at(k) != '"' && at(k) != '\'') {
        i_ = k;
        url();
        return;
      }
    }
    open(')');
  }

  void number() {
    if (s_[i_] == '+' || s_[i_] == '-') ++i_;
    while (!ended(i_) && is_ascii_digit(s_[i_])) ++i_;
    if (at(i_) == '.' && is_ascii_digit(at(i_ + 1))) {
      ++i_;
      while (!ended(i_) && is_ascii_digit(s_[i_])) ++i_;
    }
    if ((at(i_) == 'e' || at(i_) == 'E') &&
        (is_ascii_digit(at(i_ + 1)) ||
         ((at(i_ + 1) == '+' || at(i_ + 1) == '-') && is_ascii_digit(at(i_ + 2))))) {
      i_ += 2;
      while (!ended(i_) && is_ascii_digit(s_[i_])) ++i_;
    }
    // A unit is a name, never a function: "10url(" is a dimension and a bracket.
    if (starts_name(i_)) {
      name();
    } else if (at(i_) == '%') {
      ++i_;
    }
  }

  void token() {
    const char c = s_[i_];
    if (c == '/' && at(i_ + 1) == '*') {
      const std::size_t end = s_.find("*/", i_ + 2);
      i_ = end == std::string_view::npos ? s_.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      string();
    } else if (c == '(' || c == '[' || c == '{') {
      ++i_;
      open(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      ++i_;
      close(c);
    } else if (starts_number(i_)) {
      number();
    } else if (c == '-' && at(i_ + 1) == '-' && at(i_ + 2) == '>') {
      i_ += 3;
    } else if (c == '#') {
      ++i_;
      if ((!ended(i_) && name_char(s_[i_])) || escape_at(i_)) name();
    } else if (c == '@') {
      const std::size_t at = i_++;
      if (starts_name(i_) && name() == "import" && imports_ != nullptr) imports_->push_back(at);
    } else if (starts_name(i_)) {
      name_like();
    } else {
      ++i_;
    }
  }

  std::string_view s_;
  int limit_;
  std::size_t i_ = 0;
  std::vector<char> stack_;  // the closing bracket each open block waits for
  int deepest_ = 0;
  std::vector<std::size_t>* imports_;
  std::vector<CssText>* urls_;
};

// ---- HTML around it ----

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool tag_name_end(char c) { return html_space(c) || c == '/' || c == '>'; }
bool alnum(char c) { return letter(c) || is_ascii_digit(c); }

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The named references whose characters are ASCII, the only ones that can change how CSS splits;
// any other name stands for a character that reads as part of a name.
constexpr std::pair<std::string_view, std::string_view> kAsciiReferences[] = {
    {"AMP", "&"},      {"DiacriticalGrave", "`"},
    {"GT", ">"},       {"Hat", "^"},
    {"LT", "<"},       {"NewLine", "\n"},
    {"QUOT", "\""},    {"Tab", "\t"},
    {"UnderBar", "_"}, {"VerticalLine", "|"},
    {"amp", "&"},      {"apos", "'"},
    {"ast", "*"},      {"bsol", "\\"},
    {"colon", ":"},    {"comma", ","},
    {"commat", "@"},   {"dollar", "$"},
    {"equals", "="},   {"excl", "!"},
    {"fjlig", "fj"},   {"grave", "`"},
    {"gt", ">"},       {"lbrace", "{"},
    {"lbrack", "["},   {"lcub", "{"},
    {"lowbar", "_"},   {"lpar", "("},
    {"lsqb", "["},     {"lt", "<"},
    {"midast", "*"},   {"num", "#"},
    {"percnt", "%"},   {"period", "."},
    {"plus", "+"},     {"quest", "?"},
    {"quot", "\""},    {"rbrace", "}"},
    {"rbrack", "]"},   {"rcub", "}"},
    {"rpar", ")"},     {"rsqb", "]"},
    {"semi", ";"},     {"sol", "/"},
    {"verbar", "|"},   {"vert", "|"},
};
// Of the names that may stand without ";", those whose characters are ASCII.
constexpr std::pair<std::string_view, std::string_view> kBareAsciiReferences[] = {
    {"QUOT", "\""}, {"quot", "\""}, {"AMP", "&"}, {"amp", "&"},
    {"LT", "<"},    {"lt", "<"},    {"GT", ">"},  {"gt", ">"},
};

// An attribute of XML has its tabs and line breaks read as spaces.
enum class Place : std::uint8_t { kAttribute, kText, kXmlAttribute };

// One character of `text` at `i`, or the reference there, written to `out` as the HTML parser
// hands it on, as far as CSS can tell; `i` moved past it.
void decode_one(std::string_view text, Place place, std::size_t& i, std::string& out) {
  if (text[i] != '&') {
    const char c = text[i++];
    out += place == Place::kXmlAttribute && (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
    return;
  }
  std::size_t k = i + 1;
  if (k < text.size() && text[k] == '#') {
    ++k;
    const bool hex = k < text.size() && (text[k] == 'x' || text[k] == 'X');
    if (hex) ++k;
    const std::size_t digits = k;
    std::uint32_t code = 0;
    while (k < text.size() && (hex ? hex_digit(text[k]) : is_ascii_digit(text[k]))) {
      const char c = ascii_lower(text[k++]);
      code = std::min<std::uint32_t>(
          code * (hex ? 16 : 10) +
              static_cast<std::uint32_t>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10),
          0x110000);
    }
    if (k == digits) {
      out += text[i++];
      return;
    }
    if (k < text.size() && text[k] == ';') ++k;
    if (code > 0 && code < 0x80) {
      out += static_cast<char>(code);
    } else {
      out += kReplacement;
    }
    i = k;
    return;
  }
  while (k < text.size() && alnum(text[k]) && k - i <= 32) ++k;
  const std::string_view name = text.substr(i + 1, k - i - 1);
  if (name.empty()) {
    out += text[i++];
    return;
  }
  if (k < text.size() && text[k] == ';') {
    const auto* found = std::find_if(std::begin(kAsciiReferences), std::end(kAsciiReferences),
                                     [name](const auto& entry) { return entry.first == name; });
    out += found != std::end(kAsciiReferences) ? found->second : kReplacement;
    i = k + 1;
    return;
  }
  for (const auto& [entity, value] : kBareAsciiReferences) {
    if (!name.starts_with(entity)) continue;
    const std::size_t after = i + 1 + entity.size();
    const char next = after < text.size() ? text[after] : '\0';
    if (place != Place::kText && (alnum(next) || next == '=')) break;
    out += value;
    i = after;
    return;
  }
  out += text[i++];
}

// The text as the HTML parser hands it on, as far as CSS can tell: references to ASCII characters
// decoded, every other reference as U+FFFD. A bare name ("&quot") is decoded as the parser does:
// in an attribute only when neither a letter, a digit nor "=" follows it. XML reads the references
// it knows alike, and ends the document at any other.
std::string decoded(std::string_view text, Place place, Origins* origins = nullptr) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t from = i;
    const std::size_t written = out.size();
    decode_one(text, place, i, out);
    note_origin(origins, out, written, from);
  }
  return out;
}

// Where the tag whose attributes begin at `p` ends: at its ">" (or the end of the text), a quote
// opening a value only where a value begins, as the parser reads it. None when that is further
// than `budget` allows, which is what it read is taken from.
std::optional<std::size_t> tag_end(std::string_view html, std::size_t p, std::size_t& budget) {
  const std::size_t from = p;
  const auto spent = [&] {
    if (p - from > budget) return false;
    budget -= p - from;
    return true;
  };
  while (p < html.size() && html[p] != '>') {
    if (html_space(html[p]) || html[p] == '/') {
      ++p;
      continue;
    }
    ++p;  // a name may begin with "=" or a quote
    while (p < html.size() && !html_space(html[p]) && html[p] != '=' && html[p] != '>' &&
           html[p] != '/')
      ++p;
    std::size_t q = p;
    while (q < html.size() && html_space(html[q])) ++q;
    if (q >= html.size() || html[q] != '=') continue;
    ++q;
    while (q < html.size() && html_space(html[q])) ++q;
    if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
      const std::size_t close = html.find(html[q], q + 1);
      p = close == std::string_view::npos ? html.size() : close + 1;
    } else {
      while (q < html.size() && !html_space(html[q]) && html[q] != '>') ++q;
      p = q;
    }
  }
  if (!spent()) return std::nullopt;
  return p;
}

// Where raw text that began at `from` ends: at "</style" and a character that ends a tag name (or
// the end of the markup).
std::size_t closing_style(std::string_view html, std::size_t from) {
  for (std::size_t at = html.find("</", from); at != std::string_view::npos;
       at = html.find("</", at + 2)) {
    const std::size_t after = at + 7;
    if (ascii_iequals(html.substr(at + 2, 5), "style") &&
        (after >= html.size() || tag_name_end(html[after]))) {
      return at;
    }
  }
  return html.size();
}

bool starts_folded(std::string_view html, std::size_t at, std::string_view word) {
  return ascii_iequals(html.substr(at, word.size()), word);
}

// How the markup around a sheet is read: HTML, or XML, as the document of an SVG image is.
enum class Markup : std::uint8_t { kHtml, kXml };

// A sheet as SVG content reads it, where the parser decodes references and takes a comment or a
// CDATA section out of the text: none when an element inside leaves its text unsure. In XML the
// sheet ends at the first end tag, and a comment only at "-->". `read`, when given, receives how
// much of `content` was read.
std::optional<std::string> foreign_sheet(std::string_view content, Markup markup,
                                         Origins* origins = nullptr, std::size_t* read = nullptr) {
  std::string out;
  std::size_t i = 0;
  const auto text = [&](std::size_t to) {
    Origins part;
    const std::size_t base = out.size();
    out += decoded(content.substr(i, to - i), Place::kText, origins ? &part : nullptr);
    if (origins) {
      for (const auto& [k, from] : part) origins->emplace_back(base + k, i + from);
    }
  };
  const auto verbatim = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      out += content[k];
      note_origin(origins, out, out.size() - 1, k);
    }
  };
  while (i < content.size()) {
    const std::size_t lt = std::min(content.find('<', i), content.size());
    text(lt);
    i = lt;
    if (lt == content.size()) break;
    const std::string_view rest = content.substr(lt);
    if (rest.starts_with("<![CDATA[")) {
      const std::size_t end = std::min(content.find("]]>", lt + 9), content.size());
      verbatim(lt + 9, end);
      i = std::min(end + 3, content.size());
    } else if (rest.starts_with("<!--")) {
      const std::size_t body = lt + 4;
      if (markup == Markup::kHtml && content.substr(body).starts_with(">")) {
        i = body + 1;
      } else if (markup == Markup::kHtml && content.substr(body).starts_with("->")) {
        i = body + 2;
      } else {
        const std::size_t dashes = content.find("-->", body);
        const std::size_t bang =
            markup == Markup::kHtml ? content.find("--!>", body) : std::string_view::npos;
        const std::size_t end = std::min(dashes, bang);
        i = end == std::string_view::npos ? content.size() : end + (end == bang ? 4 : 3);
      }
    } else if (markup == Markup::kXml && rest.starts_with("</")) {
      break;
    } else if (lt + 1 < content.size() &&
               (letter(content[lt + 1]) || content[lt + 1] == '/' || content[lt + 1] == '!' ||
                content[lt + 1] == '?' ||
                (markup == Markup::kXml && !html_space(content[lt + 1])))) {
      return std::nullopt;
    } else {
      verbatim(lt, lt + 1);
      i = lt + 1;
    }
  }
  if (read) *read = i;
  return out;
}

// Letters put into the markup, or put in place of letters: they change no tag's extent, no
// quote's, no raw text's and no reference's, so every judgement made on the markup still holds of
// what comes out.
struct Edit {
  std::size_t at = 0;
  std::size_t removed = 0;
  std::string_view text;
  // At one place a renaming goes first, and an insertion there then falls inside it.
  bool operator<(const Edit& other) const {
    return at != other.at ? at < other.at : removed > other.removed;
  }
};

// An attribute "x-style" is no style; a <noframes> element reads its text as raw text to the next
// </noframes>, just as a sheet does to the next </style>, and shows none of it.
constexpr std::string_view kInertPrefix = "x-";
constexpr std::string_view kInertSheet = "noframes";

// Whether a name ending before `after` is given a value: "=" follows it, white space around.
bool gives_value(std::string_view html, std::size_t after) {
  while (after < html.size() && html_space(html[after])) ++after;
  return after < html.size() && html[after] == '=';
}

// Whether "style" at `at` starts an attribute's name that is given a value nested too deep. Every
// such word of the markup is judged, inside values, text and sheets too, since any of them may be
// what the engine takes for an attribute; `budget` bounds what all of them may read, and a value
// read past it counts as too deep.
bool deep_attribute(std::string_view html, std::size_t at, std::size_t& budget,
                    Place place = Place::kAttribute) {
  if (!gives_value(html, at + 5)) return false;
  std::size_t q = html.find('=', at + 5) + 1;
  while (q < html.size() && html_space(html[q])) ++q;
  std::size_t begin = q;
  std::size_t end = q;
  if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
    begin = q + 1;
    end = std::min(html.find(html[q], begin), html.size());
  } else {
    while (end < html.size() && !html_space(html[end]) && html[end] != '>') ++end;
  }
  if (end - begin > budget) return true;
  budget -= end - begin;
  return css_nesting(decoded(html.substr(begin, end - begin), place)) > kDeepestStyleNesting;
}

// ---- data: images ----

// Every place of `text` where "data:" begins as some reader may take it: written plainly or with
// CSS escapes, and as written or with its character references decoded; tabs and line breaks
// between its letters, which a URL parser leaves out, are passed over. In order, each once.
std::vector<std::size_t> data_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  const auto find = [&](std::string_view s, bool escapes, const Origins* origins) {
    constexpr std::string_view kScheme = "data:";
    std::size_t matched = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t at = i;
      char32_t c = static_cast<unsigned char>(s[i++]);
      if (escapes && c == '\\' && i < s.size() && !css_newline(s[i])) {
        c = hex_digit(s[i]) ? css_hex_escape(s, i) : static_cast<unsigned char>(s[i++]);
      }
      if (matched > 0 && (c == '\t' || c == '\n' || c == '\r')) continue;
      const char32_t lower =
          c < 0x80 ? static_cast<unsigned char>(ascii_lower(static_cast<char>(c))) : c;
      if (lower != static_cast<unsigned char>(kScheme[matched])) matched = 0;
      if (lower != static_cast<unsigned char>(kScheme[matched])) continue;
      if (matched == 0) start = at;
      if (++matched < kScheme.size()) continue;
      starts.push_back(origins ? origin_of(*origins, start) : start);
      matched = 0;
    }
  };
  find(text, false, nullptr);
  find(text, true, nullptr);
  if (text.find('&') != std::string_view::npos) {
    Origins origins;
    const std::string references_read = decoded(text, Place::kText, &origins);
    find(references_read, false, &origins);
    find(references_read, true, &origins);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto value = [](char c) { return is_ascii_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
      out += static_cast<char>(value(text[i + 1]) * 16 + value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Base64 read as the most forgiving decoder reads it, every byte not of its alphabet passed over:
// what any stricter one decodes is where this begins.
std::string base64_read(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (is_ascii_digit(c))
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// Whether a document in `charset` reads every ASCII byte as that character and no other byte as
// an ASCII one, as the judging of its text takes it to.
bool ascii_compatible(std::string_view charset) {
  std::string name = ascii_lower(trim_ascii(charset));
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') &&
      name.back() == name.front())
    name = ascii_lower(trim_ascii(std::string_view(name).substr(1, name.size() - 2)));
  static constexpr std::string_view kNames[] = {
      "utf-8", "utf8", "unicode-1-1-utf-8", "us-ascii", "ascii", "latin1", "l1"};
  static constexpr std::string_view kFamilies[] = {"iso-8859-",   "iso8859-", "iso_8859-",
                                                   "windows-125", "cp125",    "x-cp125"};
  return std::ranges::find(kNames, name) != std::end(kNames) ||
         std::ranges::any_of(kFamilies,
                             [&](std::string_view family) { return name.starts_with(family); });
}

// Whether an XML document's bytes begin as ASCII does: no UTF-16 or UTF-32 order mark, no NUL
// among the first four bytes (by which a parser guesses them), no EBCDIC "<?xm", and any encoding
// its declaration names ASCII-compatible.
bool ascii_compatible_start(std::string_view document) {
  if (document.starts_with("\xFE\xFF") || document.starts_with("\xFF\xFE") ||
      document.starts_with("\x4C\x6F\xA7\x94") ||
      document.substr(0, 4).find('\0') != std::string_view::npos)
    return false;
  std::string_view rest = document;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (!rest.starts_with("<?xml")) return true;
  const std::string_view declaration = rest.substr(0, rest.find("?>"));
  const std::size_t name = declaration.find("encoding");
  if (name == std::string_view::npos) return true;
  std::size_t q = name + 8;
  while (q < declaration.size() && html_space(declaration[q])) ++q;
  if (q >= declaration.size() || declaration[q] != '=') return true;
  ++q;
  while (q < declaration.size() && html_space(declaration[q])) ++q;
  if (q >= declaration.size() || (declaration[q] != '"' && declaration[q] != '\'')) return true;
  const std::size_t close = declaration.find(declaration[q], q + 1);
  return ascii_compatible(
      declaration.substr(q + 1, close == std::string_view::npos ? close : close - q - 1));
}

bool xml_name_char(char c) {
  return alnum(c) || c == '-' || c == '_' || c == '.' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether the document refers to an entity XML does not define itself: one its document type
// declares may stand for any text and markup.
bool names_declared_entity(std::string_view document) {
  static constexpr std::string_view kDefined[] = {"lt", "gt", "amp", "quot", "apos"};
  for (std::size_t at = document.find('&'); at != std::string_view::npos;
       at = document.find('&', at + 1)) {
    std::size_t k = at + 1;
    while (k < document.size() && xml_name_char(document[k])) ++k;
    if (k == at + 1 || k >= document.size() || document[k] != ';') continue;
    if (std::ranges::find(kDefined, document.substr(at + 1, k - at - 1)) == std::end(kDefined))
      return true;
  }
  return false;
}

bool contains_folded(std::string_view text, std::string_view word) {
  const auto found = std::ranges::search(
      text, word, [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return !found.empty();
}

// The next of some characters at or after a place, for places asked in increasing order: each part
// of the text is searched once.
class NextOf {
 public:
  NextOf(std::string_view text, std::string_view chars) : text_(text), chars_(chars) {}
  std::size_t at_or_after(std::size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text_.find_first_of(chars_, from);
      searched_ = true;
    }
    return std::min(found_, text_.size());
  }

 private:
  std::string_view text_;
  std::string_view chars_;
  bool searched_ = false;
  std::size_t found_ = 0;
};

// Told of each data: URL found: where its first letter is written in the markup and the URL as the
// engine takes it. Answers whether to go on.
using FoundUrl = std::function<bool(std::size_t, std::string_view)>;

// Judges the data: images of a mail and of the images inside them, within a budget of bytes that
// all its reading may take: past it every image fails.
class ImageJudge {
 public:
  explicit ImageJudge(std::size_t budget) : budget_(budget) {}

  bool spent() const { return spent_; }

  // Whether the data: URL `url` (its text from "data:" on, as the URL parser is given it) may
  // reach the engine as an image at `level` (1 for one written in the mail): one that names no SVG
  // always may; an SVG one only when its document passes.
  bool passes(std::string_view url, int level) {
    if (spent_) return false;
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) return true;
    std::string header;
    for (const char c : url.substr(0, comma)) {
      if (c != '\t' && c != '\n' && c != '\r') header += c;
    }
    // Whatever names the type, written with escapes or not, holds these letters.
    header = ascii_lower(percent_decoded(std::string_view(header).substr(5)));
    if (header.find("svg") == std::string::npos) return true;
    if (!charge(url.size())) return false;
    bool base64 = false;
    std::vector<std::string> charsets;
    for (std::size_t from = 0; from <= header.size();) {
      const std::size_t end = std::min(header.find(';', from), header.size());
      const std::string_view parameter =
          trim_ascii(std::string_view(header).substr(from, end - from));
      base64 = base64 || parameter == "base64";
      const std::size_t equals = parameter.find('=');
      if (equals != std::string_view::npos && trim_ascii(parameter.substr(0, equals)) == "charset")
        charsets.emplace_back(parameter.substr(equals + 1));
      from = end + 1;
    }
    std::string body;
    for (const char c : url.substr(comma + 1)) {
      if (c != '\t' && c != '\n' && c != '\r') body += c;
    }
    body = percent_decoded(body);
    // Read as base64 and as it is: a reader that takes the marker elsewhere reads the other.
    return (!base64 || svg_passes(base64_read(body), charsets, level)) &&
           svg_passes(body, charsets, level);
  }

  // Tells `found` of each data: URL an attribute of `markup` may give, as a URL, as one of a
  // srcset's or as one of its CSS. Every "=" of the markup is taken for an attribute's, and its
  // value is read when one of `starts` (where "data:" may begin) falls in it. Answers false when
  // `found` said to stop or the budget is spent.
  bool attribute_urls(std::string_view markup, Markup kind, std::span<const std::size_t> starts,
                      const FoundUrl& found) {
    if (starts.empty()) return true;
    const Place place = kind == Markup::kXml ? Place::kXmlAttribute : Place::kAttribute;
    NextOf double_quote(markup, "\"");
    NextOf single_quote(markup, "'");
    NextOf unquoted_end(markup, " \t\n\f\r>");
    for (std::size_t at = markup.find('='); at != std::string_view::npos;
         at = markup.find('=', at + 1)) {
      std::size_t begin = at + 1;
      while (begin < markup.size() && html_space(markup[begin])) ++begin;
      std::size_t end = 0;
      if (begin < markup.size() && (markup[begin] == '"' || markup[begin] == '\'')) {
        end = (markup[begin] == '"' ? double_quote : single_quote).at_or_after(begin + 1);
        ++begin;
      } else {
        end = unquoted_end.at_or_after(begin);
      }
      const auto first = std::ranges::lower_bound(starts, begin);
      if (first == starts.end() || *first >= end) continue;
      if (!charge(end - begin)) return false;
      Origins origins;
      const std::string value = decoded(markup.substr(begin, end - begin), place, &origins);
      if (!value_urls(value, origins, begin, found)) return false;
    }
    return !spent_;
  }

 private:
  bool charge(std::size_t bytes) {
    if (bytes > budget_) {
      spent_ = true;
      budget_ = 0;
      return false;
    }
    budget_ -= bytes;
    return true;
  }

  // The data: URLs of an attribute's value, read as one URL, as a srcset's and as CSS; `origins`
  // and `offset` tell where its letters stand in the markup.
  bool value_urls(std::string_view value, const Origins& origins, std::size_t offset,
                  const FoundUrl& found) {
    const auto whole = data_scheme(value);
    if (whole && !found(offset + origin_of(origins, *whole), value.substr(*whole))) return false;
    // A srcset's URL begins after white space or a comma and runs to white space.
    for (std::size_t k = 0; k < value.size(); ++k) {
      if ((value[k] != 'd' && value[k] != 'D') || (whole && k == *whole)) continue;
      if (k > 0 && !html_space(value[k - 1]) && value[k - 1] != ',') continue;
      if (!ascii_istarts_with(value.substr(k), "data:")) continue;
      const std::size_t end = std::min(value.find_first_of(" \t\n\f\r", k), value.size());
      if (!found(offset + origin_of(origins, k), value.substr(k, end - k))) return false;
    }
    std::vector<CssText> urls;
    CssReader(value, kUnbounded, nullptr, &urls).depth();
    for (const CssText& url : urls) {
      const std::size_t scheme = *data_scheme(url.value);
      const std::size_t in_value = origin_of(url.origins, scheme);
      if (!found(offset + origin_of(origins, in_value), std::string_view(url.value).substr(scheme)))
        return false;
    }
    return !spent_;
  }

  // Whether an SVG document read as `charsets` say may reach the engine: its sheets and style
  // attributes within the bounds of a mail's, importing or linking no sheet, and the data: images
  // inside it passing at the next level, as deep as kDeepestImageNesting. Anything whose reading is
  // unsure fails: a charset not ASCII-compatible, an entity its document type declares, attribute
  // defaults, a style sheet processing instruction.
  bool svg_passes(std::string_view document, const std::vector<std::string>& charsets, int level) {
    if (level > kDeepestImageNesting || !std::ranges::all_of(charsets, ascii_compatible) ||
        !ascii_compatible_start(document) || !charge(document.size()))
      return false;
    if (contains_folded(document, "xml-stylesheet") || contains_folded(document, "<!attlist") ||
        names_declared_entity(document))
      return false;
    const auto nested = [&](std::size_t, std::string_view url) { return passes(url, level + 1); };
    std::size_t sheet_bytes = 0;
    for (std::size_t at = document.find('<'); at != std::string_view::npos;
         at = document.find('<', at + 1)) {
      std::size_t end = at + 1;
      while (end < document.size() && xml_name_char(document[end])) ++end;
      std::string_view name = document.substr(at + 1, end - at - 1);
      if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
      if (ascii_iequals(name, "link")) return false;
      if (!ascii_iequals(name, "style")) continue;
      const auto open_end = tag_end(document, end, budget_);
      if (!open_end) {
        spent_ = true;
        return false;
      }
      if (*open_end >= document.size() || document[*open_end - 1] == '/') continue;
      std::size_t read = 0;
      const auto sheet =
          foreign_sheet(document.substr(*open_end + 1), Markup::kXml, nullptr, &read);
      if (!sheet || !charge(read)) return false;
      sheet_bytes += sheet->size();
      if (sheet_bytes > kMostStyleBytes) return false;
      std::vector<std::size_t> imports;
      std::vector<CssText> urls;
      if (CssReader(*sheet, kDeepestStyleNesting, &imports, &urls).depth() > kDeepestStyleNesting ||
          !imports.empty())
        return false;
      for (const CssText& url : urls) {
        if (!passes(std::string_view(url.value).substr(*data_scheme(url.value)), level + 1))
          return false;
      }
    }
    for (std::size_t at = document.find_first_of("sS"); at != std::string_view::npos;
         at = document.find_first_of("sS", at + 1)) {
      if (starts_folded(document, at, "style") &&
          deep_attribute(document, at, budget_, Place::kXmlAttribute))
        return false;
    }
    return attribute_urls(document, Markup::kXml, data_starts(document), nested);
  }

  std::size_t budget_;
  bool spent_ = false;
};

// Where the markup's data: images begin whose style would reach the engine past its bounds:
// those given by its attributes and by `sheets` (where the content of each "<style" the engine
// may read stands), read as SVG content too when `svg`. When the work they may take is spent,
// every place "data:" may begin.
std::vector<std::size_t> failing_images(
    std::string_view html, bool svg, std::span<const std::pair<std::size_t, std::size_t>> sheets) {
  const std::vector<std::size_t> starts = data_starts(html);
  if (starts.empty()) return {};
  // Each image is read once, and the ones inside it once more for each level: a mail made to be
  // read again and again, as "=" inside values can, runs out of this.
  ImageJudge judge(8 * html.size() + kMostStyleBytes);
  std::vector<std::size_t> failing;
  const FoundUrl judged = [&](std::size_t at, std::string_view url) {
    if (!judge.passes(url, 1)) failing.push_back(at);
    return !judge.spent();
  };
  judge.attribute_urls(html, Markup::kHtml, starts, judged);
  for (const auto& [begin, end] : sheets) {
    if (judge.spent()) break;
    const auto first = std::ranges::lower_bound(starts, begin);
    if (first == starts.end() || *first >= end) continue;
    const std::string_view content = html.substr(begin, end - begin);
    std::vector<CssText> urls;
    CssReader(content, kUnbounded, nullptr, &urls).depth();
    for (const CssText& url : urls) {
      const std::size_t scheme = *data_scheme(url.value);
      judged(begin + origin_of(url.origins, scheme), std::string_view(url.value).substr(scheme));
    }
    if (!svg) continue;
    Origins origins;
    const auto foreign = foreign_sheet(content, Markup::kHtml, &origins);
    if (!foreign) continue;
    urls.clear();
    CssReader(*foreign, kUnbounded, nullptr, &urls).depth();
    for (const CssText& url : urls) {
      const std::size_t scheme = *data_scheme(url.value);
      judged(begin + origin_of(origins, origin_of(url.origins, scheme)),
             std::string_view(url.value).substr(scheme));
    }
  }
  if (judge.spent()) return starts;
  std::sort(failing.begin(), failing.end());
  return failing;
}

}  // namespace

int css_nesting(std::string_view css, int limit) { return CssReader(css, limit).depth(); }

std::string bounded_styles(std::string_view html) {
  // With SVG in the mail a sheet may be read as SVG content, references decoded: it must pass as
  // both.
  bool svg = false;
  for (std::size_t at = html.find('<'); at != std::string_view::npos && !svg;
       at = html.find('<', at + 1)) {
    svg =
        starts_folded(html, at + 1, "svg") && (at + 4 >= html.size() || tag_name_end(html[at + 4]));
  }
  std::vector<Edit> edits;
  std::vector<std::size_t> sheets;  // where each "<style" stands
  std::vector<std::pair<std::size_t, std::size_t>> contents;  // where each sheet's text stands
  std::size_t sheet_bytes = 0;
  bool sheets_pass = true;
  std::size_t close = 0;  // the first "</style" at or after the content being judged
  // What the judging of attributes and of sheets' start tags may read in all: more than the markup
  // only where they overlap, which only a mail made to be slow does.
  std::size_t budget = html.size() + kMostStyleBytes;
  for (std::size_t i = html.find_first_of("<sS"); i != std::string_view::npos;
       i = html.find_first_of("<sS", i + 1)) {
    if (html[i] != '<') {
      if (starts_folded(html, i, "style") && deep_attribute(html, i, budget))
        edits.push_back({i, 0, kInertPrefix});
      // A frame's document written into the mail would be one of its own, none of whose sheets
      // are judged: the frame is left without it.
      if (starts_folded(html, i, "srcdoc") && gives_value(html, i + 6))
        edits.push_back({i, 0, kInertPrefix});
      continue;
    }
    const bool end_tag = html.substr(i + 1).starts_with('/');
    const std::size_t name = i + (end_tag ? 2 : 1);
    if (!starts_folded(html, name, "style") ||
        !(name + 5 >= html.size() || tag_name_end(html[name + 5])))
      continue;
    sheets.push_back(name);
    if (end_tag || !sheets_pass) continue;
    // Each "<style" is judged with the text up to the next "</style", whether or not it stands
    // inside another one's: the engine may take any of them for the start of a sheet.
    const auto open_end = tag_end(html, name + 5, budget);
    if (!open_end) {
      sheets_pass = false;
      continue;
    }
    const std::size_t content_at = std::min(*open_end + 1, html.size());
    if (close < content_at) close = closing_style(html, content_at);
    const std::string_view content = html.substr(content_at, close - content_at);
    contents.emplace_back(content_at, close);
    sheet_bytes += content.size();
    if (sheet_bytes > kMostStyleBytes) {
      sheets_pass = false;
      continue;
    }
    // What a sheet imports cannot be judged: the page's policy lets only a data: sheet load, with
    // images allowed, and that could nest without end. An import renamed is a rule the engine
    // passes over.
    std::vector<std::size_t> imports;
    sheets_pass = CssReader(content, kDeepestStyleNesting, &imports).depth() <= kDeepestStyleNesting;
    for (const std::size_t at : imports) edits.push_back({content_at + at + 1, 0, kInertPrefix});
    if (sheets_pass && svg) {
      // As SVG reads it once its imports are renamed, a reference may spell another.
      std::string renamed(content);
      for (auto at = imports.rbegin(); at != imports.rend(); ++at) renamed.insert(*at + 1, kInertPrefix);
      const auto foreign = foreign_sheet(renamed, Markup::kHtml);
      std::vector<std::size_t> foreign_imports;
      sheets_pass = foreign &&
                    CssReader(*foreign, kDeepestStyleNesting, &foreign_imports).depth() <= kDeepestStyleNesting &&
                    foreign_imports.empty();
    }
  }
  // Without its sheets every <style> and </style> of the markup is renamed, so that the engine
  // meets no sheet at all, and what each held stays raw text nobody sees.
  if (!sheets_pass) {
    for (const std::size_t at : sheets) edits.push_back({at, 5, kInertSheet});
    contents.clear();
  }
  // A data: image whose style is past the bounds gets a URL of a scheme nothing loads.
  for (const std::size_t at : failing_images(html, svg, contents))
    edits.push_back({at, 0, kInertPrefix});
  if (edits.empty()) return std::string(html);
  std::sort(edits.begin(), edits.end());
  // Sheets judged from "<style"s inside one another find the same import more than once.
  edits.erase(std::unique(edits.begin(), edits.end(),
                          [](const Edit& a, const Edit& b) { return a.at == b.at && a.removed == b.removed; }),
              edits.end());
  std::string out;
  out.reserve(html.size() + edits.size() * kInertSheet.size());
  std::size_t from = 0;
  for (const Edit& edit : edits) {
    // The name of a sheet's tag that also reads as an attribute's is renamed as the tag.
    if (edit.at < from) continue;
    out.append(html.substr(from, edit.at - from));
    out.append(edit.text);
    from = edit.at + edit.removed;
  }
  out.append(html.substr(from));
  return out;
}

}  // namespace kelm::mailtext
