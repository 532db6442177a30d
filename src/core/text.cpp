#include "core/text.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "core/display_name.h"

namespace kelm {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; 1 for a malformed byte
  bool valid;
};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the sequence at pos (pos < text.size()) by the well-formed table of Unicode 3.9: the
// second byte's range depends on the first, which rules out overlong forms and surrogates.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  if (left < length) return {kReplacement, 1, false};
  const unsigned char b1 = at(1);
  if (b1 < low || b1 > high) return {kReplacement, 1, false};
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(at(i))) return {kReplacement, 1, false};
  }
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (at(i) & 0x3F);
  return {cp, length, true};
}


// Calls f(code_point, byte offset, byte length) for each character, malformed bytes as U+FFFD.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    f(d.code_point, pos, d.length);
    pos += d.length;
  }
}

// Lower-cases valid UTF-8 without NUL bytes; GLib stops at a NUL, so callers split there.
void append_lower_segment(std::string& out, std::string_view segment) {
  if (segment.empty()) return;
  gchar* lowered = g_utf8_strdown(segment.data(), static_cast<gssize>(segment.size()));
  out += lowered;
  g_free(lowered);
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII, most of any text, are passed over two words at a time, and the last few
    // bytes one at a time without decoding.
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t word[2];
    if (pos + sizeof word <= text.size()) {
      std::memcpy(word, text.data() + pos, sizeof word);
      if (((word[0] | word[1]) & kHigh) == 0) {
        pos += sizeof word;
        continue;
      }
    }
    if (pos + sizeof word[0] <= text.size()) {
      std::memcpy(word, text.data() + pos, sizeof word[0]);
      if ((word[0] & kHigh) == 0) {
        pos += sizeof word[0];
        continue;
      }
    }
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string make_valid_utf8(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

std::string to_lower(std::string_view text) {
  // ASCII, most text that is compared, lower-cases byte by byte.
  if (is_ascii(text)) return ascii_lower(text);
  const std::string valid = make_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::string_view rest = valid;
  while (true) {
    const std::size_t nul = rest.find('\0');
    append_lower_segment(out, rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    out += '\0';
    rest.remove_prefix(nul + 1);
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto same = [](char x, char y) { return ascii_lower(x) == ascii_lower(y); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

std::string join(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start_valid(std::string_view valid) {
  std::size_t begin = 0;
  while (begin < valid.size()) {
    const auto byte = static_cast<unsigned char>(valid[begin]);
    if (byte < 0x80) {
      if (!is_unicode_space(byte)) break;
      ++begin;
      continue;
    }
    const char* at = valid.data() + begin;
    if (!is_unicode_space(g_utf8_get_char(at))) break;
    begin = static_cast<std::size_t>(g_utf8_next_char(at) - valid.data());
  }
  return valid.substr(std::min(begin, valid.size()));
}

std::string trim_start(std::string_view text) {
  return std::string(trim_start_valid(make_valid_utf8(text)));
}

std::string trim_end(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  std::size_t end = 0;
  for_each_char(valid, [&](char32_t cp, std::size_t pos, std::size_t length) {
    if (!is_unicode_space(cp)) end = pos + length;
  });
  return valid.substr(0, end);
}

std::string trim(std::string_view text) {
  // Most texts have nothing to trim: valid, with an ASCII character other than a space at each end.
  const auto plain_end = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !is_unicode_space(byte);
  };
  if (!text.empty() && plain_end(text.front()) && plain_end(text.back()) && valid_utf8(text)) {
    return std::string(text);
  }
  return trim_end(trim_start(text));
}

std::string collapse_spaces(std::string_view text) {
  const std::string valid = make_valid_utf8(text);
  std::string joined;
  joined.reserve(valid.size());
  bool pending_space = false;
  for_each_char(valid, [&](char32_t cp, std::size_t pos, std::size_t length) {
    if (is_unicode_space(cp)) {
      pending_space = !joined.empty();
      return;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(valid, pos, length);
  });
  return joined;
}

std::string normalize_spaces_lower(std::string_view text) { return to_lower(collapse_spaces(text)); }

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for_each_char(text, [&](char32_t cp, std::size_t, std::size_t) { units += cp > 0xFFFF ? 2 : 1; });
  return units;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for_each_char(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
  return count;
}

std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for_each_char(text, [&](char32_t cp, std::size_t, std::size_t) {
    bool part_of_word = false;
    switch (g_unichar_type(static_cast<gunichar>(cp))) {
      case G_UNICODE_LOWERCASE_LETTER:
      case G_UNICODE_MODIFIER_LETTER:
      case G_UNICODE_OTHER_LETTER:
      case G_UNICODE_TITLECASE_LETTER:
      case G_UNICODE_UPPERCASE_LETTER:
      case G_UNICODE_DECIMAL_NUMBER:
      case G_UNICODE_LETTER_NUMBER:
      case G_UNICODE_OTHER_NUMBER:
      case G_UNICODE_SPACING_MARK:
      case G_UNICODE_ENCLOSING_MARK:
      case G_UNICODE_NON_SPACING_MARK:
      case G_UNICODE_PRIVATE_USE:
        part_of_word = true;
        break;
      default:
        break;
    }
    if (part_of_word && !in_word) ++words;
    in_word = part_of_word;
  });
  return words;
}

namespace {

// At most `most` characters: a longer text is cut to one less, its trailing white space dropped,
// and ended with "…".
std::string bounded_text(std::string_view text, std::size_t most) {
  if (text.size() <= most || char_count(text) <= most) return std::string(text);
  return trim_end(cut_chars(text, most - 1)) + "\u2026";
}

}  // namespace

std::string bounded_display_name(std::string_view name) { return bounded_text(name, kMaxDisplayName); }

std::string bounded_subject(std::string_view subject) { return bounded_text(subject, kMaxSubject); }

std::string cut_chars(std::string_view text, std::size_t n) {
  const std::string valid = make_valid_utf8(text);
  std::size_t end = valid.size();
  std::size_t seen = 0;
  for_each_char(valid, [&](char32_t, std::size_t pos, std::size_t) {
    if (seen == n && end == valid.size()) end = pos;
    ++seen;
  });
  return valid.substr(0, end);
}

std::string cut_bytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

char32_t utf8_char_at(std::string_view text, std::size_t i, std::size_t& length) {
  const char* start = text.data() + i;
  length = static_cast<std::size_t>(g_utf8_next_char(start) - start);
  return g_utf8_get_char(start);
}

std::size_t utf8_char_length(std::string_view text, std::size_t i) {
  const Decoded decoded = decode_at(text, i);
  return decoded.valid ? decoded.length : 0;
}

std::string os_error_text(int error) { return std::generic_category().message(error); }

}  // namespace kelm
