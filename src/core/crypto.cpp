#include "core/crypto.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelm {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

bool standard_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Checks what OpenSSL's decoder would let pass (it skips white space and stops early on some
// errors), then decodes. `padded` is a multiple of four characters from the standard alphabet.
Result<std::string> decode_checked(std::string_view padded, std::string_view name) {
  if (padded.size() % 4 != 0) {
    return fail(fmt::format("not valid {}: its length cannot hold whole bytes", name));
  }
  std::size_t pads = 0;
  while (pads < padded.size() && pads < 3 && padded[padded.size() - 1 - pads] == '=') ++pads;
  if (pads > 2) return fail(fmt::format("not valid {}: it has too much padding", name));
  for (std::size_t i = 0; i + pads < padded.size(); ++i) {
    if (padded[i] == '=') {
      return fail(fmt::format("not valid {}: padding before the end at position {}", name, i));
    }
    if (!standard_alphabet(padded[i])) {
      return fail(
          fmt::format("not valid {}: a character outside its alphabet at position {}", name, i));
    }
  }
  if (padded.empty()) return std::string();
  std::string out(padded.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(padded.data()),
                                      static_cast<int>(padded.size()));
  if (written < 0 || static_cast<std::size_t>(written) != out.size()) {
    return fail(fmt::format("not valid {}: {}", name, openssl_error()));
  }
  out.resize(out.size() - pads);
  return out;
}

}  // namespace

std::string new_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // An identifier needs uniqueness, not secrecy: the standard generator is enough here.
    ERR_clear_error();
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[b[i] >> 4];
    out += kHexDigits[b[i] & 0x0F];
  }
  return out;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes an int length; draw large amounts in pieces.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t done = 0; done < n; done += kPiece) {
    const std::size_t piece = std::min(kPiece, n - done);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(piece)) !=
        1) {
      return fail("the system's random generator is not available: " + openssl_error());
    }
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  std::string out(32, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                 EVP_sha256(), nullptr) != 1 ||
      length != out.size()) {
    // SHA-256 is built into OpenSSL's default provider; this fails only when the library cannot
    // allocate or is broken, and stored identifiers must never come from a wrong digest.
    std::fprintf(stderr, "kelm: SHA-256 failed: %s\n", openssl_error().c_str());
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  if (bytes.empty()) return std::string();
  // EVP_EncodeBlock writes a NUL after the text; leave room for it.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> base64_decode(std::string_view text) { return decode_checked(text, "base64"); }

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace kelm
