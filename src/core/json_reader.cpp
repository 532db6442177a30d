#include "core/json_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The reader works in two steps. First the input becomes a flat list of tokens: bytes through
// nlohmann's SAX parser (its DOM keeps the last of two equal keys, and the reader must see both),
// an already-parsed value by walking it. A syntax error becomes the last token, so that the second
// step, which reads the record from the tokens, reports whichever fault comes first in the text,
// exactly as a reader that went through the bytes once would.

namespace kelm::json_detail {

enum class Tok : std::uint8_t {
  kNull,
  kBool,
  kSigned,
  kUnsigned,
  kFloat,
  kString,
  kKey,
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kEnd,    // the value is complete and only white space follows
  kError,  // reading cannot go on: `text` says why
};

struct Token {
  Tok kind = Tok::kEnd;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text = {};  // a string, a key, or the message of an error
  std::size_t begin = 0;  // byte offset of the token's first byte
  std::size_t end = 0;    // byte offset just past its last byte
};

struct Tape {
  std::vector<Token> tokens;
};

class Cursor {
 public:
  explicit Cursor(const Tape& tape) : tape_(tape) {}

  const Token& peek() const { return tape_.tokens[pos]; }
  const Token& token(std::size_t index) const { return tape_.tokens[index]; }
  // The last two kinds end the list: the cursor stays on them.
  const Token& take() {
    const Token& t = tape_.tokens[pos];
    if (t.kind != Tok::kEnd && t.kind != Tok::kError) ++pos;
    return t;
  }

  std::size_t pos = 0;
  int depth = 0;
  // Refuse a key given twice in one object of a raw value, instead of keeping its last value.
  bool refuse_duplicate_keys = false;
  // Byte offset of the failure; the position in the message is worked out from it.
  std::size_t error_offset = 0;

