#include "core/trouble.h"

#include <initializer_list>
#include <string>

#include "core/text.h"

namespace kelm {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view classify_trouble(std::string_view text) {
  // Every word tested is ASCII, so folding ASCII letters is the whole of the case rule.
  const std::string lower = ascii_lower(text);
  const std::string_view t = lower;
  if (contains_any(t, {"not signed in", "sign in", "401"})) return "not_signed_in";
  if (contains_any(t, {"scope"})) return "missing_scope";
  if (contains_any(t, {"ollama does not have", "ollama pull"})) return "model_not_installed";
  // The credential store by either name: the one the sentences were first written with, and the
  // system keyring they name on Linux.
  if (contains_any(t, {"keychain", "keyring"})) return "keychain";
  if (contains_any(t, {"not answering", "cannot reach", "could not reach", "connect"})) {
    return "unreachable";
  }
  if (contains_any(t, {"timed out", "did not finish"})) return "timeout";
  if (contains_any(t, {"rate"}) && contains_any(t, {"limit"})) return "rate_limited";
  if (contains_any(t, {"no such", "not found", "404"})) return "not_found";
  if (contains_any(t, {"signature"})) return "signature";
  return "other";
}

}  // namespace kelm
