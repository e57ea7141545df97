// Hashed character n-gram features of texts: the counts a scikit-learn HashingVectorizer
// with a character analyser produces (MurmurHash3 of each n-gram's UTF-8 bytes, seed 0),
// computed over code points with no Python object, so a batch runs with the GIL released.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cim::features {

enum class NgramKind { char_wb, chars };
enum class RowNorm { none, l1, l2 };

struct HashSettings {
    NgramKind kind = NgramKind::char_wb;
    long min_n = 1, max_n = 1;
    long n_features = 1;
    bool alternate_sign = false, binary = false;
    RowNorm norm = RowNorm::l2;
};

// MurmurHash3 (x86, 32-bit) of `len` bytes, as a signed value.
std::int32_t murmur3_s32(const unsigned char *data, std::size_t len, std::uint32_t seed);

// One text's row: `cps` are the lower-cased text's code points (no surrogates); `row`
// (n_features zeros on entry) receives the summed, normalised feature values. `touched`
// is scratch space.
void hash_text_row(const std::uint32_t *cps, std::size_t len, const HashSettings &s, double *row,
                   std::vector<long> &touched);

}  // namespace cim::features
