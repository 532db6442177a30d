/*
 * Turns a request path into a page file: the path is decoded, looked up by binary search, and the
 * matching brotli stream is unpacked into the answer's body. The type is chosen from the unpacked
 * bytes first and from the requested name second. HTML entries take a further pass, in which nonce
 * placeholders become random numbers and those numbers, with the script hashes of the table, are
 * merged into the caller's policy text. That order matters, since the policy has to name the very
 * numbers written into the body. The table is read through views, so its storage must outlive the
 * call.
 */
#include "app/assets.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "core/text.h"

namespace kelm::app {

namespace {

// The entries must be in ascending byte order of path, or the search misses files that are there.
// lower_bound gives the first path not less than the key, which may be a different one, hence the
// equality test; null means no such file.
const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.path < k; });
  if (it == table.entries.end() || it->path != key) return nullptr;
  return &*it;
}

// An entry does not record its unpacked size, so the output is gathered through a fixed buffer:
// 150000 bytes would arrive as 65536, 65536 and 18928.
Result<std::string> unpack(const AssetEntry& entry) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("cannot unpack the page file " + std::string(entry.path) + ": out of memory");
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(entry.brotli.data());
  size_t available_in = entry.brotli.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  uint8_t buffer[64 * 1024];
  // The whole stream is offered at the first call, so a demand for more input means it was cut
  // short; that ends the loop and counts as damage below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream that stops early or carries bytes after its end is as damaged as a corrupt one.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return fail("the page file " + std::string(entry.path) + " built into the program is damaged");
  }
  return out;
}

// Gives -1 for anything but a hex digit, so the sign must be tested before the value is used.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size test comes first because substr throws when the offset lies past the end.
bool starts_with_bytes(std::string_view bytes, std::string_view magic, size_t offset = 0) {
  return bytes.size() >= offset + magic.size() && bytes.substr(offset, magic.size()) == magic;
}

// HTML recognised by its opening tag, after leading white space, as the usual sniffers do.
bool looks_like_html(std::string_view bytes) {
  size_t start = bytes.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return false;
  const std::string_view text = bytes.substr(start);
  constexpr std::string_view kTags[] = {"<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div",
                                        "<font", "<table", "<a", "<style", "<title", "<b", "<body", "<br",
                                        "<p", "<!--"};
  for (auto tag : kTags) {
    if (!ascii_istarts_with(text, tag)) continue;
    if (text.size() == tag.size()) return false;
    const char after = text[tag.size()];
    // The next character must end the tag name: "<body>" fails at "<b", where an 'o' follows, and
    // is recognised later at "<body". A comment opener needs no such end.
    if (after == ' ' || after == '>' || tag == "<!--") return true;
  }
  return false;
}

// The kind of the bytes by their magic number; empty when not recognised.
std::string_view sniff(std::string_view b) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  // RIFF is a container that other formats share, so the name at byte 8 decides.
  if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(b, "BM"sv) && b.size() > 14) return "image/bmp";
  // The sv suffix keeps the zero bytes; a view made from a plain char pointer would be empty here
  // and match everything.
  if (starts_with_bytes(b, "\x00\x00\x01\x00"sv)) return "image/x-icon";
  if (starts_with_bytes(b, "wOFF"sv) || starts_with_bytes(b, "wOF2"sv)) return "application/font-woff";
  if (starts_with_bytes(b, "\x00\x01\x00\x00\x00"sv) || starts_with_bytes(b, "OTTO"sv)) return "application/font-sfnt";
  // The literal is split because a hex escape takes every hex digit that follows, and would
  // swallow the 'a' of "asm".
  if (starts_with_bytes(b, "\x00" "asm"sv)) return "application/wasm";
  if (starts_with_bytes(b, "%PDF"sv)) return "application/pdf";
  if (starts_with_bytes(b, "PK\x03\x04"sv)) return "application/zip";
  if (starts_with_bytes(b, "\x1f\x8b"sv)) return "application/gzip";
  if (starts_with_bytes(b, "ftyp"sv, 4)) return "video/mp4";
  if (starts_with_bytes(b, "OggS"sv)) return "audio/ogg";
  if (starts_with_bytes(b, "ID3"sv)) return "audio/mpeg";
  if (starts_with_bytes(b, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (looks_like_html(b)) return "text/html";
  return {};
}

// Extensions are compared as written, without folding case. A name without a dot gives the
// octet-stream type, but an unknown extension gives text/html.
std::string_view type_by_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  struct Row {
    std::string_view ext, type;
  };
  constexpr Row kTypes[] = {
      {"bin", "application/octet-stream"}, {"css", "text/css"},        {"less", "text/css"},
      {"sass", "text/css"},                {"styl", "text/css"},       {"csv", "text/csv"},
      {"html", "text/html"},               {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},           {"mjs", "text/javascript"}, {"json", "application/json"},
      {"jsonld", "application/ld+json"},   {"mp4", "video/mp4"},       {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},            {"txt", "text/plain"},
  };
  for (const auto& row : kTypes) {
    if (row.ext == ext) return row.type;
  }
  return "text/html";
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits at semicolons, then at white space; the first word of a piece is the name. Blank pieces
// are dropped, so "a b ; ;" gives one directive, a, with the source b.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const size_t semi = policy.find(';');
    std::string_view piece = policy.substr(0, semi);
    std::vector<std::string> words;
    while (!piece.empty()) {
      const size_t start = piece.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      piece.remove_prefix(start);
      const size_t end = piece.find_first_of(" \t\r\n");
      words.emplace_back(piece.substr(0, end));
      if (end == std::string_view::npos) break;
      piece.remove_prefix(end);
    }
    if (!words.empty()) {
      Directive directive{words.front(), {}};
      directive.sources.assign(words.begin() + 1, words.end());
      directives.push_back(std::move(directive));
    }
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return directives;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, std::span<const std::string> sources) {
  // Returning here keeps a policy with nothing to add free of a newly created directive.
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may move the storage, so the iterator is taken anew.
    it = directives.end() - 1;
  }
  // A directive of its own replaces default-src for its kind, so without 'self' a newly created
  // one would refuse the page's own files.
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.emplace_back("'self'");
  }
  it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

