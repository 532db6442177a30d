// The texts of the strict reader's refusals. Callers and tests compare them byte for byte, and a
// text from outside is quoted only in a bounded part, so that a refusal stays a sentence.
#include "core/json_messages.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelm::json_detail {

namespace {

// A message quotes at most this many bytes of a text from outside, so that the refusal of a
// 10 MB argument is still a sentence and not 10 MB.
constexpr std::size_t kQuotedBytes = 200;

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

std::string with_elements(const RecordTable& table) {
  const std::size_t n = table.fields.size();
  return table.expected + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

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

std::string where(const Cursor& in) {
  if (!in.name_records || in.record == nullptr || in.field == nullptr) return "";
  return " for field `" + in.field->name + "` of " + in.record->expected;
}

std::unexpected<Error> missing_field(Cursor& in, const Token& close, std::string_view name,
                                     std::string_view expected) {
  std::string message = "missing field `" + std::string(name) + "`";
  if (in.name_records) message += " of " + std::string(expected);
  return fail_at(in, close.end, std::move(message));
}

std::unexpected<Error> mismatch(Cursor& in, const Token& t, std::string_view expected) {
  if (t.kind == Tok::kError) return fail_token(in, t);
  // An object or array is refused before it is opened, so the position is just before it.
  const bool opening = t.kind == Tok::kBeginObject || t.kind == Tok::kBeginArray;
  return fail_at(in, opening ? t.begin : t.end,
                 "invalid type: " + found(t) + where(in) + ", expected " + std::string(expected));
}

std::unexpected<Error> invalid_integer(Cursor& in, const Token& t, std::string_view name) {
  const std::string number =
      t.kind == Tok::kSigned ? std::to_string(t.signed_value) : std::to_string(t.unsigned_value);
  return fail_at(
      in, t.end,
      "invalid value: integer `" + number + "`" + where(in) + ", expected " + std::string(name));
}

std::unexpected<Error> unknown_variant(Cursor& in, const Token& t,
                                       const std::vector<std::string>& names) {
  return fail_at(in, t.end, "unknown variant " + backticked(t.text) + ", " + one_of(names));
}

std::unexpected<Error> invalid_length(Cursor& in, const Token& close, std::size_t length,
                                      const RecordTable& table) {
  return fail_at(in, close.end,
                 "invalid length " + std::to_string(length) + ", expected " + with_elements(table));
}

}  // namespace kelm::json_detail

namespace kelm {

std::string invalid_args(std::string_view command, std::string_view argument, std::string_view reason) {
  return "invalid args `" + std::string(argument) + "` for command `" + std::string(command) + "`: " +
         std::string(reason);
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
