#include "net/endpoints.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/build_settings.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace kelm::net {

namespace {

constexpr std::string_view kVariable = "KELM_TEST_ENDPOINTS";
// The one key that names a file rather than a service address.
constexpr std::string_view kImapCaKey = "imap_ca";

struct Field {
  std::string_view key;
  std::string Endpoints::*member;
};

constexpr Field kFields[] = {
    {"account_identity", &Endpoints::account_identity},
    {"account_api", &Endpoints::account_api},
    {"account_web", &Endpoints::account_web},
    {"staging_account_identity", &Endpoints::staging_account_identity},
    {"staging_account_api", &Endpoints::staging_account_api},
    {"staging_account_web", &Endpoints::staging_account_web},
    {"update", &Endpoints::update},
    {"telemetry", &Endpoints::telemetry},
    {"microsoft_login", &Endpoints::microsoft_login},
    {"microsoft_graph", &Endpoints::microsoft_graph},
    {"openai", &Endpoints::openai},
    {"anthropic", &Endpoints::anthropic},
    {"brave", &Endpoints::brave},
    {"geocoding", &Endpoints::geocoding},
    {"forecast", &Endpoints::forecast},
    {"ollama_archive", &Endpoints::ollama_archive},
    {"ollama_checksums", &Endpoints::ollama_checksums},
};

std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

bool path_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// Only the loopback address, so a redirected service can never send a token to another machine.
// The path prefix is plain segments: no query, fragment, user info or escapes that could hide
// another authority.
Result<std::string> loopback_base(std::string_view key, std::string_view url) {
  auto refuse = [&] {
    return fail(fmt::format("{}: \"{}\" for `{}` is not a loopback address (http://127.0.0.1:PORT with an "
                            "optional path)",
                            kVariable, url, key));
  };
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return refuse();
  std::string_view rest = url.substr(kPrefix.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 5) return refuse();
  int port = std::stoi(std::string(rest.substr(0, digits)));
  if (port < 1 || port > 65535 || rest[0] == '0') return refuse();
  std::string_view path = rest.substr(digits);
  if (!path.empty() && path.front() != '/') return refuse();
  for (char c : path) {
    if (!path_character(c)) return refuse();
  }
  if (path.find("/../") != std::string_view::npos || path.ends_with("/..") ||
      path.find("/./") != std::string_view::npos || path.ends_with("/.")) {
    return refuse();
  }
  return without_trailing_slash(std::string(url));
}

// The maker's hosts: fixed once at start, before any thread, from the build and the environment,
// and only read after; a value every layer reads alike, as the program's address book.
Endpoints& process_endpoints() {
  static Endpoints endpoints = default_endpoints();
  return endpoints;
}

}  // namespace

Endpoints default_endpoints() {
  Endpoints e;
  e.account_identity = without_trailing_slash(build::kAccountIdentity);
  e.account_api = without_trailing_slash(build::kAccountApi);
  e.account_web = without_trailing_slash(build::kAccountWeb);
  e.staging_account_identity = without_trailing_slash(build::kStagingAccountIdentity);
  e.staging_account_api = without_trailing_slash(build::kStagingAccountApi);
  e.staging_account_web = without_trailing_slash(build::kStagingAccountWeb);
  e.update = without_trailing_slash(build::kUpdateEndpoint);
  e.telemetry = without_trailing_slash(build::kTelemetryCollector);
  e.microsoft_login = without_trailing_slash(build::kMicrosoftLogin);
  e.microsoft_graph = without_trailing_slash(build::kMicrosoftGraph);
  e.openai = without_trailing_slash(build::kOpenaiApi);
  e.anthropic = without_trailing_slash(build::kAnthropicApi);
  e.brave = without_trailing_slash(build::kBraveApi);
  e.geocoding = without_trailing_slash(build::kGeocodingApi);
  e.forecast = without_trailing_slash(build::kForecastApi);
  e.ollama_archive = build::kOllamaArchive;
  e.ollama_checksums = build::kOllamaChecksums;
  return e;
}

Result<Endpoints> endpoints_from_file(std::string_view path) {
  std::ifstream file{std::string(path)};
  if (!file) return fail(fmt::format("{}: cannot read \"{}\"", kVariable, path));
  std::stringstream text;
  text << file.rdbuf();

  auto parsed = read_json_document(text.str());
  if (!parsed) return fail(fmt::format("{}: \"{}\" is not JSON: {}", kVariable, path, parsed.error()));
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) return fail(fmt::format("{}: \"{}\" does not hold a JSON object", kVariable, path));

  Endpoints endpoints = default_endpoints();
  endpoints.telemetry.clear();
  for (const auto& [key, value] : document.items()) {
    if (key == kImapCaKey) {
      if (!value.is_string() || value.get<std::string>().empty())
        return fail(fmt::format("{}: `{}` must be the path of a PEM file", kVariable, key));
      endpoints.imap_ca = value.get<std::string>();
      continue;
    }
    const Field* field = nullptr;
    for (const auto& f : kFields) {
      if (f.key == key) field = &f;
    }
    if (!field) return fail(fmt::format("{}: unknown key `{}`", kVariable, key));
    if (!value.is_string()) return fail(fmt::format("{}: `{}` must be a string", kVariable, key));
    KELM_TRY(std::string base, loopback_base(key, value.get<std::string>()));
    endpoints.*(field->member) = std::move(base);
  }
  return endpoints;
}

Result<void> init_endpoints() {
  const char* value = std::getenv(std::string(kVariable).c_str());
  if (!value || !*value) return ok();
  KELM_TRY(Endpoints resolved, endpoints_from_file(value));
  process_endpoints() = std::move(resolved);
  return ok();
}

const Endpoints& endpoints() { return process_endpoints(); }

namespace {

std::string host_key(std::string host) {
  host = ascii_lower(host);
  while (host.ends_with('.')) host.pop_back();
  return host;
}

}  // namespace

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
  const Endpoints& e = endpoints();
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

bool is_host_or_subdomain(std::string_view host, std::string_view of) {
  if (of.empty()) return false;
  return host == of || (host.size() > of.size() && host.ends_with(of) && host[host.size() - of.size() - 1] == '.');
}

}  // namespace kelm::net