 private:
  const Tape& tape_;
};

namespace {

// Objects and arrays open at once along the values that are read. Values that are skipped are not
// counted: skipping needs no recursion.
constexpr int kMaxDepth = 127;

std::unexpected<std::string> fail_at(Cursor& in, std::size_t offset, std::string message) {
  in.error_offset = offset;
  return std::unexpected(std::move(message));
}

std::unexpected<std::string> fail_token(Cursor& in, const Token& error) {
  return fail_at(in, error.end, error.text);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The shortest text that reads back as the same double, in the style of Rust's `ryu`: a decimal
// point always, an exponent only for very large or very small magnitudes ("2.5", "100.0", "1e16").
std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out = "-";
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the value lies in [10^(kk-1), 10^kk)
  const int k = kk - length;    // the power of ten of the last digit
  if (0 <= k && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
           digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// A message quotes at most this many bytes of a text from outside, so that the refusal of a
// 10 MB argument is still a sentence and not 10 MB.
constexpr std::size_t kQuotedBytes = 200;

// The part of `text` a message quotes: all of it, or its first kQuotedBytes cut before a UTF-8
// character that would not fit whole.
std::string_view quoted_part(std::string_view text) {
  if (text.size() <= kQuotedBytes) return text;
  std::size_t end = kQuotedBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// What follows the quoted part of a text that was cut: how long the whole was.
std::string cut_mark(std::string_view text, std::string_view part) {
  if (part.size() == text.size()) return "";
  return "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

// A text between double quotes with quotes, backslashes and control characters escaped, so that a
// message shows exactly what was sent (its bounded part when it is long).
std::string debug_quoted(std::string_view whole) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view text = quoted_part(whole);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        unsigned code = c;
        bool control = c < 0x20 || c == 0x7f;
        // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
        if (c == 0xc2 && i + 1 < text.size()) {
          const auto next = static_cast<unsigned char>(text[i + 1]);
          if (next >= 0x80 && next <= 0x9f) {
            control = true;
            code = next;
            ++i;
          }
        }
        if (!control) {
          out += static_cast<char>(c);
        } else {
          out += "\\u{";
          if (code >= 0x10) out += kHex[code >> 4];
          out += kHex[code & 0xf];
          out += "}";
        }
      }
    }
  }
  out += "\"";
  return out + cut_mark(whole, text);
}

// What stands in the input, as "invalid type" messages name it.
std::string found(const Token& t) {
  switch (t.kind) {
    case Tok::kNull:
      return "null";
    case Tok::kBool:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case Tok::kSigned:
      return "integer `" + std::to_string(t.signed_value) + "`";
    case Tok::kUnsigned:
      return "integer `" + std::to_string(t.unsigned_value) + "`";
    case Tok::kFloat:
      return "floating point `" + format_float(t.float_value) + "`";
    case Tok::kString:
      return "string " + debug_quoted(t.text);
    case Tok::kBeginObject:
      return "map";
    case Tok::kBeginArray:
      return "sequence";
    case Tok::kKey:
    case Tok::kEndObject:
    case Tok::kEndArray:
    case Tok::kEnd:
    case Tok::kError:
      break;
  }
  return "value";
}

// A value of the wrong type. A syntax error standing where the value should be wins.
std::unexpected<std::string> mismatch(Cursor& in, const Token& t, std::string_view expected) {
  if (t.kind == Tok::kError) return fail_token(in, t);
  // An object or array is refused before it is opened, so the position is just before it.
  const bool opening = t.kind == Tok::kBeginObject || t.kind == Tok::kBeginArray;
  return fail_at(in, opening ? t.begin : t.end,
                 "invalid type: " + found(t) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_integer(Cursor& in, const Token& t, std::string_view name) {
  const std::string number =
      t.kind == Tok::kSigned ? std::to_string(t.signed_value) : std::to_string(t.unsigned_value);
  return fail_at(in, t.end,
                 "invalid value: integer `" + number + "`, expected " + std::string(name));
}

std::string one_of(const std::vector<std::string>& names) {
  if (names.empty()) return "there are no variants";
  std::string out = "expected ";
  if (names.size() == 1) return out + "`" + names[0] + "`";
  if (names.size() == 2) return out + "`" + names[0] + "` or `" + names[1] + "`";
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + names[i] + "`";
  }
  return out;
}

std::unexpected<std::string> unknown_variant(Cursor& in, const Token& t,
                                             const std::vector<std::string>& names) {
  return fail_at(in, t.end, "unknown variant " + backticked(t.text) + ", " + one_of(names));
}

std::optional<std::size_t> find_name(const std::vector<std::string>& names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

Result<void> enter(Cursor& in, const Token& open) {
  if (in.depth >= kMaxDepth) return fail_at(in, open.end, "recursion limit exceeded");
  ++in.depth;
  return ok();
}

Result<void> skip_value(Cursor& in) {
  std::size_t open = 0;
  do {
    const Token& t = in.take();
    switch (t.kind) {
      case Tok::kError:
        return fail_token(in, t);
      case Tok::kBeginObject:
      case Tok::kBeginArray:
        ++open;
        break;
      case Tok::kEndObject:
      case Tok::kEndArray:
        --open;
        break;
      case Tok::kEnd:
        return ok();  // not reached inside a value; keeps a malformed list finite
      default:
        break;
    }
  } while (open > 0);
  return ok();
}

std::optional<std::size_t> find_field(const RecordTable& table, std::string_view key) {
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const FieldEntry& field = table.fields[i];
    if (field.name == key) return i;
    for (const std::string& alias : field.aliases) {
      if (alias == key) return i;
    }
  }
  return std::nullopt;
}

// The object under the cursor, by key. `ignored` is a key that belongs to someone else (the tag of
// a tagged enum).
Result<void> read_by_key(Cursor& in, const RecordTable& table, void* record,
                         const std::string* ignored) {
  KELM_TRY_VOID(enter(in, in.take()));
  std::vector<bool> seen(table.fields.size(), false);
  for (;;) {
    const Token& key = in.peek();
    if (key.kind == Tok::kError) return fail_token(in, key);
    if (key.kind != Tok::kKey) break;
    in.take();
    const std::optional<std::size_t> index =
        ignored != nullptr && key.text == *ignored ? std::nullopt : find_field(table, key.text);
    if (!index) {
      KELM_TRY_VOID(skip_value(in));
      continue;
    }
    const FieldEntry& field = table.fields[*index];
    if (seen[*index]) return fail_at(in, key.end, "duplicate field `" + field.name + "`");
    seen[*index] = true;
    KELM_TRY_VOID(field.read(in, record));
  }
  const Token& close = in.take();
  --in.depth;
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (!seen[i] && table.fields[i].presence == Presence::kRequired) {
      return fail_at(in, close.end, "missing field `" + table.fields[i].name + "`");
    }
  }
  return ok();
}

std::string with_elements(const RecordTable& table) {
  const std::size_t n = table.fields.size();
  return table.expected + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

std::unexpected<std::string> invalid_length(Cursor& in, const Token& close, std::size_t length,
                                            const RecordTable& table) {
  return fail_at(in, close.end,
                 "invalid length " + std::to_string(length) + ", expected " + with_elements(table));
}

// The array under the cursor, one element per field in table order. Only defaulted fields may be
// missing from its end; optional ones are given as null.
Result<void> read_by_position(Cursor& in, const RecordTable& table, void* record) {
  KELM_TRY_VOID(enter(in, in.take()));
  std::size_t count = 0;
  for (;;) {
    const Token& t = in.peek();
    if (t.kind == Tok::kError) return fail_token(in, t);
    if (t.kind == Tok::kEndArray) break;
    if (count < table.fields.size()) {
      KELM_TRY_VOID(table.fields[count].read(in, record));
    } else {
      KELM_TRY_VOID(skip_value(in));
    }
    ++count;
  }
  const Token& close = in.take();
  --in.depth;
  if (count > table.fields.size()) return invalid_length(in, close, count, table);
  for (std::size_t i = count; i < table.fields.size(); ++i) {
    if (table.fields[i].presence != Presence::kDefaulted) {
      return invalid_length(in, close, i, table);
    }
  }
  return ok();
}

Result<void> read_root(Cursor& in, ReadFn root, void* out) {
  KELM_TRY_VOID(root(in, out));
  const Token& rest = in.peek();
  if (rest.kind == Tok::kError) return fail_token(in, rest);
  return ok();
}

// ---- Tokens from bytes ----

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

  void stop(std::size_t offset, std::string message) {
    if (settled()) return;
    failed_ = true;
    push(Token{.kind = Tok::kError, .text = std::move(message), .begin = offset, .end = offset});
  }

 private:
  void push(Token t) { tape_.tokens.push_back(std::move(t)); }

  void value_done() {
    if (open_.empty()) {
      complete_ = true;
      last_end_ = tape_.tokens.back().end;
    }
  }
  bool scalar(Token t) {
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
    t.end = number_end();
    t.begin = t.end;
    push(std::move(t));
    value_done();
    return true;
  }
  bool open(Tok kind, char bracket) {
    push(Token{.kind = kind, .begin = source_.delivered - 1, .end = source_.delivered});
    open_.push_back(bracket);
    return true;
  }
  bool close(Tok kind) {
    push(Token{.kind = kind, .begin = source_.delivered - 1, .end = source_.delivered});
    open_.pop_back();
    value_done();
    return true;
  }

  void trailing() { stop(skip_space(last_end_) + 1, "trailing characters"); }

  std::size_t last_token_end() const { return tape_.tokens.empty() ? 0 : tape_.tokens.back().end; }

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
    return open_.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list";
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
  std::vector<char> open_;  // the brackets open at this point
  bool complete_ = false;   // the top-level value has ended
  std::size_t last_end_ = 0;
  bool failed_ = false;
  bool ended_ = false;
};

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

// ---- Tokens from a parsed value ----

Token scalar_token(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return Token{.kind = Tok::kNull};
    case Type::boolean:
      return Token{.kind = Tok::kBool, .boolean = value.get<bool>()};
    case Type::number_integer:
      return Token{.kind = Tok::kSigned, .signed_value = value.get<std::int64_t>()};
    case Type::number_unsigned:
      return Token{.kind = Tok::kUnsigned, .unsigned_value = value.get<std::uint64_t>()};
    case Type::number_float:
      return Token{.kind = Tok::kFloat, .float_value = value.get<double>()};
    case Type::string:
      return Token{.kind = Tok::kString, .text = value.get<std::string>()};
    case Type::object:
      return Token{.kind = Tok::kBeginObject};
    case Type::array:
      return Token{.kind = Tok::kBeginArray};
    case Type::binary:
    case Type::discarded:
      break;
  }
  return Token{.kind = Tok::kError, .text = "invalid type: byte array, expected a JSON value"};
}

// Walks the value without recursion: a value from the page may nest deeper than the stack allows.
Tape tape_from_value(const nlohmann::json& root) {
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
  };
  Tape tape;
  std::vector<Frame> frames;
  auto emit = [&](const nlohmann::json& value) {
    Token t = scalar_token(value);
    const bool container = t.kind == Tok::kBeginObject || t.kind == Tok::kBeginArray;
    tape.tokens.push_back(std::move(t));
    if (container) frames.push_back(Frame{&value, value.cbegin()});
  };
  emit(root);
  while (!frames.empty() && tape.tokens.back().kind != Tok::kError) {
    Frame& frame = frames.back();
    const nlohmann::json& node = *frame.node;
    if (frame.next == node.cend()) {
      tape.tokens.push_back(Token{.kind = node.is_object() ? Tok::kEndObject : Tok::kEndArray});
      frames.pop_back();
      continue;
    }
    const auto item = frame.next++;
    if (node.is_object()) tape.tokens.push_back(Token{.kind = Tok::kKey, .text = item.key()});
    emit(*item);  // may grow `frames`; `frame` is not used after this
  }
  if (tape.tokens.back().kind != Tok::kError) tape.tokens.push_back(Token{.kind = Tok::kEnd});
  return tape;
}

}  // namespace

