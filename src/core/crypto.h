#pragma once
// Random identifiers, hashes and base64 over OpenSSL. Byte strings travel as std::string; every
// function is safe to call from any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kelm {

// A random version-4 UUID, lower-case hex, 8-4-4-4-12: "3f2b9c1e-7a4d-4e0f-9b1a-2c3d4e5f6a7b".
std::string new_uuid();

// n bytes from the system's cryptographic generator; fails only when the generator cannot be
// seeded, with a sentence saying so.
Result<std::string> random_bytes(std::size_t n);

// The SHA-256 digest of the bytes: 32 raw bytes, or 64 lower-case hex digits.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Lower-case hex of any bytes.
std::string hex_encode(std::string_view bytes);

// Standard base64 (RFC 4648 section 4) with "=" padding. Decoding demands the padded form and
// refuses any character outside the alphabet, white space included.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

// URL-safe base64 (RFC 4648 section 5, "-" and "_"), written without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace kelm
