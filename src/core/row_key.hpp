// The key of a stored feature row: a text that names the row's exact values, so a stored
// answer can be looked up by the title it was computed for without keeping the whole row.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cim::digest {

// "sha256:" and the SHA-256 of the shape and the float64 values (C order, -0.0 read as 0.0);
// empty when a value is not finite (such a row names no title).
std::string feature_row_key(const double *values, std::size_t rows, std::size_t cols);
// The key of one row by its non-zero values: "sha256:" and the SHA-256 of the width and each
// non-zero value's column and float64 bytes, in column order; empty when a value is not finite.
// A row of hashed title features holds a few dozen non-zero values of its thousand, so this
// hashes a tenth of what feature_row_key does: the key a question is looked up by before the
// models are asked.
std::string nonzero_row_key(const double *values, std::size_t cols);
// The same key of a float32 row, each value widened to float64 as NumPy's cast does, so a
// question's row is keyed where it lies, without a converted copy.
std::string nonzero_row_key(const float *values, std::size_t cols);
// The two halves of that key: the text it digests (false when a value is not finite), and the
// key of such a text. A caller that meets the same row again can know its key by its text,
// which costs a scan of the row, not a digest.
bool nonzero_row_text(const double *values, std::size_t cols, std::string &text);
bool nonzero_row_text(const float *values, std::size_t cols, std::string &text);
std::string nonzero_key_of_text(std::string_view text);
// A 64-bit fingerprint of the same width and non-zero (column, float64 value) pairs, made in the
// one scan that finds them, with no text and no digest: rows of one key have one fingerprint, so
// a table of keys that keeps its rows' fingerprints beside knows a row it holds no key for at
// the cost of that scan. False when a value is not finite (no key either). Saved with the
// lessons, so the mixing below is part of their stored form: kRowPrintScheme names it.
inline constexpr const char *kRowPrintScheme = "nonzero-mum64-1";
bool nonzero_row_print(const double *values, std::size_t cols, std::uint64_t &print);
bool nonzero_row_print(const float *values, std::size_t cols, std::uint64_t &print);
// Whether a stored text is either key.
bool is_feature_row_key(std::string_view text);

}  // namespace cim::digest
