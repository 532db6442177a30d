#pragma once
// The base addresses of the outside services: the build settings, or the loopback stand-ins that
// a test names in KELM_TEST_ENDPOINTS. Resolved once at start-up; every subsystem that talks to
// one of these services asks here. A redirected host counts as the maker's wherever the real
// one would.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kelm::net {

// Each a URL text without a trailing slash, so a path such as "/v1/reports" is appended directly.
struct Endpoints {
  std::string account_identity;
  std::string account_api;
  std::string account_web;
  std::string staging_account_identity;
  std::string staging_account_api;
  std::string staging_account_web;
  std::string update;
  std::string telemetry;
  std::string microsoft_login;
  std::string microsoft_graph;
  std::string openai;
  std::string anthropic;
  std::string brave;
  std::string geocoding;
  std::string forecast;
  // Full addresses, not bases: the local model server's archive and its published checksums
  // (empty: the installer is off).
  std::string ollama_archive;
  std::string ollama_checksums;
  // Not a URL: the path of a PEM file whose certificates become the only trust anchors of IMAP
  // connections (a loopback test server's own certificate). Empty: the compiled-in CA list.
  std::string imap_ca;
};

// The build settings.
Endpoints default_endpoints();

// Reads the redirection file: a JSON object whose keys are the field names above, each optional,
// each "http://127.0.0.1:PORT" with an optional path prefix, except "imap_ca", a non-empty file
// path. Anything else (another host, a query, an unknown key, a file that cannot be read) is
// refused with a sentence. Keys left out keep their build settings, except the trace collector,
// which is off unless named: the export runs unasked after every mail pass, and a redirected run
// must never send traces to the real collector.
Result<Endpoints> endpoints_from_file(std::string_view path);

// Resolves the process's endpoints from KELM_TEST_ENDPOINTS (unset or empty: the build
// settings). Called once at start-up, before any other thread runs; the error is the sentence the
// program refuses to start with.
Result<void> init_endpoints();

// The process's endpoints (the build settings until init_endpoints resolved them).
const Endpoints& endpoints();

// The maker's hosts: the hosts of both environments' account bases, the update host, the
// telemetry collector and the maker's domain; lower-case, without a trailing dot, without
// duplicates.
std::vector<std::string> maker_host_names();

// The host of an absolute URL, lower-case, without port and trailing dot ("" when it has none).
std::string url_host(std::string_view url);

// Whether `host` is `of` itself or a subdomain of it; no host is a subdomain of "".
bool is_host_or_subdomain(std::string_view host, std::string_view of);

}  // namespace kelm::net
