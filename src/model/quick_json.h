#pragma once
// A quick reading of small JSON texts from outside for the few members a hot path needs: one pass
// over the bytes that checks the whole text is well-formed JSON without building a document. It
// only ever says "well-formed" of a text that the full readers accept too; whenever it is not sure
// (a \u escape, a key written with escapes, an exponent, a long number, deep nesting) it gives up,
// and the caller reads the text with the full reader, which gives the answer or the refusal.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kelm::model {

class QuickScan {
 public:
  explicit QuickScan(std::string_view text) : text_(text) {}

  void space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // A string at the cursor: its bytes between the quotes, still escaped.
  bool string(std::string_view& raw, bool& escaped) {
    if (peek() != '"') return false;
    const std::size_t begin = ++pos_;
    escaped = false;
    while (pos_ < text_.size()) {
      skip_plain_words();
      while (pos_ < text_.size() && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
      if (pos_ >= text_.size()) break;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        raw = text_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        const char e = text_[pos_ + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        escaped = true;
        pos_ += 2;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++pos_;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    return false;
  }

  // A run of digits at the cursor that is a whole number: not followed by a fraction or an
  // exponent, and not signed.
  bool digits(std::string_view& run) {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    run = text_.substr(begin, pos_ - begin);
    const char next = peek();
    return next != '.' && next != 'e' && next != 'E';
  }

  // Any value, checked and passed over.
  bool value(int depth) {
    switch (peek()) {
      case '"': {
        std::string_view ignored;
        bool escaped = false;
        return string(ignored, escaped);
      }
      case '{':
        return object(depth, [this, depth](std::string_view) { return value(depth + 1); });
      case '[':
        return array(depth);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // An object at the cursor; `member` is called with each key, the cursor on its value, and
  // must pass over the value.
  template <class Member>
  bool object(int depth, Member&& member) {
    if (depth > kDeepest || peek() != '{') return false;
    ++pos_;
    space();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped) || escaped) return false;
      space();
      if (peek() != ':') return false;
      ++pos_;
      space();
      if (!member(key)) return false;
      space();
      if (peek() == ',') {
        ++pos_;
        space();
        continue;
      }
      if (peek() != '}') return false;
      ++pos_;
      return true;
    }
  }

 private:
  static constexpr int kDeepest = 64;

  // The bytes that stand for themselves inside a string: printable ASCII but the quote and the
  // backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
  }();

  // Passes over whole 8-byte words of printable ASCII that hold no quote and no backslash, which
  // is nearly all of a streamed text's bytes; the byte-by-byte reading takes the rest.
  void skip_plain_words() {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    while (pos_ + 8 <= text_.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text_.data() + pos_, sizeof word);
      const bool special = (word & kHigh) != 0 || ((word - kOnes * 0x20) & ~word & kHigh) != 0 ||
                           has_zero_byte(word ^ (kOnes * '"')) || has_zero_byte(word ^ (kOnes * '\\'));
      if (special) return;
      pos_ += 8;
    }
  }

  bool array(int depth) {
    if (depth > kDeepest) return false;
    ++pos_;
    space();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      space();
      if (peek() == ',') {
        ++pos_;
        space();
        continue;
      }
      if (peek() != ']') return false;
      ++pos_;
      return true;
    }
  }

  bool word(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Plain numbers only: an exponent or a long run of digits is left to the whole reading, which
  // decides what is out of range.
  bool number() {
    const std::size_t begin = pos_;
    if (peek() == '-') ++pos_;
    auto digits = [this] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (peek() == 'e' || peek() == 'E') return false;
    return pos_ - begin <= 15;
  }

  // One well-formed multi-byte UTF-8 sequence at the cursor (no overlong forms, no surrogates,
  // nothing above U+10FFFF).
  bool utf8_sequence() {
    const auto byte = [this](std::size_t i) {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0u;
    };
    const unsigned lead = byte(0);
    const auto within = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    std::size_t length = 0;
    bool fits = false;
    if (within(lead, 0xC2, 0xDF)) {
      length = 2;
      fits = within(byte(1), 0x80, 0xBF);
    } else if (within(lead, 0xE0, 0xEF)) {
      length = 3;
      const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
      const unsigned high = lead == 0xED ? 0x9F : 0xBF;
      fits = within(byte(1), low, high) && within(byte(2), 0x80, 0xBF);
    } else if (within(lead, 0xF0, 0xF4)) {
      length = 4;
      const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
      const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
      fits = within(byte(1), low, high) && within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF);
    }
    if (!fits) return false;
    pos_ += length;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// A string's bytes as `string` gave them, with its simple escapes decoded.
inline std::string unescaped(std::string_view raw, bool escaped) {
  if (!escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    switch (raw[++i]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(raw[i]);
        break;
    }
  }
  return out;
}

}  // namespace kelm::model
