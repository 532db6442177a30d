/*
 * Maps KELM_LOCAL_ONLY to a flag and KELM_ENV to one of two URL sets taken from net::endpoints(),
 * where an unset or unrecognised value gives the default: not local-only, and production.
 */
#include "cloud/endpoints.h"

#include <cstdlib>

#include "core/text.h"
#include "net/endpoints.h"

namespace kelm::cloud {

bool local_only() {
  const char* value = std::getenv("KELM_LOCAL_ONLY");
  // Checked before trim and ascii_lower, so a value such as the lone byte 0xff answers false
  // without reaching them.
  if (!value || !valid_utf8(value)) return false;
  const std::string word = ascii_lower(trim(value));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

Environment chosen_environment() {
  const char* value = std::getenv("KELM_ENV");
  if (!value) return Environment::Production;
  const std::string_view word = value;
  return word == "stage" || word == "staging" ? Environment::Staging : Environment::Production;
}

BaseUrls base_urls(Environment environment) {
  const net::Endpoints& e = net::endpoints();
  if (environment == Environment::Staging) {
    return {e.staging_account_identity, e.staging_account_api, e.staging_account_web};
  }
  return {e.account_identity, e.account_api, e.account_web};
}

BaseUrls env_base_urls() { return base_urls(chosen_environment()); }

}  // namespace kelm::cloud
