// Reading text: the bytes of one JSON text become the token list, through nlohmann's SAX parser
// (its DOM keeps the last of two equal keys, and the reader must see both). A syntax error becomes
// the last token, with the message and the position a reader that went through the bytes once
// would give, so that the record reader reports whichever fault comes first in the text.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_tape.h"
#include "core/text.h"

namespace kelm::json_detail {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The bytes being parsed, shared by every copy of the iterator that nlohmann keeps, so that the
// reader knows how far the parser has read at each event.
struct Source {
  const char* data = nullptr;
  std::size_t size = 0;
  std::size_t delivered = 0;  // bytes handed to the parser so far
  bool reached_end = false;   // the parser asked for a byte past the last
};

class SourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SourceIterator(Source* source, bool is_end) : source_(source), is_end_(is_end) {}

  reference operator*() const { return source_->data[source_->delivered]; }
  SourceIterator& operator++() {
    ++source_->delivered;
    return *this;
  }
  SourceIterator operator++(int) {
    SourceIterator before = *this;
    ++source_->delivered;
    return before;
  }
  // The parser only ever compares its position with the end.
  friend bool operator==(const SourceIterator& a, const SourceIterator& b) {
    if (a.is_end_ == b.is_end_) return true;
    const bool at_end = a.source_->delivered >= a.source_->size;
    if (at_end) a.source_->reached_end = true;
    return at_end;
  }

 private:
  Source* source_;
  bool is_end_;
};

}  // namespace

// Line (from 1) and column (bytes since the last line feed) of the byte before `offset`: the last
// byte read when reading stopped there.
std::string at_line_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

namespace {

class TapeBuilder {
 public:
  TapeBuilder(Source& source, Tape& tape) : source_(source), tape_(tape) {}

  bool null() { return scalar(Token{.kind = Tok::kNull}); }
  bool boolean(bool value) { return scalar(Token{.kind = Tok::kBool, .boolean = value}); }
  bool number_integer(std::int64_t value) {
    // nlohmann reports only negative numbers here, so a zero was written "-0": it is kept as the
    // floating-point minus zero it denotes, not as an integer.
    if (value == 0) return number(Token{.kind = Tok::kFloat, .float_value = -0.0});
    return number(Token{.kind = Tok::kSigned, .signed_value = value});
  }
  bool number_unsigned(std::uint64_t value) {
    return number(Token{.kind = Tok::kUnsigned, .unsigned_value = value});
  }
  bool number_float(double value, const std::string& /*text*/) {
    return number(Token{.kind = Tok::kFloat, .float_value = value});
  }
  bool string(std::string& value) {
    return scalar(Token{.kind = Tok::kString, .text = std::move(value)});
  }
  bool binary(nlohmann::json::binary_t& /*value*/) { return true; }  // not produced by JSON text
  bool key(std::string& value) {
    if (inside_elided()) return elided_value(source_.delivered, Tok::kKey);
    push(Token{.kind = Tok::kKey, .text = std::move(value), .end = source_.delivered});
    return true;
  }
  bool start_object(std::size_t /*elements*/) { return open(Tok::kBeginObject, '{'); }
  bool end_object() { return close(Tok::kEndObject); }
  bool start_array(std::size_t /*elements*/) { return open(Tok::kBeginArray, '['); }
  bool end_array() { return close(Tok::kEndArray); }

  // Why the parse stopped is worked out from the bytes and from what the parser had accepted, not
  // from nlohmann's words for it: the token that failed is found after the last token on the list
  // (and a separator the parser took there), and read again here. Only nlohmann's kind of exception
  // is asked, for a number too large for a double.
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& error) {
    constexpr int kNumberOverflow = 406;
    if (failed_) {
      // A handler already stopped the parse.
    } else if (complete_) {
      trailing();
    } else if (error.id == kNumberOverflow) {
      stop(position, "number out of range");
    } else {
      const Failing failing = failing_token();
      const Lexed lexed = lex_at(failing.at);
      if (position > source_.size) {
        // The parser asked for a byte past the last one.
        const bool cut = lexed != Lexed::kEnd;
        stop(source_.size, eof_message(cut, cut && source_.data[failing.at] == '"'));
      } else if (is_fault(lexed)) {
        stop(position, lexical_message(lexed, failing.at));
      } else {
        const std::size_t start = unexpected_start(position);
        stop(start + 1, grammar_message(failing.want, lexed, start));
      }
    }
    return false;
  }

  // After a successful parse: nlohmann stops at a NUL byte, which is not white space.
  void finish() {
    if (failed_) return;
    if (!complete_) {
      stop(source_.size, "EOF while parsing a value");
      return;
    }
    if (skip_space(last_end_) < source_.size) {
      trailing();
      return;
    }
    push(Token{.kind = Tok::kEnd, .begin = source_.size, .end = source_.size});
    ended_ = true;
  }

