#include "core/regex.h"

#include <fmt/format.h>
#include <glib.h>

#include <map>
#include <mutex>

// The 8-bit library: subjects and patterns are UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace kelm {
namespace {

// Enough for any sane search over a large mail body; a runaway backtracking pattern reaches it
// within a fraction of a second and fails instead of holding a thread.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) {
    return fmt::format("error {}", code);
  }
  return reinterpret_cast<const char*>(buffer);
}

// Each thread's match context: the limits, and a JIT stack larger than the default 32 KiB on the
// machine stack. A context may only be used by one thread at a time, hence one per thread.
class ThreadMatchContext {
 public:
  ThreadMatchContext() {
    context_ = pcre2_match_context_create(nullptr);
    if (context_ == nullptr) return;
    pcre2_set_match_limit(context_, kMatchLimit);
    stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
  }
  ~ThreadMatchContext() {
    if (stack_ != nullptr) pcre2_jit_stack_free(stack_);
    if (context_ != nullptr) pcre2_match_context_free(context_);
  }
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;

  pcre2_match_context* get() { return context_; }

 private:
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
};

pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchContext context;
  return context.get();
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

std::string quoted_pattern(std::string_view pattern) {
  constexpr std::size_t kShown = 80;
  if (pattern.size() <= kShown) return fmt::format("\"{}\"", pattern);
  return fmt::format("\"{}…\"", pattern.substr(0, kShown));
}

// Moves past one character at pos (or one malformed byte).
std::size_t next_char(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  std::size_t capture_count = 0;
  std::shared_ptr<const std::vector<std::pair<std::string, std::size_t>>> names;

  ~Impl() {
    if (code != nullptr) pcre2_code_free(code);
  }

  std::string match_error(int rc) const {
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT) {
      return fmt::format("the pattern {} needs too many steps on this text",
                         quoted_pattern(pattern));
    }
    return fmt::format("cannot match the pattern {}: {}", quoted_pattern(pattern),
                       pcre2_message(rc));
  }

  // One pcre2_match call: a match, none, or the error sentence.
  Result<std::optional<Match>> match_at(std::string_view text, std::size_t start,
                                        std::uint32_t options) const {
    if (start > text.size()) return std::optional<Match>();
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) return fail("out of memory while matching " + quoted_pattern(pattern));
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               options, data.get(), thread_match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>();
    if (rc < 0) return fail(match_error(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    Match match;
    match.names = names;
    match.groups.resize(capture_count + 1);
    for (std::size_t i = 0; i <= capture_count && i < static_cast<std::size_t>(rc); ++i) {
      const PCRE2_SIZE begin = ovector[2 * i];
      const PCRE2_SIZE end = ovector[2 * i + 1];
      if (begin == PCRE2_UNSET) continue;
      // \K inside a lookahead can put the end before the start; keep the span well-formed.
      match.groups[i] = Span{begin, end < begin ? begin : end};
    }
    return std::optional<Match>(std::move(match));
  }
};

std::optional<Span> Match::group(std::size_t index) const {
  if (index >= groups.size()) return std::nullopt;
  return groups[index];
}

std::optional<Span> Match::group(std::string_view name) const {
  if (!names) return std::nullopt;
  for (const auto& [group_name, index] : *names) {
    if (group_name == name && index < groups.size() && groups[index]) return groups[index];
  }
  return std::nullopt;
}

Result<Regex> Regex::compile(std::string_view pattern, RegexFlags flags) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (has_flag(flags, RegexFlags::CaseInsensitive)) options |= PCRE2_CASELESS;
  if (has_flag(flags, RegexFlags::Multiline)) options |= PCRE2_MULTILINE;
  if (has_flag(flags, RegexFlags::DotAll)) options |= PCRE2_DOTALL;

  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    return fail(fmt::format("cannot compile the pattern {}: {} at offset {}",
                            quoted_pattern(pattern), pcre2_message(error_code), error_offset));
  }
  auto impl = std::make_shared<Impl>();
  impl->pattern = std::string(pattern);
  impl->code = code;
  // Without JIT support the interpreter runs the same pattern; nothing else changes.
  if (!has_flag(flags, RegexFlags::Interpreted)) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

  std::uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  impl->capture_count = capture_count;

  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  auto names = std::make_shared<std::vector<std::pair<std::string, std::size_t>>>();
  for (std::uint32_t i = 0; i < name_count && table != nullptr; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names->emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  impl->names = std::move(names);
  return Regex(std::move(impl));
}

