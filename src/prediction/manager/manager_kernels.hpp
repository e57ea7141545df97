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

// --- decision helpers ---

// conf / (anchor + other + eps): the share of one opinion in the weighted ensemble.
double fusion_weight(double conf, double anchor, double other, double eps);
// out[j] = w_ref * ref[j] + w_cal * cal[j] (+ w_extra * cal[j] when `extra`) over n entries.
void fuse_rows(const double *ref, const double *cal, std::ptrdiff_t n, double w_ref, double w_cal, bool extra,
               double w_extra, double *out);
// out[j] = a[j] * b[j].
void multiply_rows(const double *a, const double *b, std::ptrdiff_t n, double *out);

// The confidence ladder: which opinion's row a sample takes (the LSTM confidence already
// stands in for a missing one). The MLP wins only below its over-confidence bound.
enum class Rung { Mlp, Transformer, Last };
Rung ladder(double mlp_conf, double trans_conf, double lstm_conf);

// Monte-Carlo statistics of one sample's pass values: mean, population std and the
// confidence 1 - std / (|mean| + eps) clipped to [0, 1].
struct McStats {
    double mean = 0.0;
    double std = 0.0;
    double confidence = 0.0;
};
McStats mc_stats(const double *v, std::ptrdiff_t n, double eps);

// -sum p * ln(p + 1e-10) of each of `rows` rows of `width` entries.
void entropy_rows(const double *p, std::ptrdiff_t rows, std::ptrdiff_t width, double *out);

// Counts one prediction per index in [0, n) into counts (repeats add once each).
void count_predictions(const std::int64_t *idx, std::ptrdiff_t n_idx, double *counts, std::ptrdiff_t n);
// Reputation of each class, 1 / (1 + err / (pred + 1e-08)), for the classes with a
// positive prediction count; 1.0 (no change) for the others.
void reputations(const double *pred, const double *err, std::ptrdiff_t n, double *rep);
// Penalise probability rows (rows x width) by class reputation (column c by rep[c], for
// c < n_rep) and bring each row back to sum 1 (a row summing to 1e-08 or less stays).
void penalise_rows(double *p, std::ptrdiff_t rows, std::ptrdiff_t width, const double *rep, std::ptrdiff_t n_rep);

// Vote: the most frequent class (ties: the one voted first) and, among its voters, the most
// frequent confidence (ties: the one met first).
struct Vote {
    std::int64_t label = 0;
    double confidence = 0.0;
};
Vote vote(const std::int64_t *labels, const double *confidences, std::ptrdiff_t n);
// Position of the largest of the first n entries (first one on ties); -1 when n is 0.
std::ptrdiff_t argmax(const double *v, std::ptrdiff_t n);

}  // namespace cim::manager::kern