Result<void> read_string(Cursor& in, std::string& out) {
  const Token& t = in.peek();
  if (t.kind != Tok::kString) return mismatch(in, t, "a string");
  out = t.text;
  in.take();
  return ok();
}

Result<void> read_bool(Cursor& in, bool& out) {
  const Token& t = in.peek();
  if (t.kind != Tok::kBool) return mismatch(in, t, "a boolean");
  out = t.boolean;
  in.take();
  return ok();
}

Result<void> read_signed(Cursor& in, std::int64_t& out, std::int64_t lowest, std::int64_t highest,
                         std::string_view name) {
  const Token& t = in.peek();
  if (t.kind == Tok::kSigned) {
    if (t.signed_value < lowest || t.signed_value > highest) return invalid_integer(in, t, name);
    out = t.signed_value;
  } else if (t.kind == Tok::kUnsigned) {
    if (t.unsigned_value > static_cast<std::uint64_t>(highest)) {
      return invalid_integer(in, t, name);
    }
    out = static_cast<std::int64_t>(t.unsigned_value);
  } else {
    return mismatch(in, t, name);
  }
  in.take();
  return ok();
}

Result<void> read_unsigned(Cursor& in, std::uint64_t& out, std::uint64_t highest,
                           std::string_view name) {
  const Token& t = in.peek();
  if (t.kind == Tok::kSigned) {
    if (t.signed_value < 0 || static_cast<std::uint64_t>(t.signed_value) > highest) {
      return invalid_integer(in, t, name);
    }
    out = static_cast<std::uint64_t>(t.signed_value);
  } else if (t.kind == Tok::kUnsigned) {
    if (t.unsigned_value > highest) return invalid_integer(in, t, name);
    out = t.unsigned_value;
  } else {
    return mismatch(in, t, name);
  }
  in.take();
  return ok();
}

