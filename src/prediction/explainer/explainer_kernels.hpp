// Explainer kernels: plain C++ over raw buffers (no Python objects), for the decision
// scores, the zero-row repair and the console view of outside text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cim::explain {

// Outside text as the console shows it: control characters (C0, DEL, C1) appear as
// escapes (ESC as \x1b, tab as \t, a lone carriage return as \r) so a decided title cannot
// drive the terminal; line breaks ("\n", "\r\n") stay. Input and output are UTF-8.
std::string show_controls(std::string_view utf8);

// Lower-case hex MD5 digest of the bytes.
std::string md5_hex(std::string_view bytes);

// Population mean and standard deviation of n values (NaN for n == 0).
struct MeanStd {
    double mean;
    double std;
};
MeanStd mean_std(const double *x, std::ptrdiff_t n);

// CME of an array whose last axis holds at least two entries: log1p(mean last-axis length
// of x) * log1p(mean last-axis length of its last-axis gradient).
double cme_score(const double *x, const std::vector<std::ptrdiff_t> &shape);

// Spread of the absolute slopes of a flat weight vector: population std over mean + 1e-8.
// Needs n >= 2 (the gradient of fewer entries is undefined).
double slope_anisotropy(const double *x, std::ptrdiff_t n);

// The consistency of sliced attention under disagreement: sigmoid growth s = 1/(1+e^-w),
// consistency c = s * (1 - aniso) + 1e-5; their means and population spreads.
struct Consistency {
    double mean_consistency;
    double std_consistency;
    double std_sigmoid;
};
Consistency consistency(const double *w, std::ptrdiff_t n, double aniso);

// Attention-quality terms of (batch, heads, seq_len, keys) weights: 1 - mean entropy /
// ln(seq_len), the mean row maximum, and clip(variance * seq_len, 0, 1). keys >= 1.
struct QualityTerms {
    double norm_entropy;
    double avg_max;
    double norm_var;
};
QualityTerms attention_terms(const double *w, std::ptrdiff_t rows, std::ptrdiff_t keys, std::ptrdiff_t seq_len);

// Indices of the rows (row-major, `cols` wide) whose elements are all exactly zero.
std::vector<std::ptrdiff_t> zero_rows(const float *x, std::ptrdiff_t rows, std::ptrdiff_t cols);

}  // namespace cim::explain
