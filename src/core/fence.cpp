/*
 * Wraps outside text between marker lines that carry a label, after replacing the marks in it that
 * could pass for such a line. fence_untrusted draws a label and hands over to fence_with_label,
 * which cleans the attributes and defuses the text; the bare form shares the same defusing step.
 * The only state is one random generator per thread.
 */
#include "core/fence.h"

#include <random>

#include <fmt/format.h>

#include "core/text.h"

namespace kelm {
namespace {

// Replaces every `from` by `to`, scanning left to right without overlap.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // The search resumes after the match in the input, so replaced text is not scanned again.
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// "<<<" first, then ">>>" in the result, then trailing white space; the text's start stays as it
// was so that indentation of quoted mail survives.
std::string defuse(std::string_view text) {
  std::string out(text);
  // A replacement contains no angle bracket of the ASCII kind, so it cannot complete a new run:
  // "<<<<<" becomes three U+2039 and "<<", which is too short to be a mark.
  for (const auto& [mark, defused] : kDefusedMarks) out = replace_all(out, mark, defused);
  return trim_end(out);
}

std::string clean_attribute(std::string_view text) {
  // Repairing first is what lets the loop trust the lead byte for the length and read the bytes
  // after it without running past the end.
  const std::string valid = make_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    // Valid UTF-8 here, so the sequence length follows from the first byte.
    const auto b = static_cast<unsigned char>(valid[pos]);
    const std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    const std::string_view piece = std::string_view(valid).substr(pos, length);
    pos += length;
    if (piece == "<" || piece == ">") continue;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E3 80 80 that gives 3, and two steps of six bits make it U+3000, a space,
    // which is dropped.
    char32_t cp = length == 1 ? b : b & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (piece[i] & 0x3F);
    if (is_unicode_space(cp)) continue;
    out.append(piece);
  }
  return out;
}

}  // namespace

std::string_view to_string(OutsideKind kind) {
  switch (kind) {
    case OutsideKind::Mail:
      return "mail";
    case OutsideKind::Calendar:
      return "calendar";
    case OutsideKind::Web:
      return "web";
    case OutsideKind::File:
      return "file";
    case OutsideKind::Model:
      return "model";
  }
  // Reached only by a value that is none of the enumerators.
  return "mail";
}

std::string fence_nonce() {
  // Each thread seeds its own generator on first use, so drawing needs no lock.
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> label(0, 0xFFFFFF);
  return fmt::format("{:06x}", label(generator));
}

std::string fence_untrusted(OutsideKind kind, const std::vector<FenceAttribute>& attributes,
                            std::string_view text) {
  return fence_with_label(kind, attributes, text, fence_nonce());
}

std::string fence_with_label(OutsideKind kind, const std::vector<FenceAttribute>& attributes,
                             std::string_view text, std::string_view label) {
  std::string out = fmt::format("<<<OUTSIDE {} source={}", label, to_string(kind));
  // The label above goes in as given; only keys and values are cleaned.
  for (const auto& attribute : attributes) {
    out += fmt::format(" {}={}", clean_attribute(attribute.key), clean_attribute(attribute.value));
  }
  out += ">>>\n";
  out += defuse(text);
  out += fmt::format("\n<<<END {}>>>", label);
  return out;
}

std::string defuse_marks(std::string_view text) { return defuse(text); }

std::string defuse_fence_marks(std::string_view text) {
  // Drawn once, because the opening and closing lines must carry the same label.
  const std::string label = fence_nonce();
  return fmt::format("<<<{}\n{}\n{}>>>", label, defuse(text), label);
}

}  // namespace kelm
