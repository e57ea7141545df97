// HKDF-SHA256 (RFC 5869) for deriving per-purpose keys from one cluster token.
#pragma once

#include <string>
#include <string_view>

namespace cim::deploy {

// Expand `ikm` with no salt into `length` bytes for `info`; lowercase hex.
std::string hkdf_sha256_hex(std::string_view ikm, std::string_view info, std::size_t length = 32);

}  // namespace cim::deploy
