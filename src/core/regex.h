#pragma once
// Regular expressions over UTF-8 text with Unicode \b \w \d \s (PCRE2 in UTF and UCP mode, "$"
// only at the very end unless multiline, JIT-compiled when the machine allows).
//
// A Regex is compiled once and then immutable: copies share the compiled code, and any number of
// threads may match with it at once. Matching stops with an error instead of running on when a
// pattern needs too many steps on a text (catastrophic backtracking). Bytes of the subject that
// are not valid UTF-8 never match any part of a pattern, but the search goes on around them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kelm {

enum class RegexFlags : std::uint8_t {
  None = 0,
  CaseInsensitive = 1 << 0,  // Unicode case folding: "É" matches "é"
  Multiline = 1 << 1,        // "^" and "$" at every line start and end
  DotAll = 1 << 2,           // "." matches a line feed too
  // Matched by the interpreter alone: for a table of many patterns, each tried a few times in a
  // process, where compiling every one to machine code costs more than it saves.
  Interpreted = 1 << 3,
};
constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
  return static_cast<RegexFlags>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has_flag(RegexFlags set, RegexFlags flag) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(flag)) != 0;
}

// A byte range [begin, end) of the subject.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view of(std::string_view subject) const { return subject.substr(begin, end - begin); }
  bool operator==(const Span&) const = default;
};

// One match. groups[0] is the whole match; a group that took no part in it is empty.
struct Match {
  std::vector<std::optional<Span>> groups;
  // The pattern's named groups and their numbers, shared by every match of one Regex.
  std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names;

  Span span() const { return *groups[0]; }
  // The group's span; none when the group did not take part or does not exist.
  std::optional<Span> group(std::size_t index) const;
  std::optional<Span> group(std::string_view name) const;
  // The group's text in the subject; empty when the group did not take part or does not exist.
  std::string_view group_text(std::size_t index, std::string_view subject) const {
    auto found = group(index);
    return found ? found->of(subject) : std::string_view();
  }
};

class Regex {
 public:
  // Fails with "cannot compile the pattern \"P\": <reason> at offset N" (N counts bytes).
  static Result<Regex> compile(std::string_view pattern, RegexFlags flags = RegexFlags::None);

  const std::string& pattern() const;

  // Whether the pattern occurs anywhere in the text.
  Result<bool> matches(std::string_view text) const;
  // The first match that starts at or after byte `start`; none when there is none. A start inside
  // a character acts like the start of the next character.
  Result<std::optional<Match>> find(std::string_view text, std::size_t start = 0) const;
  // Every match from left to right, not overlapping; after an empty match the search moves on by
  // one character.
  Result<std::vector<Match>> find_all(std::string_view text) const;
  // Every match replaced by the replacement, in which $1 or ${1} is a group by number, ${name} a
  // group by name and $$ a dollar sign; a group that took no part inserts nothing. A replacement
  // naming a group the pattern does not have is an error.
  Result<std::string> replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Impl;
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A pattern the program carries in its code, declared once as a constant beside its use:
//   constinit const Pattern kReplyPrefix(R"re((?i)^\s*re\s*:)re");
// It is compiled the first time any thread uses it, exactly once however many threads ask at the
// same moment, and then shared read-only for the life of the process: later uses take no lock.
// Constants of the same text share one compiled form. The texts are all built in, so one that does
// not compile is a defect of the program and stops it.
class Pattern {
 public:
  explicit constexpr Pattern(std::string_view text) : text_(text) {}
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  std::string_view text() const { return text_; }
  const Regex& regex() const;

  // Whether the pattern occurs in the text. A match that runs out of steps counts as none.
  bool matches(std::string_view text) const;
  // The first match that starts at or after byte `start`; none when there is none or matching ran
  // out of steps.
  std::optional<Match> find(std::string_view text, std::size_t start = 0) const;

 private:
  std::string_view text_;
  mutable std::atomic<const Regex*> compiled_{nullptr};
};

}  // namespace kelm
