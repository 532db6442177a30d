// Build-time tool: turns the built page folder into the C++ source of the embedded asset table.
//   kelm_asset_gen DIST_FOLDER OUTPUT.cpp
// Every file under the folder becomes an entry keyed by "/" + its relative path, its bytes one
// brotli stream; the SHA-256 of every script file and of every inline script of each HTML file is
// written beside the table for the page's security policy. Without the folder the table holds a
// one-page placeholder, so a build without the page's toolchain still gives a working program.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>Kelm</title></head>
<body><div id="root"><h1>Kelm</h1><p>Kelm is running. Its page was not built into this program.</p></div></body></html>
)html";

struct File {
  std::string key;  // "/index.html"
  std::string bytes;
};

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return static_cast<bool>(in) || in.eof();
}

bool compress(const std::string& bytes, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string base64(const unsigned char* data, size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<size_t>(written));
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "'sha256-" + base64(digest, length) + "'";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The hashes of the scripts written inside the page (a <script> without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> hashes;
  const std::string folded = lower(html);
  size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string_view tag(folded.data() + at, tag_end - at);
    const size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                         tag.find("\nsrc=") != std::string_view::npos;
    const std::string_view body(html.data() + tag_end + 1, close - tag_end - 1);
    if (!has_src && !body.empty()) hashes.push_back(sha256_source(body));
    at = close;
  }
  return hashes;
}

// A C++ string literal of the bytes, broken into lines; octal escapes are always three digits so
// a following digit never joins them.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n\"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      out << escape;
      column += 4;
    }
  }
  out << '"';
}

bool gather(const fs::path& dist, std::vector<File>& files) {
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    files.push_back({"/index.html", std::string(kPlaceholderPage)});
    return true;
  }
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    File file;
    file.key = "/" + it->path().lexically_relative(dist).generic_string();
    if (!read_file(it->path(), file.bytes)) {
      std::cerr << "kelm_asset_gen: cannot read " << it->path() << "\n";
      return false;
    }
    files.push_back(std::move(file));
  }
  if (ec) {
    std::cerr << "kelm_asset_gen: cannot list " << dist << ": " << ec.message() << "\n";
    return false;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kelm_asset_gen DIST_FOLDER OUTPUT.cpp\n";
    return 2;
  }
  std::vector<File> files;
  if (!gather(argv[1], files)) return 1;

  std::ostringstream out;
  out << "// Generated by kelm_asset_gen from the built page; do not edit.\n"
      << "#include \"app/assets.h\"\n\n"
      << "namespace kelm::app {\n\nnamespace {\n\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string packed;
    if (!compress(files[i].bytes, packed)) {
      std::cerr << "kelm_asset_gen: cannot compress " << files[i].key << "\n";
      return 1;
    }
    if (files[i].key.ends_with(".js")) script_hashes.push_back(sha256_source(files[i].bytes));
    if (files[i].key.ends_with(".html")) inline_hashes.emplace_back(files[i].key, inline_script_hashes(files[i].bytes));
    out << "// " << files[i].key << ": " << packed.size() << " / " << files[i].bytes.size() << " bytes\n"
        << "constexpr char kFile" << i << "[] =\n";
    write_literal(out, packed);
    out << ";\n\n";
  }
  out << "// Sorted by path: the lookup is a binary search.\n"
      << "constexpr AssetEntry kEntries[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {\"" << files[i].key << "\", std::string_view(kFile" << i << ", sizeof kFile" << i << " - 1)},\n";
  }
  out << "};\n\n";
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto& hash : script_hashes) out << "    \"" << hash << "\",\n";
  if (script_hashes.empty()) out << "    \"\",\n";
  out << "};\n\n";
  for (size_t i = 0; i < inline_hashes.size(); ++i) {
    out << "constexpr std::string_view kInline" << i << "[] = {\n";
    for (const auto& hash : inline_hashes[i].second) out << "    \"" << hash << "\",\n";
    if (inline_hashes[i].second.empty()) out << "    \"\",\n";
    out << "};\n";
  }
  out << "constexpr HtmlScriptHashes kInlineHashes[] = {\n";
  for (size_t i = 0; i < inline_hashes.size(); ++i) {
    out << "    {\"" << inline_hashes[i].first << "\", std::span<const std::string_view>(kInline" << i << ", "
        << inline_hashes[i].second.size() << ")},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "const AssetTable& embedded_assets() {\n"
      << "  static const AssetTable table{kEntries, std::span<const std::string_view>(kScriptHashes, "
      << script_hashes.size() << "), kInlineHashes};\n"
      << "  return table;\n}\n\n}  // namespace kelm::app\n";

  // Written only when it changed, so an unchanged page does not recompile the table.
  const std::string text = out.str();
  std::string old;
  if (read_file(argv[2], old) && old == text) return 0;
  const fs::path target(argv[2]);
  const fs::path temp = target.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::cerr << "kelm_asset_gen: cannot write " << temp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    std::cerr << "kelm_asset_gen: cannot write " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
