/*
 * Turns a chain id and free-form action text into one stable hash.
 */
#include "core/obligation_key.h"

#include "core/crypto.h"
#include "core/text.h"

namespace kelm {

std::string normalize_action_text(std::string_view action_text) {
  std::string t = normalize_spaces_lower(action_text);
  // The empty check must come first, because back() on an empty string is undefined; " !,.:;? "
  // loses every character here.
  while (!t.empty() && std::string_view(" !,.:;?").find(t.back()) != std::string_view::npos) {
    t.pop_back();
  }
  return t;
}

std::string obligation_fingerprint(std::string_view chain_id, std::string_view action_text) {
  std::string input(chain_id);
  input += ':';
  input += normalize_action_text(action_text);
  return sha256_hex(input);
}

}  // namespace kelm
