#include "core/secret_scrub.h"

#include <glib.h>

#include <vector>

#include "core/regex.h"

namespace kelm {

namespace {

constinit const Pattern kDigitRun(R"re(\d{4,10})re");
// Phrases in which "code" names something that is no secret.
constinit const Pattern kNotACode(
    R"re((?i)\b(qr|zip|postal|post|promo|promotional|discount|coupon|voucher|area|country|dialing|source|error|status|tracking|product|reference|ref|swift|sort|tax|hs)\s+codes?\b)re");
constinit const Pattern kCodeWord(
    R"re((?i)\b(codes?|otps?|passcodes?|pass code|pins?|2fa|one[\s-]?time)\b)re");
constinit const Pattern kPasswordValue(
    R"re((?i)\b(password|passwd|pwd)(\s*[:=]\s*)([^\s,;\[][^\s,;]*))re");

// The character that starts at byte `at`, or none at the end or inside broken UTF-8.
std::optional<gunichar> char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) return std::nullopt;
  return c;
}

std::optional<gunichar> char_before(std::string_view text, std::size_t at) {
  if (at == 0) return std::nullopt;
  const char* prev = g_utf8_find_prev_char(text.data(), text.data() + at);
  if (prev == nullptr) return std::nullopt;
  return char_at(text, static_cast<std::size_t>(prev - text.data()));
}

std::size_t char_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  return static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - (text.data() + at));
}

bool alphanumeric(std::optional<gunichar> c) { return c && g_unichar_isalnum(*c); }

bool one_of(std::optional<gunichar> c, std::u32string_view set) {
  return c && set.find(static_cast<char32_t>(*c)) != std::u32string_view::npos;
}

bool ascii_digit(std::optional<gunichar> c) { return c && *c >= '0' && *c <= '9'; }

bool is_year(std::string_view run) {
  if (run.size() != 4) return false;
  int value = 0;
  for (char c : run) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1900 && value <= 2099;
}

// Moves back to the start of the character that holds byte `at`.
std::size_t boundary_back(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

std::size_t boundary_forward(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

bool is_code(std::string_view text, const Span& run) {
  const auto prev = char_before(text, run.begin);
  const auto next = char_at(text, run.end);
  const auto next2 = char_at(text, run.end + char_length(text, run.end));
  if (alphanumeric(prev) || one_of(prev, U"-/.,#$£€+_")) return false;
  if (alphanumeric(next) || one_of(next, U"%-/_")) return false;
  // A decimal, a version, a clock time or a number with separators. A comma that ends a clause
  // ("your code is 482913, valid for ten minutes") does not make the digits safe to keep.
  if (one_of(next, U".:,") && ascii_digit(next2)) return false;
  if (is_year(run.of(text))) return false;

  // Code words are sought near the digits only, never in the whole text.
  const std::size_t from = boundary_back(text, run.begin >= 48 ? run.begin - 48 : 0);
  const std::size_t to = boundary_forward(text, std::min(text.size(), run.end + 32));
  auto window = kNotACode.regex().replace_all(text.substr(from, to - from), " ");
  if (!window) return false;
  return kCodeWord.matches(*window);
}

}  // namespace

std::optional<std::string> scrub_codes_and_passwords(std::string_view text) {
  bool changed = false;
  std::string result;
  auto runs = kDigitRun.regex().find_all(text);
  if (runs) {
    std::size_t kept_to = 0;
    for (const auto& match : *runs) {
      const Span run = match.span();
      if (!is_code(text, run)) continue;
      result.append(text.substr(kept_to, run.begin - kept_to));
      result.append(kCodeRemoved);
      kept_to = run.end;
      changed = true;
    }
    result.append(text.substr(kept_to));
  } else {
    result.assign(text);
  }
  if (kPasswordValue.matches(result)) {
    auto replaced = kPasswordValue.regex().replace_all(result, "$1$2[code removed]");
    if (replaced && *replaced != result) {
      result = std::move(*replaced);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return result;
}

}  // namespace kelm