  // Whether the list of tokens has its last one.
  bool settled() const { return failed_ || ended_; }

  void stop(std::size_t offset, std::string message, ErrorKind kind = ErrorKind::kOther) {
    if (settled()) return;
    failed_ = true;
    push(Token{.kind = Tok::kError,
               .error_kind = kind,
               .text = std::move(message),
               .begin = offset,
               .end = offset});
  }

 private:
  void push(Token t) {
    last_token_end_ = t.end;
    last_kind_ = t.kind;
    tape_.tokens.push_back(std::move(t));
  }

  // Within a container nested past what any read enters, nothing is kept: a read is refused at
  // that container before it looks inside, and a skip needs only its two brackets. So a text of
  // nothing but "[" costs what its length does, not a token for every byte.
  bool inside_elided() const { return open_.size() > static_cast<std::size_t>(kMaxDepth) + 1; }
  // A token of an elided container, of that kind, ended at `end`: where the next token starts and
  // what the parser expects there are found from it.
  bool elided_value(std::size_t end, Tok kind) {
    last_token_end_ = end;
    last_kind_ = kind;
    return true;
  }

  void value_done() {
    if (open_.empty()) {
      complete_ = true;
      last_end_ = tape_.tokens.back().end;
    }
  }
  bool scalar(Token t) {
    if (inside_elided()) return elided_value(source_.delivered, t.kind);
    t.end = source_.delivered;
    t.begin = t.end;
    push(std::move(t));
    value_done();
    return true;
  }
  // The parser reads one byte past a number to see where it ends, unless the input ended first.
  std::size_t number_end() const {
    return source_.reached_end ? source_.delivered : source_.delivered - 1;
  }
  bool number(Token t) {
    if (inside_elided()) return elided_value(number_end(), t.kind);
    t.end = number_end();
    t.begin = t.end;
    push(std::move(t));
    value_done();
    return true;
  }
  bool open(Tok kind, char bracket) {
    if (inside_elided()) {
      // The JSON library keeps every bracket since its last scalar for its own refusal: a text of
      // nothing but brackets is stopped at a depth no value needs, before that costs more than a
      // little beside the text.
      if (elided_objects_.size() >= kMostSkippedDepth) {
        stop(source_.delivered, std::string(kJsonTooDeep), ErrorKind::kTooDeep);
        return false;
      }
      elided_objects_.push_back(bracket == '{');
      return elided_value(source_.delivered, kind);
    }
    push(Token{.kind = kind, .begin = source_.delivered - 1, .end = source_.delivered});
    // One level deeper than a read may enter is still kept: a unit variant read inside the deepest
    // level it enters sees the token of what it holds.
    open_.push_back(bracket);
    return true;
  }
  bool close(Tok kind) {
    if (!elided_objects_.empty()) {
      elided_objects_.pop_back();
      return elided_value(source_.delivered, kind);
    }
    open_.pop_back();
    push(Token{.kind = kind, .begin = source_.delivered - 1, .end = source_.delivered});
    value_done();
    return true;
  }

  void trailing() { stop(skip_space(last_end_) + 1, "trailing characters"); }

  std::size_t last_token_end() const { return last_token_end_; }

  std::size_t skip_space(std::size_t i) const {
    while (i < source_.size && is_space(source_.data[i])) ++i;
    return i;
  }

  // Where the well-formed but unexpected token that ends at `position` begins.
  std::size_t unexpected_start(std::size_t position) const {
    const std::size_t last = position - 1;
    const char c = source_.data[last];
    if (c == '\0' || contains("{}[],:", std::string_view(&c, 1))) return last;
    // A text never follows a separator where it is unexpected.
    if (c == '"') return skip_space(last_token_end());
    std::size_t i = position;
    while (i > last_token_end() && (std::isalnum(static_cast<unsigned char>(source_.data[i - 1])) ||
                                    contains("+-.", std::string_view(&source_.data[i - 1], 1)))) {
      --i;
    }
    return i;
  }

  // What the parser expected when it stopped, after the last token it accepted.
  enum class Want : std::uint8_t {
    kValue,             // a value: at the top, after ':' or after ',' in a list
    kFirstValueOrEnd,   // just after '['
    kFirstKeyOrEnd,     // just after '{'
    kKey,               // after ',' in an object
    kColon,             // after a key
    kMemberEnd,         // after a member's value: ',' or '}'
    kElementEnd,        // after a list's element: ',' or ']'
  };
  struct Failing {
    Want want = Want::kValue;
    std::size_t at = 0;  // where the token that failed begins
  };