Result<void> read_double(Cursor& in, double& out) {
  const Token& t = in.peek();
  switch (t.kind) {
    case Tok::kSigned:
      out = static_cast<double>(t.signed_value);
      break;
    case Tok::kUnsigned:
      out = static_cast<double>(t.unsigned_value);
      break;
    case Tok::kFloat:
      out = t.float_value;
      break;
    default:
      return mismatch(in, t, "f64");
  }
  in.take();
  return ok();
}

Result<void> read_raw(Cursor& in, nlohmann::json& out) {
  const Token& t = in.peek();
  switch (t.kind) {
    case Tok::kNull:
      out = nullptr;
      break;
    case Tok::kBool:
      out = t.boolean;
      break;
    case Tok::kSigned:
      out = t.signed_value;
      break;
    case Tok::kUnsigned:
      out = t.unsigned_value;
      break;
    case Tok::kFloat:
      out = t.float_value;
      break;
    case Tok::kString:
      out = t.text;
      break;
    case Tok::kBeginObject: {
      KELM_TRY_VOID(enter(in, in.take()));
      out = nlohmann::json::object();
      for (;;) {
        const Token& key = in.take();
        if (key.kind == Tok::kError) return fail_token(in, key);
        if (key.kind != Tok::kKey) break;
        // A key given twice keeps its last value, as a parsed document would, unless the reader
        // was asked to refuse it.
        if (in.refuse_duplicate_keys && out.contains(key.text)) {
          return fail_at(in, key.end, "duplicate field " + backticked(key.text));
        }
        KELM_TRY_VOID(read_raw(in, out[key.text]));
      }
      --in.depth;
      return ok();
    }
    case Tok::kBeginArray: {
      KELM_TRY_VOID(enter(in, in.take()));
      out = nlohmann::json::array();
      for (;;) {
        const Token& next = in.peek();
        if (next.kind == Tok::kError) return fail_token(in, next);
        if (next.kind == Tok::kEndArray) break;
        out.push_back(nullptr);
        KELM_TRY_VOID(read_raw(in, out.back()));
      }
      in.take();
      --in.depth;
      return ok();
    }
    default:
      return mismatch(in, t, "any valid JSON value");
  }
  in.take();
  return ok();
}

