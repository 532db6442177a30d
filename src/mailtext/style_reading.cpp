#include "mailtext/style_reading.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "mailtext/style_bounds.h"

namespace kelm::mailtext::style_reading {

namespace {

bool css_space(char c) { return c == ' ' || c == '\t' || css_newline(c); }
// Bytes of non-ASCII characters and NUL (read as U+FFFD) belong to names, as letters do.
bool name_start(char c) {
  return letter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80 || c == '\0';
}
bool name_char(char c) { return name_start(c) || is_ascii_digit(c) || c == '-'; }

// Notes where the character written to `out` at `written`, if any, came from.
void note_origin(Origins* origins, const std::string& out, std::size_t written, std::size_t from) {
  if (origins == nullptr || written >= out.size()) return;
  const char c = out[written];
  if (c == 'd' || c == 'D' || c == '\\') origins->emplace_back(written, from);
}

}  // namespace

std::size_t origin_of(const Origins& origins, std::size_t index) {
  const auto found =
      std::lower_bound(origins.begin(), origins.end(), index,
                       [](const auto& origin, std::size_t k) { return origin.first < k; });
  assert(found != origins.end() && found->first == index);
  return found == origins.end() ? index : found->second;
}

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

namespace {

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

}  // namespace

int read_css(std::string_view css, int limit, std::vector<std::size_t>* imports,
             std::vector<CssText>* urls) {
  return CssReader(css, limit, imports, urls).depth();
}

std::string decoded(std::string_view text, Place place, Origins* origins) {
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

bool starts_folded(std::string_view html, std::size_t at, std::string_view word) {
  return ascii_iequals(html.substr(at, word.size()), word);
}

std::optional<std::string> foreign_sheet(std::string_view content, Markup markup, Origins* origins,
                                         std::size_t* read) {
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

bool gives_value(std::string_view html, std::size_t after) {
  while (after < html.size() && html_space(html[after])) ++after;
  return after < html.size() && html[after] == '=';
}

bool deep_attribute(std::string_view html, std::size_t at, std::size_t& budget, Place place) {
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

}  // namespace kelm::mailtext::style_reading
