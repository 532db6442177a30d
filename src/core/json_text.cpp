// Reading text: the bytes of one JSON text become the token list, through nlohmann's SAX parser
// (its DOM keeps the last of two equal keys, and the reader must see both). A syntax error becomes
// the last token, with the message and the position a reader that went through the bytes once
// would give, so that the record reader reports whichever fault comes first in the text.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_tape.h"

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
    if (inside_elided()) return elided_value(source_.delivered);
    push(Token{.kind = Tok::kKey, .text = std::move(value), .end = source_.delivered});
    return true;
  }
  bool start_object(std::size_t /*elements*/) { return open(Tok::kBeginObject, '{'); }
  bool end_object() { return close(Tok::kEndObject); }
  bool start_array(std::size_t /*elements*/) { return open(Tok::kBeginArray, '['); }
  bool end_array() { return close(Tok::kEndArray); }

  // nlohmann's `last_token` holds more than the token that failed, so the token is found in the
  // bytes: it starts after the last token on the list, a separator and white space.
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::json::exception& error) {
    const std::string_view what = error.what();
    const bool lexical = contains(what, "; last read: '");
    if (failed_) {
      // A handler already stopped the parse.
    } else if (complete_) {
      trailing();
    } else if (contains(what, "number overflow")) {
      stop(position, "number out of range");
    } else if (position > source_.size) {
      // The parser asked for a byte past the last one.
      stop(source_.size, eof_message(lexical, what));
    } else if (lexical) {
      stop(position, lexical_message(what));
    } else {
      const std::size_t start = unexpected_start(position);
      stop(start + 1, grammar_message(what, start));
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
    tape_.tokens.push_back(std::move(t));
  }

  // Within a container nested past what any read enters, nothing is kept: a read is refused at
  // that container before it looks inside, and a skip needs only its two brackets. So a text of
  // nothing but "[" costs what its length does, not a token for every byte.
  bool inside_elided() const { return open_.size() > static_cast<std::size_t>(kMaxDepth) + 1; }
  // A value of an elided container ended at `end`: where the next token starts is found from it.
  bool elided_value(std::size_t end) {
    last_token_end_ = end;
    return true;
  }

  void value_done() {
    if (open_.empty()) {
      complete_ = true;
      last_end_ = tape_.tokens.back().end;
    }
  }
  bool scalar(Token t) {
    if (inside_elided()) return elided_value(source_.delivered);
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
    if (inside_elided()) return elided_value(number_end());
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
      return elided_value(source_.delivered);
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
      return elided_value(source_.delivered);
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

  // Where the token that the lexer could not read begins.
  std::size_t bad_token_start() const {
    std::size_t i = skip_space(last_token_end());
    if (i < source_.size && (source_.data[i] == ',' || source_.data[i] == ':')) {
      i = skip_space(i + 1);
    }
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

  std::string eof_message(bool lexical, std::string_view what) const {
    if (lexical) {
      return contains(what, "invalid string") ? "EOF while parsing a string"
                                              : "EOF while parsing a value";
    }
    if (open_.empty()) return "EOF while parsing a value";
    std::size_t i = source_.size;
    while (i > 0 && is_space(source_.data[i - 1])) --i;
    const char before = i > 0 ? source_.data[i - 1] : '\0';
    if (before == ':' || before == ',') return "EOF while parsing a value";
    const bool object = elided_objects_.empty() ? open_.back() == '{' : elided_objects_.back();
    return object ? "EOF while parsing an object" : "EOF while parsing a list";
  }

  std::string lexical_message(std::string_view what) const {
    if (contains(what, "invalid literal")) {
      const std::size_t start = bad_token_start();
      const char first = start < source_.size ? source_.data[start] : '\0';
      return first == 't' || first == 'f' || first == 'n' ? "expected ident" : "expected value";
    }
    if (contains(what, "invalid number")) return "invalid number";
    if (contains(what, "control character")) {
      return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (contains(what, "UTF-8") || contains(what, "surrogate")) return "invalid unicode code point";
    if (contains(what, "backslash") || contains(what, "hex digits")) return "invalid escape";
    return "expected value";
  }

  // `start` is the offset of the unexpected token.
  std::string grammar_message(std::string_view what, std::size_t start) const {
    // nlohmann ends a number at a second digit after a leading zero ("01") and then finds a number
    // where it wanted a separator.
    const bool after_digit =
        start > 0 && source_.data[start - 1] >= '0' && source_.data[start - 1] <= '9';
    while (start > 0 && is_space(source_.data[start - 1])) --start;
    const bool after_comma = start > 0 && source_.data[start - 1] == ',';
    std::string_view context;
    if (const std::size_t from = what.find("while parsing "); from != std::string_view::npos) {
      context = what.substr(from + 14);
      context = context.substr(0, context.find(" - "));
    }
    std::string_view unexpected;
    if (const std::size_t from = what.find("unexpected "); from != std::string_view::npos) {
      unexpected = what.substr(from + 11);
      unexpected = unexpected.substr(0, unexpected.find(';'));
    }
    if (unexpected == "number literal" && after_digit) return "invalid number";
    if (context == "object key") {
      return unexpected == "'}'" && after_comma ? "trailing comma" : "key must be a string";
    }
    if (context == "object separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    if (unexpected == "']'" && after_comma) return "trailing comma";
    return "expected value";
  }

  Source& source_;
  Tape& tape_;
  std::vector<char> open_;  // the brackets open at this point, down to the one elided inside
  std::vector<bool> elided_objects_;  // below that one, whether each is an object: a bit a level
  std::size_t last_token_end_ = 0;  // of the last token read, kept or elided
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
