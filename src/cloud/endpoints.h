#pragma once
// Which of the account service's two environments the program talks to and whether it may talk
// to the maker at all. Every answer reads the environment afresh.

#include <string>

#include "net/endpoints.h"

namespace kelm::cloud {

// The three bases of one environment, each a URL text without a trailing slash.
struct BaseUrls {
  std::string identity;
  std::string api;
  std::string web_app;
};

enum class Environment { Production, Staging };

// KELM_LOCAL_ONLY, trimmed and with ASCII letters lower-cased, is "1", "on", "yes" or "true".
bool local_only();

// Staging exactly when KELM_ENV is "stage" or "staging" (case and blanks count).
Environment chosen_environment();

// The bases of the chosen environment, from the process's resolved endpoints (build settings or
// a test's loopback redirections).
BaseUrls env_base_urls();

// The bases of one environment.
BaseUrls base_urls(Environment environment);

}  // namespace kelm::cloud
