#pragma once
// A quick reading of small JSON texts from outside for the few members a hot path needs: one pass
// over the bytes that checks the whole text is well-formed JSON without building a document. It
// only ever says "well-formed" of a text that the full readers accept too; whenever it is not sure
// (a \u escape, a key written with escapes, an exponent, a long number, deep nesting) it gives up,
// and the caller reads the text with the full reader, which gives the answer or the refusal.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelm {

// Whether the `kSize` bytes at `a` are those at `b`: words of the widest size that fits, the last
// one overlapping the one before, their differences gathered for one test: a few loads against
// constants, never a call.
template <std::size_t kSize>
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b) {
  const auto differ = []<class Word>(const char* x, const char* y, Word) {
    Word u, v;
    std::memcpy(&u, x, sizeof u);
    std::memcpy(&v, y, sizeof v);
    return static_cast<std::uint64_t>(u ^ v);
  };
  if constexpr (kSize == 0) {
    return true;
  } else if constexpr (kSize == 1) {
    return a[0] == b[0];
  } else if constexpr (kSize < 4) {
    return (differ(a, b, std::uint16_t{}) |
            differ(a + kSize - 2, b + kSize - 2, std::uint16_t{})) == 0;
  } else if constexpr (kSize < 8) {
    return (differ(a, b, std::uint32_t{}) |
            differ(a + kSize - 4, b + kSize - 4, std::uint32_t{})) == 0;
  } else {
    std::uint64_t apart = differ(a + kSize - 8, b + kSize - 8, std::uint64_t{});
    for (std::size_t i = 0; i + 8 < kSize; i += 8) apart |= differ(a + i, b + i, std::uint64_t{});
    return apart == 0;
  }
}

class QuickScan {
 public:
  explicit QuickScan(std::string_view text) : text_(text) {}

  // Most values follow their colon or comma directly, so the common case is one test.
  [[gnu::always_inline]] void space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // A string at the cursor: its bytes between the quotes, still escaped. A string of plain bytes,
  // nearly every one, is read here in place; one with an escape or a multi-byte sequence, and the
  // last few bytes of a text, by `string_rest`.
  [[gnu::always_inline]] bool string(std::string_view& raw, bool& escaped) {
    if (peek() != '"') return false;
    const std::size_t begin = ++pos_;
    escaped = false;
#if defined(__SSE2__)
    while (pos_ + 16 <= text_.size()) {
      const unsigned mask = special_bytes(text_.data() + pos_);
      if (mask == 0) {
        pos_ += 16;
        continue;
      }
      const auto first = static_cast<std::size_t>(std::countr_zero(mask));
      if (text_[pos_ + first] != '"') return string_rest(begin, raw, escaped);
      return close_string(begin, pos_ + first, raw);
    }
    // The last bytes of a text: the sixteen that end it, less those before the cursor, so that a
    // string near the end (often the last value of a line) is read in one test as well.
    if (text_.size() >= 16 && pos_ < text_.size()) {
      const std::size_t back = text_.size() - 16;
      const unsigned mask = special_bytes(text_.data() + back) >> (pos_ - back);
      if (mask == 0) return false;  // no closing quote
      const std::size_t first = pos_ + static_cast<std::size_t>(std::countr_zero(mask));
      if (text_[first] == '"') return close_string(begin, first, raw);
    }
#endif
    return string_rest(begin, raw, escaped);
  }

  // A run of digits at the cursor that is a whole number: not followed by a fraction or an
  // exponent, and not signed.
  bool digits(std::string_view& run) {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    run = std::string_view(text_.data() + begin, pos_ - begin);
    const char next = peek();
    return next != '.' && next != 'e' && next != 'E';
  }

  // A whole number as the full readers take it for a count: plain digits, no sign, no leading
  // zero, no fraction or exponent, short enough to fit without a range check. False when the
  // number is any other (the full reading decides those).
  [[gnu::always_inline]] bool count(std::uint64_t& out) {
    std::string_view run;
    if (!digits(run) || run.empty() || run.size() > 15 || (run.size() > 1 && run[0] == '0'))
      return false;
    out = 0;
    for (const char c : run) out = out * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
  }

