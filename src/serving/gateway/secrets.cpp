/*
 * Turns bytes into digests, and fresh random bytes into salts and tokens. Hexadecimal digests are
 * handed to the shared digest helpers, while a local raw SHA-256 serves the comparison alone.
 * Salts and tokens draw on one checked random source, so a failing generator raises
 * std::runtime_error instead of leaving a predictable value.
 */
#include "serving/gateway/secrets.hpp"

#include "core/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace cim::gateway {
namespace {

void fill(unsigned char *buf, int n) {
    if (RAND_bytes(buf, n) != 1) throw std::runtime_error("the system's secure random source failed");
}

std::array<unsigned char, 32> sha256(std::string_view data) {
    std::array<unsigned char, 32> d{};
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    return d;
}

}  // namespace

std::string sha256_hex(std::string_view data) { return digest::sha256_hex(data); }

std::string hmac_sha256_hex(const Salt &salt, std::string_view data) {
    return digest::hmac_sha256_hex(std::string_view(reinterpret_cast<const char *>(salt.data()), salt.size()), data);
}

Salt random_salt() {
    Salt s{};
    fill(s.data(), static_cast<int>(s.size()));
    return s;
}

std::string random_token() {
    unsigned char raw[32];
    fill(raw, 32);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(43);
    int bits = 0;
    unsigned acc = 0;
    for (unsigned char b : raw) {
        // Older bits may fall off the top of the accumulator: at most 4 unread bits wait here
        // before the next 8 join them, and the mask picks six.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 63]);
        }
    }
    // 256 bits fill 42 characters and leave 4 bits, which move left by 2 to form the 43rd.
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Comparing digests keeps the time independent of both the content and the lengths.
    auto da = sha256(a), db = sha256(b);
    return CRYPTO_memcmp(da.data(), db.data(), 32) == 0;
}

}  // namespace cim::gateway
