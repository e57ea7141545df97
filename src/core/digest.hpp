// Digests with OpenSSL, as lowercase hex text, and the constant-time comparison of texts.
#pragma once
#include <string>
#include <string_view>

namespace cim::digest {

std::string md5_hex(const void *data, std::size_t n);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// SHA-256 over data given in parts (large arrays without a joined copy); `hex` ends it.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    void update(const void *data, std::size_t n);
    // A part whose length is written first, so parts of other lengths never hash alike.
    void part(std::string_view data);
    std::string hex();

private:
    void *ctx_;  // the OpenSSL context, kept out of this header
};
// `n` bytes from OpenSSL's generator, as 2n lowercase hex characters (a nonce): drawn in the
// process, with no system call per draw.
std::string random_hex(std::size_t n);
// Equal length and bytes, compared without an early exit.
bool equal_ct(std::string_view a, std::string_view b);

// Peer frames end with their own seal, `, "frame_mac": "<64 hex>"}`: the HMAC of the JSON
// object text without it. It is checked over the raw bytes, so a frame from a sender without
// the key is refused before any of it is parsed.
std::string seal_json(std::string_view key, std::string body);
// Whether `body` ends with a seal matching the rest; on success the body loses the seal.
bool unseal_json(std::string_view key, std::string &body);

}  // namespace cim::digest
