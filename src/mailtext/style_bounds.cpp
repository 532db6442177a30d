#include "mailtext/style_bounds.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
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

class CssReader {
 public:
  // `imports`, when given, receives where each "@import" stands (the offset of its "@").
  CssReader(std::string_view css, int limit, std::vector<std::size_t>* imports = nullptr)
      : s_(css), limit_(limit), imports_(imports) {}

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
    std::uint32_t code = 0;
    for (int n = 0; n < 6 && !ended(i_) && hex_digit(s_[i_]); ++n, ++i_) {
      const char c = ascii_lower(s_[i_]);
      code = code * 16 + static_cast<std::uint32_t>(is_ascii_digit(c) ? c - '0' : c - 'a' + 10);
    }
    if (at(i_) == '\r' && at(i_ + 1) == '\n') {
      i_ += 2;
    } else if (!ended(i_) && css_space(s_[i_])) {
      ++i_;
    }
    return code > 0 && code < 0x80 ? ascii_lower(static_cast<char>(code)) : '\x80';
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
    while (!ended(i_)) {
      const char c = s_[i_];
      if (c == quote) {
        ++i_;
        return;
      }
      // A line break ends the string unclosed; it is not part of it.
      if (css_newline(c)) return;
      if (c == '\\') {
        i_ += at(i_ + 1) == '\r' && at(i_ + 2) == '\n' ? 3 : 2;
        continue;
      }
      ++i_;
    }
  }

  // An unquoted url(…), well formed or not, runs to the first ")" not escaped.
  void url() {
    while (!ended(i_)) {
      if (s_[i_] == ')') {
        ++i_;
        return;
      }
      i_ += escape_at(i_) ? 2 : 1;
    }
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

enum class Place : std::uint8_t { kAttribute, kText };

// The text as the HTML parser hands it on, as far as CSS can tell: references to ASCII characters
// decoded, every other reference as U+FFFD. A bare name ("&quot") is decoded as the parser does:
// in an attribute only when neither a letter, a digit nor "=" follows it.
std::string decoded(std::string_view text, Place place) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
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
        continue;
      }
      if (k < text.size() && text[k] == ';') ++k;
      if (code > 0 && code < 0x80) {
        out += static_cast<char>(code);
      } else {
        out += kReplacement;
      }
      i = k;
      continue;
    }
    while (k < text.size() && alnum(text[k]) && k - i <= 32) ++k;
    const std::string_view name = text.substr(i + 1, k - i - 1);
    if (name.empty()) {
      out += text[i++];
      continue;
    }
    if (k < text.size() && text[k] == ';') {
      const auto* found = std::find_if(std::begin(kAsciiReferences), std::end(kAsciiReferences),
                                       [name](const auto& entry) { return entry.first == name; });
      out += found != std::end(kAsciiReferences) ? found->second : kReplacement;
      i = k + 1;
      continue;
    }
    bool bare = false;
    for (const auto& [entity, value] : kBareAsciiReferences) {
      if (!name.starts_with(entity)) continue;
      const std::size_t after = i + 1 + entity.size();
      const char next = after < text.size() ? text[after] : '\0';
      if (place == Place::kAttribute && (alnum(next) || next == '=')) break;
      out += value;
      i = after;
      bare = true;
      break;
    }
    if (!bare) out += text[i++];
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

// A sheet as SVG content reads it, where the parser decodes references and takes a comment or a
// CDATA section out of the text: none when an element inside leaves its text unsure.
std::optional<std::string> foreign_sheet(std::string_view content) {
  std::string out;
  for (std::size_t i = 0; i < content.size();) {
    const std::size_t lt = content.find('<', i);
    out +=
        decoded(content.substr(i, lt == std::string_view::npos ? std::string_view::npos : lt - i),
                Place::kText);
    if (lt == std::string_view::npos) break;
    if (content.substr(lt).starts_with("<![CDATA[")) {
      const std::size_t end = content.find("]]>", lt + 9);
      out += content.substr(lt + 9,
                            end == std::string_view::npos ? std::string_view::npos : end - lt - 9);
      i = end == std::string_view::npos ? content.size() : end + 3;
    } else if (content.substr(lt).starts_with("<!--")) {
      const std::size_t body = lt + 4;
      if (content.substr(body).starts_with(">")) {
        i = body + 1;
      } else if (content.substr(body).starts_with("->")) {
        i = body + 2;
      } else {
        const std::size_t dashes = content.find("-->", body);
        const std::size_t bang = content.find("--!>", body);
        const std::size_t end = std::min(dashes, bang);
        i = end == std::string_view::npos ? content.size() : end + (end == bang ? 4 : 3);
      }
    } else if (lt + 1 < content.size() && (letter(content[lt + 1]) || content[lt + 1] == '/' ||
                                           content[lt + 1] == '!' || content[lt + 1] == '?')) {
      return std::nullopt;
    } else {
      out += '<';
      i = lt + 1;
    }
  }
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

// Whether "style" at `at` starts an attribute's name that is given a value nested too deep. Every
// such word of the markup is judged, inside values, text and sheets too, since any of them may be
// what the engine takes for an attribute; `budget` bounds what all of them may read, and a value
// read past it counts as too deep.
bool deep_attribute(std::string_view html, std::size_t at, std::size_t& budget) {
  std::size_t q = at + 5;
  while (q < html.size() && html_space(html[q])) ++q;
  if (q >= html.size() || html[q] != '=') return false;
  ++q;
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
  return css_nesting(decoded(html.substr(begin, end - begin), Place::kAttribute)) >
         kDeepestStyleNesting;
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
      const auto foreign = foreign_sheet(renamed);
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
  }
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
