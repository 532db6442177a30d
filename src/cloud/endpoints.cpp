#include "cloud/endpoints.h"

#include <algorithm>
#include <cstdlib>

#include "core/build_settings.h"
#include "core/text.h"
#include "net/endpoints.h"

namespace kelm::cloud {

namespace {

std::string host_key(std::string host) {
  host = ascii_lower(host);
  while (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace

bool local_only() {
  const char* value = std::getenv("KELM_LOCAL_ONLY");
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

std::string url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? "" : host_key(std::string(rest.substr(1, close - 1)));
  }
  return host_key(std::string(rest.substr(0, rest.find(':'))));
}

std::vector<std::string> maker_host_names() {
  const net::Endpoints& e = net::endpoints();
  std::vector<std::string> hosts;
  auto add = [&](std::string host) {
    host = host_key(std::move(host));
    if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  };
  for (const std::string* url : {&e.account_identity, &e.account_api, &e.account_web, &e.staging_account_identity,
                                 &e.staging_account_api, &e.staging_account_web, &e.update, &e.telemetry}) {
    add(url_host(*url));
  }
  add(build::kMakerDomain);
  return hosts;
}

bool is_maker_url(std::string_view url) {
  const std::string host = url_host(url);
  if (host.empty()) return false;
  for (const std::string& maker : maker_host_names()) {
    if (host == maker || (host.size() > maker.size() && host.ends_with(maker) &&
                          host[host.size() - maker.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace kelm::cloud
