// Digests with OpenSSL, as lowercase hex text, and the constant-time comparison of texts.
#pragma once
#include <string>
#include <string_view>

namespace cim::digest {

std::string md5_hex(const void *data, std::size_t n);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);
// Equal length and bytes, compared without an early exit.
bool equal_ct(std::string_view a, std::string_view b);

}  // namespace cim::digest