  // Read from the last token, kept or elided, and the innermost open container.
  Want want_after_last_token() const {
    if (!last_kind_) return Want::kValue;
    switch (*last_kind_) {
      case Tok::kBeginObject: return Want::kFirstKeyOrEnd;
      case Tok::kKey: return Want::kColon;
      case Tok::kBeginArray: return Want::kFirstValueOrEnd;
      default: break;
    }
    if (open_.empty()) return Want::kValue;
    const bool object = elided_objects_.empty() ? open_.back() == '{' : elided_objects_.back();
    return object ? Want::kMemberEnd : Want::kElementEnd;
  }

  // A separator leaves no token on the list: one the parser took after the last token moves what
  // it expected on.
  Failing failing_token() const {
    Failing failing{want_after_last_token(), skip_space(last_token_end())};
    if (failing.at >= source_.size) return failing;
    const char c = source_.data[failing.at];
    if (failing.want == Want::kColon && c == ':') {
      failing.want = Want::kValue;
    } else if (failing.want == Want::kMemberEnd && c == ',') {
      failing.want = Want::kKey;
    } else if (failing.want == Want::kElementEnd && c == ',') {
      failing.want = Want::kValue;
    } else {
      return failing;
    }
    failing.at = skip_space(failing.at + 1);
    return failing;
  }

  // What the bytes at an offset hold, read as the parser reads a token: a whole token of some
  // type, one that breaks the grammar of tokens (and where), or one the text ends inside.
  enum class Lexed : std::uint8_t {
    kEnd,  // the end of the text, or a NUL byte, which nlohmann takes for it
    kStructural,
    kString,
    kNumber,
    kLiteral,
    kBadLiteral,
    kBadNumber,
    kControl,
    kBadUnicode,
    kBadEscape,
    kCut,
  };
  static bool is_fault(Lexed lexed) {
    return lexed == Lexed::kBadLiteral || lexed == Lexed::kBadNumber ||
           lexed == Lexed::kControl || lexed == Lexed::kBadUnicode ||
           lexed == Lexed::kBadEscape || lexed == Lexed::kCut;
  }

  char byte(std::size_t i) const { return source_.data[i]; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Lexed lex_at(std::size_t i) const {
    if (i >= source_.size || byte(i) == '\0') return Lexed::kEnd;
    const char c = byte(i);
    if (contains("{}[],:", std::string_view(&c, 1))) return Lexed::kStructural;
    if (c == '"') return lex_string(i + 1);
    if (c == '-' || is_digit(c)) return lex_number(i);
    if (c == 't') return lex_word(i, "true");
    if (c == 'f') return lex_word(i, "false");
    if (c == 'n') return lex_word(i, "null");
    return Lexed::kBadLiteral;
  }

  Lexed lex_word(std::size_t i, std::string_view word) const {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (i + k >= source_.size) return Lexed::kCut;
      if (byte(i + k) != word[k]) return Lexed::kBadLiteral;
    }
    return Lexed::kLiteral;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)? ; the token ends at the first byte that cannot
  // go on, so "01" is the number 0 followed by another.
  Lexed lex_number(std::size_t i) const {
    const std::size_t n = source_.size;
    auto digits = [&](std::size_t& at) -> Lexed {
      if (at >= n) return Lexed::kCut;
      if (!is_digit(byte(at))) return Lexed::kBadNumber;
      while (at < n && is_digit(byte(at))) ++at;
      return Lexed::kNumber;
    };
    if (byte(i) == '-') ++i;
    if (i >= n) return Lexed::kCut;
    if (byte(i) == '0') {
      ++i;
    } else if (const Lexed whole = digits(i); whole != Lexed::kNumber) {
      return whole;
    }
    if (i < n && byte(i) == '.') {
      ++i;
      if (const Lexed fraction = digits(i); fraction != Lexed::kNumber) return fraction;
    }
    if (i < n && (byte(i) == 'e' || byte(i) == 'E')) {
      ++i;
      if (i < n && (byte(i) == '+' || byte(i) == '-')) ++i;
      if (const Lexed exponent = digits(i); exponent != Lexed::kNumber) return exponent;
    }
    return Lexed::kNumber;
  }

