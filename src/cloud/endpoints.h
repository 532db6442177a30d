#pragma once
// Which of the account service's two environments the program talks to, whether it may talk to
// the maker at all, and which hosts are the maker's. Every answer reads the environment afresh.

#include <string>
#include <string_view>
#include <vector>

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

// The maker's hosts: the hosts of both environments' bases, the update host, the telemetry
// collector and the maker's domain; lower-case, without a trailing dot, without duplicates.
std::vector<std::string> maker_host_names();

// The host of an absolute URL, lower-case, without port and trailing dot ("" when it has none).
std::string url_host(std::string_view url);

// Whether a URL points at one of the maker's hosts (a host itself or any subdomain of it).
bool is_maker_url(std::string_view url);

}  // namespace kelm::cloud
