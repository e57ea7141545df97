/*
 * Turns a text's code points into a dense row of hashed n-gram counts. hash_text_row cuts the text
 * into n-grams; Adder encodes each one as UTF-8, hashes it, adds 1 or -1 to the column the hash
 * selects and notes that column in `touched`. When all n-grams are in, the noted columns are
 * sorted and made unique, so the binary and norm steps visit only those and not the whole row. The
 * row must therefore arrive zeroed, and no state is shared between calls beyond what the caller
 * passes in.
 */
#include "pipeline/features/text_hashing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace cim::features {
namespace {

inline std::uint32_t rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

// Appends one code point as one to four bytes: 0xE9 falls in the second range and gives 0xC3,
// 0xA9. Surrogates are not tested for.
void put_utf8(std::uint32_t c, std::string &out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The whitespace of Python's str.split() and of the regular expression class \s.
bool is_space(std::uint32_t c) {
    if (c < 128) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

struct Adder {
    const HashSettings &s;
    double *row;
    std::vector<long> &touched;
    std::string bytes;

    void add(const std::uint32_t *g, long n) {
        bytes.clear();
        for (long k = 0; k < n; ++k) put_utf8(g[k], bytes);
        const std::int32_t h =
            murmur3_s32(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), 0);
        long idx;
        // The absolute value of INT32_MIN does not fit in 32 bits, so this hash gets its own
        // formula, which equals 2^31 modulo the column count: for 1000 columns, 2147482648 % 1000
        // = 648, as for 2147483648.
        if (h == INT32_MIN)
            idx = (2147483647L - (s.n_features - 1)) % s.n_features;
        else
            idx = static_cast<long>(h < 0 ? -static_cast<std::int64_t>(h) : h) % s.n_features;
        const double v = s.alternate_sign && h < 0 ? -1.0 : 1.0;
        // A column is noted whenever it is zero before the addition. With alternating signs, +1,
        // -1, +1 notes it twice, and hash_text_row removes the duplicate before the norm, which
        // would otherwise count it twice.
        if (row[idx] == 0.0) touched.push_back(idx);
        row[idx] += v;
    }
};

}  // namespace

std::int32_t murmur3_s32(const unsigned char *data, std::size_t len, std::uint32_t seed) {
    const std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
    std::uint32_t h = seed;
    const std::size_t blocks = len / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint32_t k;
        std::memcpy(&k, data + 4 * i, 4);  // little-endian hosts, as the reference
        k *= c1;
        k = rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const unsigned char *tail = data + 4 * blocks;
    std::uint32_t k = 0;
    switch (len & 3) {
        case 3: k ^= static_cast<std::uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k ^= static_cast<std::uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = rotl32(k, 15);
            k *= c2;
            h ^= k;
    }
    // A tail of zero bytes leaves h unchanged, so mixing in the length is what separates a lone
    // zero byte from empty input.
    h ^= static_cast<std::uint32_t>(len);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return static_cast<std::int32_t>(h);
}

void hash_text_row(const std::uint32_t *cps, std::size_t len, const HashSettings &s, double *row,
                   std::vector<long> &touched) {
    touched.clear();
    Adder adder{s, row, touched, {}};
    std::vector<std::uint32_t> w;
    if (s.kind == NgramKind::char_wb) {
        // Each whitespace-separated word padded with one blank on both sides; a word shorter
        // than n gives its whole padded form once.
        std::size_t i = 0;
        while (i < len) {
            while (i < len && is_space(cps[i])) ++i;
            if (i >= len) break;
            std::size_t j = i;
            while (j < len && !is_space(cps[j])) ++j;
            w.assign(1, ' ');
            w.insert(w.end(), cps + i, cps + j);
            w.push_back(' ');
            const long wl = static_cast<long>(w.size());
            for (long n = s.min_n; n <= s.max_n; ++n) {
                long offset = 0;
                adder.add(w.data(), std::min(n, wl));
                while (offset + n < wl) {
                    ++offset;
                    adder.add(w.data() + offset, n);
                }
                // offset stays 0 when n covers the whole padded word, and a larger n would only
                // repeat it. "ab" becomes " ab ", of length 4: n = 2 gives three n-grams, n = 3
                // gives two, n = 4 gives the whole once and ends the loop before 5.
                if (offset == 0) break;
            }
            i = j;
        }
    } else {
        // Runs of two or more whitespace characters count as one blank.
        for (std::size_t i = 0; i < len;) {
            // Only a run is replaced: a lone tab is kept as a tab, whereas two tabs become one
            // blank.
            if (is_space(cps[i]) && i + 1 < len && is_space(cps[i + 1])) {
                while (i < len && is_space(cps[i])) ++i;
                w.push_back(' ');
            } else {
                w.push_back(cps[i++]);
            }
        }
        const long tl = static_cast<long>(w.size());
        long lo = s.min_n;
        if (lo == 1) {
            for (long k = 0; k < tl; ++k) adder.add(w.data() + k, 1);
            lo = 2;
        }
        for (long n = lo; n <= std::min(s.max_n, tl); ++n)
            for (long k = 0; k + n <= tl; ++k) adder.add(w.data() + k, n);
    }
    // Features that summed to zero (alternating signs) are dropped, as a sparse sum would.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    if (s.binary)
        for (long idx : touched)
            if (row[idx] != 0.0) row[idx] = 1.0;
    if (s.norm == RowNorm::none) return;
    double total = 0.0;
    for (long idx : touched) total += s.norm == RowNorm::l2 ? row[idx] * row[idx] : std::fabs(row[idx]);
    // An empty text, or one whose signs all cancelled, has nothing to divide by and keeps its row
    // of zeros.
    if (total == 0.0) return;
    const double scale = s.norm == RowNorm::l2 ? std::sqrt(total) : total;
    for (long idx : touched) row[idx] /= scale;
}

}  // namespace cim::features