// Replaces every placeholder in the page with a fresh random number and answers the nonce sources.
Result<std::vector<std::string>> fill_nonces(std::string& html, std::string_view placeholder) {
  std::vector<std::string> nonces;
  size_t at = 0;
  while ((at = html.find(placeholder, at)) != std::string::npos) {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      return fail("could not draw a random number for the page's security policy");
    }
    const std::string number = std::to_string(value);
    html.replace(at, placeholder.size(), number);
    // The search resumes behind the number just written. Each occurrence draws its own number, so
    // the list follows page order, one source per placeholder.
    at += number.size();
    nonces.push_back("'nonce-" + number + "'");
  }
  return nonces;
}

}  // namespace

// The variable is read once, when the log is made; later changes to it do not reach that log.
AssetLog stderr_asset_log() {
  const char* level = std::getenv("KELM_LOG");
  const bool debug = level != nullptr && std::strcmp(level, "debug") == 0;
  return [debug](LogLevel at, std::string_view line) {
    if (at == LogLevel::kDebug && !debug) return;
    std::fprintf(stderr, "kelm: %.*s\n", static_cast<int>(line.size()), line.data());
  };
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a final "%4" is copied as written. For "%2D" the
    // digits give 2 * 16 + 13 = 45, the hyphen.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Checked only after the escapes are joined, because one character may span several, as "%C3%A9"
  // does.
  return make_valid_utf8(bytes);
}

std::string content_type_of(std::string_view requested_name, std::string_view bytes) {
  // An SVG goes by its name, since one that opens with a comment would be sniffed as HTML.
  if (!requested_name.ends_with(".svg")) {
    const std::string_view kind = sniff(bytes);
    if (!kind.empty() && kind != "text/plain") return std::string(kind);
  }
  return std::string(type_by_extension(requested_name));
}

std::string extend_policy(std::string_view policy, std::span<const std::string> script_sources,
                          std::span<const std::string> style_sources) {
  auto directives = parse_policy(policy);
  add_sources(directives, "script-src", script_sources);
  add_sources(directives, "style-src", style_sources);
  std::string text;
  for (const auto& directive : directives) {
    if (!text.empty()) text += "; ";
    text += directive.name;
    for (const auto& source : directive.sources) text += " " + source;
  }
  return text;
}

Result<AssetAnswer> serve_asset(const AssetTable& table, std::string_view policy, std::string_view path,
                                const AssetLog& log) {
  // One slash is dropped before decoding, so "/mail/inbox/" is looked up as "mail/inbox" and "/"
  // becomes empty, which stands for the page.
  if (path.ends_with('/')) path.remove_suffix(1);
  const std::string decoded = percent_decode(path);
  const std::string name = decoded.empty() ? std::string("index.html") : decoded.substr(1);

  const std::string tries[] = {name, name + ".html", name + "/index.html", "index.html"};
  const AssetEntry* entry = nullptr;
  for (size_t i = 0; i < std::size(tries) && entry == nullptr; ++i) {
    // The first try is the plain name and logs nothing. An empty log must be skipped, as calling
    // an empty std::function throws.
    if (i > 0 && log) log(LogLevel::kDebug, fmt::format("Asset `{}` not found; fallback to {}", name, tries[i]));
    entry = find_entry(table, "/" + tries[i]);
  }
  if (entry == nullptr) {
    const std::string sentence = "asset not found: " + std::string(path);
    if (log) log(LogLevel::kError, sentence);
    return fail(sentence);
  }

  AssetAnswer answer;
  KELM_TRY(answer.body, unpack(*entry));
  // The name is the requested one, not the entry's: a missing "x.js" answered with the page is
  // still typed as HTML by its bytes.
  answer.content_type = content_type_of(name, answer.body);
  // Decided by the entry found, so a route that fell back to the page gets a policy too. Other
  // files leave here with their bytes untouched.
  if (!entry->path.ends_with(".html")) return answer;

  answer.body = make_valid_utf8(answer.body);
  KELM_TRY(auto scripts, fill_nonces(answer.body, kScriptNoncePlaceholder));
  KELM_TRY(auto styles, fill_nonces(answer.body, kStyleNoncePlaceholder));
  for (auto hash : table.script_hashes) scripts.emplace_back(hash);
  for (const auto& html : table.inline_hashes) {
    // Inline hashes are added only for the page being served, while the script file hashes above
    // go to every page.
    if (html.path != entry->path) continue;
    for (auto hash : html.hashes) scripts.emplace_back(hash);
  }
  answer.security_policy = extend_policy(policy, scripts, styles);
  return answer;
}

}  // namespace kelm::app
