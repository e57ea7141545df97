/*
 * Computes hex digests, HMACs and random text through OpenSSL, seals JSON frames with a MAC and
 * checks them, and turns rows of numbers into keys and 64-bit prints. An OpenSSL failure throws
 * std::runtime_error, while a row holding NaN or an infinity is reported by an empty key or by
 * false. The sparse row functions all walk the row through each_nonzero, which hands out float64
 * values in column order, so a float32 row and its float64 copy get the same text, key and print.
 */
#include "core/digest.hpp"
#include "core/row_key.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cim::digest {
namespace {

std::string hex(const unsigned char *p, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (unsigned i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0x3f is written as "3f".
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

}  // namespace

std::string md5_hex(const void *data, std::size_t n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!EVP_Digest(data, n, md, &len, EVP_md5(), nullptr)) throw std::runtime_error("MD5 digest failed");
    return hex(md, len);
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr)) throw std::runtime_error("SHA-256 digest failed");
    return hex(md, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // A constructor that throws gets no destructor call, so the context is freed here;
    // EVP_MD_CTX_free takes null as well.
    if (!ctx_ || !EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_sha256(), nullptr)) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_));
        throw std::runtime_error("SHA-256 digest failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Sha256::update(const void *data, std::size_t n) {
    // An empty part adds nothing to the digest and may come with a null pointer, so OpenSSL is not
    // called for it.
    if (n && !EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), data, n)) throw std::runtime_error("SHA-256 digest failed");
}

void Sha256::part(std::string_view data) {
    const std::uint64_t n = data.size();
    unsigned char len[8];
    // The length goes in lowest byte first whatever the machine's byte order: 258 becomes 02 01
    // and six zero bytes.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    update(len, sizeof len);
    update(data.data(), data.size());
}

// Finalising ends the context and nothing here starts it again, so one object gives one digest: no
// update, part or second hex may follow.
std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &len)) throw std::runtime_error("SHA-256 digest failed");
    return digest::hex(md, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
              message.size(), md, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return hex(md, len);
}

std::string random_hex(std::size_t n) {
    // The string serves as the raw buffer: 16 bytes drawn here come back as 32 characters.
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("no random bytes to be had");
    return hex(reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<unsigned>(n));
}

bool equal_ct(std::string_view a, std::string_view b) {
    // The sizes are compared first because CRYPTO_memcmp reads the same count of bytes from both
    // sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
constexpr std::string_view kSealHead = ", \"frame_mac\": \"";
// The head's 16 characters, 64 hex digits of the MAC and the closing quote and brace: 82 in all.
// unseal_json finds the seal by this fixed length, counted from the end, so it must match what
// seal_json appends.
constexpr std::size_t kSealLen = kSealHead.size() + 64 + 2;
}  // namespace

// The body must be the text of an object with its closing brace as the last character. The MAC is
// taken before that brace is removed, so it covers the complete object, which is the text
// unseal_json rebuilds.
std::string seal_json(std::string_view key, std::string body) {
    std::string mac = hmac_sha256_hex(key, body);
    body.pop_back();  // the closing brace
    body += kSealHead;
    body += mac;
    body += "\"}";
    return body;
}

bool unseal_json(std::string_view key, std::string &body) {
    // At least two characters must stand ahead of the seal; this also keeps the subtraction below
    // from wrapping round.
    if (body.size() < kSealLen + 2) return false;
    const std::size_t at = body.size() - kSealLen;
    // The shape is compared before any HMAC is computed. In a body of 100 characters the seal
    // starts at 18.
    if (body.compare(at, kSealHead.size(), kSealHead) != 0 || body.compare(body.size() - 2, 2, "\"}") != 0)
        return false;
    // Checked in place: the object text is the body up to the seal, closed by a brace that
    // takes the place of the seal's comma, so a frame costs no second copy before its check.
    const std::string mac = body.substr(at + kSealHead.size(), 64);
    body[at] = '}';
    if (!equal_ct(hmac_sha256_hex(key, std::string_view(body).substr(0, at + 1)), mac)) {
        // Puts the comma back, so a refused body returns to the caller unchanged.
        body[at] = ',';
        return false;
    }
    // Keeps the brace written at `at` and drops the rest of the seal.
    body.resize(at + 1);
    return true;
}