bool skip_null(Cursor& in) {
  if (in.peek().kind != Tok::kNull) return false;
  in.take();
  return true;
}

Result<void> read_sequence(Cursor& in, void* sequence, ReadFn element) {
  const Token& open = in.peek();
  if (open.kind != Tok::kBeginArray) return mismatch(in, open, "a sequence");
  KELM_TRY_VOID(enter(in, in.take()));
  for (;;) {
    const Token& t = in.peek();
    if (t.kind == Tok::kError) return fail_token(in, t);
    if (t.kind == Tok::kEndArray) break;
    KELM_TRY_VOID(element(in, sequence));
  }
  in.take();
  --in.depth;
  return ok();
}

Result<void> read_record(Cursor& in, const RecordTable& table, void* record) {
  const Token& t = in.peek();
  if (t.kind == Tok::kBeginObject) return read_by_key(in, table, record, nullptr);
  if (t.kind == Tok::kBeginArray) return read_by_position(in, table, record);
  return mismatch(in, t, table.expected);
}

Result<void> read_tagged(Cursor& in, const TaggedTable& table, void* record) {
  const Token& open = in.peek();
  if (open.kind != Tok::kBeginObject) return mismatch(in, open, table.expected);
  const std::size_t start = in.pos;
  const int depth = in.depth;

  // The tag may stand anywhere, so the object is read through once to find it.
  in.take();
  std::optional<std::size_t> variant;
  for (;;) {
    const Token& key = in.peek();
    if (key.kind == Tok::kError) return fail_token(in, key);
    if (key.kind != Tok::kKey) break;
    in.take();
    if (key.text != table.tag) {
      KELM_TRY_VOID(skip_value(in));
      continue;
    }
    if (variant) return fail_at(in, key.end, "duplicate field `" + table.tag + "`");
    const Token& name = in.peek();
    if (name.kind != Tok::kString) return mismatch(in, name, "variant identifier");
    variant = find_name(table.names, name.text);
    if (!variant) return unknown_variant(in, name, table.names);
    in.take();
  }
  const Token& close = in.peek();
  if (!variant) return fail_at(in, close.end, "missing field `" + table.tag + "`");

  in.pos = start;
  in.depth = depth;
  void* alternative = table.emplace(record, *variant);
  const RecordTable* fields = table.alternatives[*variant]();
  Result<void> read =
      fields != nullptr ? read_by_key(in, *fields, alternative, &table.tag) : skip_value(in);
  if (!read) {
    // The object was read whole before its variant was, so that is where reading stopped.
    in.error_offset = close.end;
    return read;
  }
  return ok();
}

