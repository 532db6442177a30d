#pragma once
// The page's files compiled into the program, and the one function that answers a request for
// them: the same answer for the window's custom scheme and for serve mode. Each entry's bytes are
// one brotli stream, decompressed in full on every request (nothing is cached between requests).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm::app {

struct AssetEntry {
  std::string_view path;    // the URL path: "/index.html", "/assets/index-IOhAGR9z.js"
  std::string_view brotli;  // the file's bytes, compressed
};

struct HtmlScriptHashes {
  std::string_view path;                      // an HTML entry
  std::span<const std::string_view> hashes;  // of its inline scripts, "'sha256-…'"
};

struct AssetTable {
  std::span<const AssetEntry> entries;            // sorted by path
  std::span<const std::string_view> script_hashes;  // of every script file, "'sha256-…'", by path
  std::span<const HtmlScriptHashes> inline_hashes;
};

// The table generated from the built page at build time (a placeholder page without one).
const AssetTable& embedded_assets();

struct AssetAnswer {
  std::string body;
  std::string content_type;
  std::optional<std::string> security_policy;  // the Content-Security-Policy header; HTML only
};

enum class LogLevel : std::uint8_t { kDebug, kError };
using AssetLog = std::function<void(LogLevel level, std::string_view line)>;

// Writes error lines to standard error, and debug lines too when KELM_LOG is "debug".
AssetLog stderr_asset_log();

// Answers a request for the URL path (still percent-encoded, without query or fragment) under the
// record's policy text. An unknown path falls back to the page ("index.html") so the page's own
// router sees it; each fallback step is a debug line of the log. Fails only when no entry
// matches, not even "index.html" ("asset not found: " + the path, also logged as an error), or
// when an entry's stream does not decompress.
Result<AssetAnswer> serve_asset(const AssetTable& table, std::string_view policy, std::string_view path,
                                const AssetLog& log = {});

// The steps of the answer, for their tests.
std::string percent_decode(std::string_view text);  // invalid escapes stay; invalid UTF-8 becomes U+FFFD
std::string content_type_of(std::string_view requested_name, std::string_view bytes);
// The policy with script-src (and style-src) extended by the nonces and hashes; directive order
// kept, a created directive last.
std::string extend_policy(std::string_view policy, std::span<const std::string> script_sources,
                          std::span<const std::string> style_sources);

// The page's script- and style-nonce placeholders, replaced by a fresh number per request.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KELM_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELM_STYLE_NONCE__";

}  // namespace kelm::app