  // Four hex digits at i: the code unit, or the fault.
  std::pair<Lexed, int> hex4(std::size_t i) const {
    int unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= source_.size) return {Lexed::kCut, 0};
      const int digit = hex_value(byte(i + k));
      if (digit < 0) return {Lexed::kBadEscape, 0};
      unit = unit * 16 + digit;
    }
    return {Lexed::kString, unit};
  }

  // The bytes after an opening quote: escapes as JSON allows them, surrogates in pairs, UTF-8
  // well-formed.
  Lexed lex_string(std::size_t i) const {
    const std::size_t n = source_.size;
    while (true) {
      if (i >= n) return Lexed::kCut;
      const auto b = static_cast<unsigned char>(byte(i));
      if (b == '"') return Lexed::kString;
      if (b < 0x20) return Lexed::kControl;
      if (b == '\\') {
        if (++i >= n) return Lexed::kCut;
        const char e = byte(i);
        if (contains("\"\\/bfnrt", std::string_view(&e, 1))) {
          ++i;
          continue;
        }
        if (e != 'u') return Lexed::kBadEscape;
        const auto [first, unit] = hex4(i + 1);
        if (first != Lexed::kString) return first;
        i += 5;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return Lexed::kBadUnicode;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (i >= n) return Lexed::kCut;
          if (byte(i) != '\\') return Lexed::kBadUnicode;
          if (i + 1 >= n) return Lexed::kCut;
          if (byte(i + 1) != 'u') return Lexed::kBadUnicode;
          const auto [second, low] = hex4(i + 2);
          if (second != Lexed::kString) return second;
          if (low < 0xDC00 || low > 0xDFFF) return Lexed::kBadUnicode;
          i += 6;
        }
        continue;
      }
      if (b < 0x80) {
        ++i;
        continue;
      }
      // A sequence cut off by the end counts as malformed: the parser asked past the last byte
      // then, and only that is looked at.
      const std::size_t length = utf8_char_length(std::string_view(source_.data, n), i);
      if (length == 0) return Lexed::kBadUnicode;
      i += length;
    }
  }

  // `cut`: the text ends inside a token (a string when `in_string`), not between tokens.
  std::string eof_message(bool cut, bool in_string) const {
    if (cut) return in_string ? "EOF while parsing a string" : "EOF while parsing a value";
    if (open_.empty()) return "EOF while parsing a value";
    std::size_t i = source_.size;
    while (i > 0 && is_space(source_.data[i - 1])) --i;
    const char before = i > 0 ? source_.data[i - 1] : '\0';
    if (before == ':' || before == ',') return "EOF while parsing a value";
    const bool object = elided_objects_.empty() ? open_.back() == '{' : elided_objects_.back();
    return object ? "EOF while parsing an object" : "EOF while parsing a list";
  }

  // `at` is where the token that cannot be read begins.
  std::string lexical_message(Lexed lexed, std::size_t at) const {
    switch (lexed) {
      case Lexed::kBadLiteral: {
        const char first = source_.data[at];
        return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
      }
      case Lexed::kBadNumber: return "invalid number";
      case Lexed::kControl: return "control character (\\u0000-\\u001F) found while parsing a string";
      case Lexed::kBadUnicode: return "invalid unicode code point";
      case Lexed::kBadEscape: return "invalid escape";
      default: return "expected value";
    }
  }

  // `start` is the offset of the unexpected token, which reads as `lexed`.
  std::string grammar_message(Want want, Lexed lexed, std::size_t start) const {
    const char unexpected = source_.data[start];
    // nlohmann ends a number at a second digit after a leading zero ("01") and then finds a number
    // where it wanted a separator.
    const bool after_digit =
        start > 0 && source_.data[start - 1] >= '0' && source_.data[start - 1] <= '9';
    while (start > 0 && is_space(source_.data[start - 1])) --start;
    const bool after_comma = start > 0 && source_.data[start - 1] == ',';
    if (lexed == Lexed::kNumber && after_digit) return "invalid number";
    switch (want) {
      case Want::kFirstKeyOrEnd:
      case Want::kKey:
        return unexpected == '}' && after_comma ? "trailing comma" : "key must be a string";
      case Want::kColon: return "expected `:`";
      case Want::kMemberEnd: return "expected `,` or `}`";
      case Want::kElementEnd: return "expected `,` or `]`";
      case Want::kValue:
      case Want::kFirstValueOrEnd: break;
    }
    if (unexpected == ']' && after_comma) return "trailing comma";
    return "expected value";
  }

  Source& source_;
  Tape& tape_;
  std::vector<char> open_;  // the brackets open at this point, down to the one elided inside
  std::vector<bool> elided_objects_;  // below that one, whether each is an object: a bit a level
  std::size_t last_token_end_ = 0;  // of the last token read, kept or elided
  std::optional<Tok> last_kind_;    // of that token; none before the first
  bool complete_ = false;   // the top-level value has ended
  std::size_t last_end_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

}  // namespace

Tape tape_from_text(std::string_view text) {
  Tape tape;
  Source source{.data = text.data(), .size = text.size()};
  TapeBuilder builder(source, tape);
  // nlohmann skips a byte-order mark; the bytes must hold nothing but the value and white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    builder.stop(1, "expected value");
    return tape;
  }
  try {
    const bool parsed = nlohmann::json::sax_parse(SourceIterator(&source, false),
                                                  SourceIterator(&source, true), &builder);
    if (parsed) builder.finish();
  } catch (const std::exception& e) {
    builder.stop(source.delivered, e.what());
  }
  if (!builder.settled()) builder.stop(source.delivered, "expected value");
  return tape;
}

}  // namespace kelm::json_detail
