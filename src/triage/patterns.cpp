#include "triage/patterns.h"

#include <glib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelm::triage {

const Regex& cached_regex(std::string_view pattern) {
  static std::mutex* mutex = new std::mutex();
  static auto* cache = new std::map<std::string, std::unique_ptr<Regex>, std::less<>>();
  std::lock_guard lock(*mutex);
  auto found = cache->find(pattern);
  if (found != cache->end()) return *found->second;
  auto compiled = Regex::compile(pattern);
  if (!compiled) g_error("static pattern compiles: %s", compiled.error().c_str());
  auto [inserted, _] =
      cache->emplace(std::string(pattern), std::make_unique<Regex>(std::move(*compiled)));
  return *inserted->second;
}

bool pattern_matches(std::string_view pattern, std::string_view text) {
  auto matched = cached_regex(pattern).matches(text);
  return matched && *matched;
}

std::optional<Match> pattern_find(std::string_view pattern, std::string_view text) {
  auto found = cached_regex(pattern).find(text);
  if (!found) return std::nullopt;
  return std::move(*found);
}

}  // namespace kelm::triage