namespace {
constexpr std::string_view kRowKeyHead = "sha256:";
}

std::string feature_row_key(const double *values, std::size_t rows, std::size_t cols) {
    // The shape leads the text, so the same values as 2x3 and as 3x2 get different keys. Zeros are
    // digested too, so this key differs from the nonzero_row_key of the same row.
    std::string data = std::to_string(rows) + "x" + std::to_string(cols) + ":";
    data.reserve(data.size() + rows * cols * sizeof(double));
    for (std::size_t i = 0; i < rows * cols; ++i) {
        double v = values[i];
        if (!std::isfinite(v)) return {};
        if (v == 0.0) v = 0.0;  // one key for both zeros
        char bytes[sizeof(double)];
        std::memcpy(bytes, &v, sizeof v);
        data.append(bytes, sizeof bytes);
    }
    return std::string(kRowKeyHead) + sha256_hex(data);
}

namespace {
constexpr std::size_t kZeroBlock = 8;

// Which of the kZeroBlock values at p are not zero (bit i for value i), either zero read as
// zero: their bits with the sign shifted out, compared at once, so a block of zeros costs no
// branch and a value is visited only when it is not zero. Most of a title's row is zeros.
template <class T>
inline unsigned nonzero_mask(const T *p) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    static_assert(sizeof(Bits) == sizeof(T));
    Bits bits[kZeroBlock];
    std::memcpy(bits, p, sizeof bits);
    Bits any = 0;  // the whole block first: this much compiles to a few vector operations
    // The shift drops only the sign, so NaN and the smallest subnormals still count as non-zero
    // and reach the finite check in each_nonzero.
    for (std::size_t i = 0; i < kZeroBlock; ++i) any |= static_cast<Bits>(bits[i] << 1);
    if (any == 0) return 0;
    unsigned mask = 0;
    // With values only at places 1 and 4 the mask is binary 10010, that is 18.
    for (std::size_t i = 0; i < kZeroBlock; ++i) mask |= unsigned(static_cast<Bits>(bits[i] << 1) != 0) << i;
    return mask;
}

#if defined(__SSE2__)
// The same of float32 values, four at a time.
template <>
inline unsigned nonzero_mask<float>(const float *p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), 1);
    const __m128i hi = _mm_slli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4)), 1);
    // A lane equal to zero becomes all ones and movemask takes its top bit; the upper four lanes
    // go to bits 4 to 7.
    const unsigned zeros = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, zero)))) |
                           unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, zero)))) << 4;
    // The complement also sets the bits above the eight lanes, which would name columns outside
    // the block.
    return ~zeros & 0xffu;
}
#endif

// fn(column, value as float64) for each non-zero value in column order; false (at once) when a
// value is not finite.
template <class T, class Fn>
bool each_nonzero(const T *values, std::size_t cols, Fn &&fn) {
    // Only full blocks are loaded, since a load over a partial one would read past the row: of 20
    // columns, 16 go by blocks and 4 by the loop at the end.
    const std::size_t whole = cols - cols % kZeroBlock;
    for (std::size_t at = 0; at < whole; at += kZeroBlock)
        for (unsigned mask = nonzero_mask(values + at); mask; mask &= mask - 1) {
            // The lowest set bit is the next column, and mask & (mask - 1) clears it: 18 gives
            // place 1, then 16 gives place 4, then the block is done.
            const std::size_t i = at + std::size_t(std::countr_zero(mask));
            const double v = static_cast<double>(values[i]);
            // fn has already run for the values before this one, so what a caller gathered is
            // partial and must be dropped on false.
            if (!std::isfinite(v)) return false;
            fn(i, v);
        }
    for (std::size_t i = whole; i < cols; ++i) {
        const double v = static_cast<double>(values[i]);
        if (v == 0.0) continue;  // either zero
        if (!std::isfinite(v)) return false;
        fn(i, v);
    }
    return true;
}

