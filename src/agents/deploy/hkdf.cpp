/*
 * Derives a key with OpenSSL's HKDF over SHA-256 and returns it as hex text, twice as long as the
 * requested byte count: 32 bytes give 64 characters. The context is freed on each way out,
 * including the throw.
 */
#include "agents/deploy/hkdf.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace cim::deploy {

std::string hkdf_sha256_hex(std::string_view ikm, std::string_view info, std::size_t length) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                     &EVP_PKEY_CTX_free);
    std::vector<unsigned char> out(length);
    std::size_t n = length;
    // An empty key is legal for HKDF but OpenSSL refuses a zero-length buffer pointer.
    static const unsigned char empty = 0;
    const auto *key = ikm.empty() ? &empty : reinterpret_cast<const unsigned char *>(ikm.data());
    // The order matters: initialise, set digest, key and info, then derive. The first failing step
    // stops the chain and throws, as does a length above 8160 bytes, the HKDF limit of 255 SHA-256
    // blocks.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key, static_cast<int>(ikm.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char *>(info.data()),
                                    static_cast<int>(info.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != length)
        throw std::runtime_error("key derivation failed");
    static const char *hex = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    // High half first: byte 0x3c becomes "3c".
    for (unsigned char c : out) {
        text.push_back(hex[c >> 4]);
        text.push_back(hex[c & 15]);
    }
    return text;
}

}  // namespace cim::deploy