const std::string& Regex::pattern() const { return impl_->pattern; }

Result<bool> Regex::matches(std::string_view text) const {
  KELM_TRY(auto found, impl_->match_at(text, 0, 0));
  return found.has_value();
}

Result<std::optional<Match>> Regex::find(std::string_view text, std::size_t start) const {
  return impl_->match_at(text, start, 0);
}

Result<std::vector<Match>> Regex::find_all(std::string_view text) const {
  std::vector<Match> all;
  std::size_t start = 0;
  std::uint32_t options = 0;
  while (start <= text.size()) {
    KELM_TRY(auto found, impl_->match_at(text, start, options));
    if (!found) {
      if (options == 0) break;
      // No non-empty match at the place of the last empty one: move on by a character.
      if (start >= text.size()) break;
      start = next_char(text, start);
      options = 0;
      continue;
    }
    const Span span = found->span();
    all.push_back(std::move(*found));
    start = span.end;
    // After an empty match, first try for a non-empty one at the same place, as Perl does.
    options = span.begin == span.end ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  return all;
}

Result<std::string> Regex::replace_all(std::string_view text, std::string_view replacement) const {
  const std::uint32_t options =
      PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  std::string out(text.size() + text.size() / 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, nullptr,
        thread_match_context(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
        replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      // `length` now holds the size needed, its terminating NUL included.
      out.assign(length, '\0');
      continue;
    }
    if (rc == PCRE2_ERROR_NOSUBSTRING || rc == PCRE2_ERROR_BADREPLACEMENT ||
        rc == PCRE2_ERROR_BADREPESCAPE || rc == PCRE2_ERROR_REPMISSINGBRACE ||
        rc == PCRE2_ERROR_BADSUBSTITUTION) {
      return fail(fmt::format("cannot use the replacement \"{}\" with the pattern {}: {}",
                              replacement, quoted_pattern(impl_->pattern), pcre2_message(rc)));
    }
    return fail(impl_->match_error(rc));
  }
  return fail(impl_->match_error(PCRE2_ERROR_NOMEMORY));
}

namespace {

// A cache of the program's own constant patterns, the same for every caller.
// Every built-in pattern's compiled form, by its text. Never destroyed on purpose: threads may
// still match while the process ends.
const Regex& compiled_once(std::string_view text) {
  static std::mutex* mutex = new std::mutex();
  static auto* cache = new std::map<std::string, std::unique_ptr<Regex>, std::less<>>();
  std::lock_guard lock(*mutex);
  auto found = cache->find(text);
  if (found != cache->end()) return *found->second;
  auto compiled = Regex::compile(text);
  if (!compiled) g_error("static pattern compiles: %s", compiled.error().c_str());
  auto [inserted, _] =
      cache->emplace(std::string(text), std::make_unique<Regex>(std::move(*compiled)));
  return *inserted->second;
}

}  // namespace

const Regex& Pattern::regex() const {
  if (const Regex* compiled = compiled_.load(std::memory_order_acquire)) return *compiled;
  // Threads that race here all get the one entry of the cache, so storing it twice is harmless.
  const Regex& compiled = compiled_once(text_);
  compiled_.store(&compiled, std::memory_order_release);
  return compiled;
}

bool Pattern::matches(std::string_view text) const {
  auto matched = regex().matches(text);
  return matched && *matched;
}

std::optional<Match> Pattern::find(std::string_view text, std::size_t start) const {
  auto found = regex().find(text, start);
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace kelm