// Replaces `data` by a head and 16 bytes per non-zero value, its column and then its float64 bits:
// two values in five columns give "1x5:nonzero:" and 32 bytes, 44 in all. The fixed width keeps
// neighbouring entries from running together.
template <class T>
bool nonzero_text_of(const T *values, std::size_t cols, std::string &data) {
    data = "1x" + std::to_string(cols) + ":nonzero:";
    data.reserve(data.size() + 16 * 160);  // a title's row holds a few dozen to 150 non-zero values
    return each_nonzero(values, cols, [&](std::size_t i, double v) {
        const auto col = static_cast<std::uint64_t>(i);
        char bytes[sizeof col + sizeof v];
        std::memcpy(bytes, &col, sizeof col);
        std::memcpy(bytes + sizeof col, &v, sizeof v);
        data.append(bytes, sizeof bytes);
    });
}
}  // namespace

bool nonzero_row_text(const double *values, std::size_t cols, std::string &text) {
    return nonzero_text_of(values, cols, text);
}

bool nonzero_row_text(const float *values, std::size_t cols, std::string &text) {
    return nonzero_text_of(values, cols, text);
}

// Split from the making of the text so that a caller can look the text up first, as RowKeys in
// lessons.cpp does, and digest it only when it is new. The result must stay equal to
// nonzero_row_key of the same row.
std::string nonzero_key_of_text(std::string_view text) { return std::string(kRowKeyHead) + sha256_hex(text); }

std::string nonzero_row_key(const double *values, std::size_t cols) {
    std::string text;
    return nonzero_row_text(values, cols, text) ? nonzero_key_of_text(text) : std::string();
}

std::string nonzero_row_key(const float *values, std::size_t cols) {
    std::string text;
    return nonzero_row_text(values, cols, text) ? nonzero_key_of_text(text) : std::string();
}

namespace {
// One 64x64 -> 128-bit product folded to 64 bits: each bit of either input reaches the result.
inline std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
    // For example 2^32 times 2^32 is 2^64: the low half is 0, the high half 1, and the result 1. A
    // zero operand gives 0.
    const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}
constexpr std::uint64_t kPrintSeed = 0xa0761d6478bd642fULL, kPrintCol = 0xe7037ed1a0b428dbULL,
                        kPrintValue = 0x8ebc6af09c88c6e3ULL, kPrintEnd = 0x589965cc75374cc3ULL;

// Chains column and value of each non-zero entry into one number without building the text.
// Different rows may share a print, so a match only means that the key must still be looked up.
// Prints are stored in saves under kRowPrintScheme: a change to the constants or the mixing needs
// another scheme name, or old prints would rule out rows that have a lesson.
template <class T>
bool nonzero_print_of(const T *values, std::size_t cols, std::uint64_t &print) {
    std::uint64_t h = mum(static_cast<std::uint64_t>(cols) ^ kPrintSeed, kPrintEnd), count = 0;
    const bool finite = each_nonzero(values, cols, [&](std::size_t i, double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        h = mum(h ^ mum(static_cast<std::uint64_t>(i) ^ kPrintCol, bits ^ kPrintValue), kPrintSeed);
        ++count;
    });
    // Written even when the row is not finite, so `print` counts only if the function returns
    // true.
    print = mum(h ^ count, kPrintEnd);
    return finite;
}
}  // namespace

bool nonzero_row_print(const double *values, std::size_t cols, std::uint64_t &print) {
    return nonzero_print_of(values, cols, print);
}

bool nonzero_row_print(const float *values, std::size_t cols, std::uint64_t &print) {
    return nonzero_print_of(values, cols, print);
}

// Tests the form alone: "sha256:" and 64 digits, 71 characters. Uppercase digits are refused
// because hex() writes lowercase, and a key in another case would not match as text.
bool is_feature_row_key(std::string_view text) {
    if (text.size() != kRowKeyHead.size() + 64 || text.substr(0, kRowKeyHead.size()) != kRowKeyHead) return false;
    for (char c : text.substr(kRowKeyHead.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace cim::digest
