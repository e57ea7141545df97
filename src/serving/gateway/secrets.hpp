// Credentials of the security gateway: digests, keyed digests, fresh random tokens and
// constant-time comparison, all through OpenSSL. Plain C++.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cim::gateway {

using Salt = std::array<unsigned char, 32>;

// SHA-256 of the bytes, 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view data);
// HMAC-SHA256 of the bytes under the salt, 64 lowercase hexadecimal characters.
std::string hmac_sha256_hex(const Salt &salt, std::string_view data);
// A new random salt from the system's secure source.
Salt random_salt();
// 32 random bytes as unpadded URL-safe Base64 (43 characters).
std::string random_token();
// Equality of two texts in time that depends on neither their content nor their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace cim::gateway
