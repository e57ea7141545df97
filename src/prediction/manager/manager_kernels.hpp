// Plain kernels of the prediction manager: no Python objects, no GIL.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cim::manager::kern {

// Sliding windows over a row-major (rows x cols) series: window k is rows k..k+window-1
// (all columns) written to X (n x window x cols), its target the `horizon` values of
// column `target_col` that follow it, written to Y (n x horizon).
std::ptrdiff_t window_count(std::ptrdiff_t rows, std::ptrdiff_t window, std::ptrdiff_t horizon);
void fill_windows(const float *data, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t window,
                  std::ptrdiff_t horizon, std::ptrdiff_t target_col, float *X, float *Y);

// One-hot rows: out (n x n_classes, zeroed here) gets 1.0 at column idx[r] of row r.
// Every index must already lie in [0, n_classes).
void fill_onehot(const std::int64_t *idx, std::ptrdiff_t n, std::ptrdiff_t n_classes, double *out);

// Census of a target vector: whether every value is a whole number, and how many distinct
// values it holds (NaNs count as one value, as numpy.unique counts them).
struct Census {
    bool integral = true;
    std::ptrdiff_t n_unique = 0;
};
Census census(const double *v, std::ptrdiff_t n);
Census census(const std::int64_t *v, std::ptrdiff_t n);
Census census(const std::uint64_t *v, std::ptrdiff_t n);

// A number token as the interpreter's float() reads it (surrounding blanks allowed,
// an optional sign, decimal digits with an exponent, inf/infinity/nan in any case,
// underscores between digits). Empty when the token is not a number.
std::optional<double> parse_float(std::string_view token);

// Whitespace-separated tokens of `text`.
std::vector<std::string_view> split_blanks(std::string_view text);

// Numbers read one after another from blank-separated text, stopping at the first token
// that is not a number.
std::vector<double> read_numbers_until_bad(std::string_view text);

// Every token except the ellipsis "..." converted to a float; the first token that is
// not a number is reported through `bad` and the result is then incomplete.
std::vector<double> read_numbers_skip_ellipsis(std::string_view text, std::optional<std::string> &bad);

// `text` without any '[' or ']'.
std::string strip_brackets(std::string_view text);

}  // namespace cim::manager::kern