  // The given bytes at the cursor, passed over: the fixed parts of a record as its sender writes
  // it, checked in a few wide compares instead of token by token.
  template <std::size_t N>
  [[gnu::always_inline]] bool literal(const char (&bytes)[N]) {
    constexpr std::size_t kSize = N - 1;
    if (text_.size() - pos_ < kSize || !same_bytes<kSize>(text_.data() + pos_, bytes)) return false;
    pos_ += kSize;
    return true;
  }

  // Any value, checked and passed over; a string, the usual case, in place.
  [[gnu::always_inline]] bool value(int depth) {
    if (peek() != '"') return other_value(depth);
    std::string_view ignored;
    bool escaped = false;
    return string(ignored, escaped);
  }

  bool other_value(int depth) {
    switch (peek()) {
      case '{':
        return object(depth, [this, depth](std::string_view) { return value(depth + 1); });
      case '[':
        return array(depth);
      case 't':
        return word<'t', 'r', 'u', 'e'>();
      case 'f':
        return word<'f', 'a', 'l', 's', 'e'>();
      case 'n':
        return word<'n', 'u', 'l', 'l'>();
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

  [[gnu::always_inline]] bool close_string(std::size_t begin, std::size_t quote, std::string_view& raw) {
    raw = std::string_view(text_.data() + begin, quote - begin);
    pos_ = quote + 1;
    return true;
  }

  bool string_rest(std::size_t begin, std::string_view& raw, bool& escaped) {
    for (;;) {
      skip_plain();
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') return close_string(begin, pos_, raw);
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        const char e = text_[pos_ + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return false;
        }
        escaped = true;
        pos_ += 2;
      } else if (c < 0x20 || !utf8_sequence()) {
        return false;
      }
    }
  }

#if defined(__SSE2__)
  // One bit for each of the sixteen bytes at `at` that does not stand for itself in a string.
  [[gnu::always_inline]] static unsigned special_bytes(const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // A signed comparison: bytes from 0x80 up are negative, so "below a space" also finds them.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
  }
#endif

  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // Moves the cursor to the next byte inside a string that does not stand for itself (a quote, a
  // backslash, a control character or the start of a multi-byte sequence), or to the end. Nearly
  // all of a streamed text is printable ASCII, passed over sixteen or eight bytes at a time; only
  // the bytes around a special one are looked at singly.
  void skip_plain() {
    const char* const data = text_.data();
    const std::size_t size = text_.size();
#if defined(__SSE2__)
    while (pos_ + 16 <= size) {
      const unsigned mask = special_bytes(data + pos_);
      if (mask != 0) {
        pos_ += static_cast<std::size_t>(std::countr_zero(mask));
        return;
      }
      pos_ += 16;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      // The lowest flagged byte of each test is exact (a borrow only runs upwards), and the
      // lowest one is all that is used.
      const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
      while (pos_ + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + pos_, sizeof word);
        const std::uint64_t special = (word & kHigh) | ((word - kOnes * 0x20) & ~word & kHigh) |
                                      zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
        if (special != 0) {
          pos_ += static_cast<std::size_t>(std::countr_zero(special)) / 8;
          return;
        }
        pos_ += 8;
      }
    }
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(data[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++pos_;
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

  template <char... Letters>
  bool word() {
    constexpr std::size_t kSize = sizeof...(Letters);
    constexpr char kWord[kSize] = {Letters...};
    if (text_.size() - pos_ < kSize || std::memcmp(text_.data() + pos_, kWord, kSize) != 0) return false;
    pos_ += kSize;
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

// Whether a key read by `QuickScan` is the given literal: the length first, then bytes of a known
// count, which the compiler compares in place.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_key(std::string_view key, const char (&literal)[N]) {
  return key.size() == N - 1 && same_bytes<N - 1>(key.data(), literal);
}

// Appends a string's bytes as `string` gave them, with its simple escapes decoded.
void append_unescaped(std::string& out, std::string_view raw, bool escaped);
// A string's bytes as `string` gave them, with its simple escapes decoded.
std::string unescaped(std::string_view raw, bool escaped);

}  // namespace kelm