Result<void> read_unit_variant(Cursor& in, const EnumTable& table, std::size_t& index) {
  const Token& t = in.peek();
  if (t.kind == Tok::kString) {
    const std::optional<std::size_t> found_index = find_name(table.names, t.text);
    if (!found_index) return unknown_variant(in, t, table.names);
    index = *found_index;
    in.take();
    return ok();
  }
  if (t.kind != Tok::kBeginObject) return mismatch(in, t, table.expected);
  // The one-key form {"name": null}.
  in.take();
  const Token& key = in.peek();
  if (key.kind == Tok::kError) return fail_token(in, key);
  if (key.kind != Tok::kKey) {
    return fail_at(in, key.end, "invalid value: map, expected map with a single key");
  }
  in.take();
  const std::optional<std::size_t> found_index = find_name(table.names, key.text);
  if (!found_index) return unknown_variant(in, key, table.names);
  const Token& value = in.peek();
  if (value.kind != Tok::kNull) return mismatch(in, value, "unit");
  in.take();
  const Token& close = in.peek();
  if (close.kind == Tok::kError) return fail_token(in, close);
  if (close.kind != Tok::kEndObject) {
    return fail_at(in, close.end, "invalid value: map, expected map with a single key");
  }
  in.take();
  index = *found_index;
  return ok();
}

Result<Span> scan_value(Cursor& in) {
  Span span{.begin = in.pos, .depth = in.depth};
  KELM_TRY_VOID(skip_value(in));
  span.end = in.pos;
  rewind(in, span);
  return span;
}

void rewind(Cursor& in, const Span& span) {
  in.pos = span.begin;
  in.depth = span.depth;
}

Result<void> no_variant_matched(Cursor& in, const Span& span, std::string_view expected) {
  in.pos = span.end;
  in.depth = span.depth;
  return fail_at(in, in.token(span.end - 1).end,
                 "data did not match any variant of " + std::string(expected));
}

Result<void> read_text(std::string_view text, ReadFn root, void* out) {
  const Tape tape = tape_from_text(text);
  Cursor in(tape);
  Result<void> read = read_root(in, root, out);
  if (read) return ok();
  return fail(std::move(read).error() + at_line_column(text, in.error_offset));
}

Result<void> read_value(const nlohmann::json& value, ReadFn root, void* out) {
  const Tape tape = tape_from_value(value);
  Cursor in(tape);
  return read_root(in, root, out);
}

Result<void> read_field(const nlohmann::json& value, const FieldEntry& field, void* record) {
  const Tape tape = tape_from_value(value);
  Cursor in(tape);
  KELM_TRY_VOID(field.read(in, record));
  const Token& rest = in.peek();
  if (rest.kind == Tok::kError) return fail_token(in, rest);
  return ok();
}

std::string ts_interface(TsTypes& types, const std::vector<TsField>& fields) {
  std::string text = "{\n";
  for (const auto& field : fields) {
    text += "  " + ts_key(field.key) + (field.may_be_absent ? "?: " : ": ") +
            (field.ts ? field.ts(types) : std::string("unknown")) + ";\n";
  }
  return text + "}";
}

std::string ts_record_name(std::string_view expected) {
  for (std::string_view prefix : {"struct ", "enum ", "untagged enum "}) {
    if (expected.starts_with(prefix)) return std::string(expected.substr(prefix.size()));
  }
  return std::string(expected);
}

}  // namespace kelm::json_detail

namespace kelm {

std::string invalid_args(std::string_view command, std::string_view argument, std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
}

Result<nlohmann::json> read_json_document(std::string_view text) {
  nlohmann::json out;
  const json_detail::Tape tape = json_detail::tape_from_text(text);
  json_detail::Cursor in(tape);
  in.refuse_duplicate_keys = true;
  Result<void> read = json_detail::read_root(
      in, [](json_detail::Cursor& cursor, void* target) { return json_detail::read_raw(cursor, *static_cast<nlohmann::json*>(target)); },
      &out);
  if (!read) return fail(std::move(read).error() + json_detail::at_line_column(text, in.error_offset));
  return out;
}

std::string backticked(std::string_view text) {
  const std::string_view part = json_detail::quoted_part(text);
  return "`" + std::string(part) + "`" + json_detail::cut_mark(text, part);
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + json_detail::format_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      return "string " + json_detail::debug_quoted(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "value";
}

}  // namespace kelm
