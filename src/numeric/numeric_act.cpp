// Element-wise activations, softmax and fake-quantisation kernels.
#include <algorithm>
#include <cmath>
#include <vector>

#include "numeric/numeric.hpp"

namespace cim::kern {
namespace {
// NumPy's clip keeps NaN; so does this.
inline double clip(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
}  // namespace

// NaN fails the > test, so without the isnan check it would turn into 0 and vanish from the
// result.
void relu(const double *x, double *out, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = (x[i] > 0.0 || std::isnan(x[i])) ? x[i] : 0.0;
}

// The slope at exactly 0 is taken as 0. NaN input also gives 0 here, whereas relu passes NaN on.
void relu_derivative(const double *x, double *out, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = x[i] > 0.0 ? 1.0 : 0.0;
}

void sigmoid_clipped(const double *x, double *out, std::ptrdiff_t n) {
    // The clip keeps exp finite, since exp overflows a double a little above 709. NaN still comes
    // through as NaN.
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 1.0 / (1.0 + std::exp(-clip(x[i], -500.0, 500.0)));
}

void sigmoid_plain(const double *x, double *out, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 1.0 / (1.0 + std::exp(-x[i]));
}

void sigmoid_derivative_plain(const double *x, double *out, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // For a large negative x, exp overflows to infinity and s becomes 0, so the derivative is
        // 0 rather than NaN.
        double s = 1.0 / (1.0 + std::exp(-x[i]));
        out[i] = s * (1.0 - s);
    }
}

// Takes values that are already sigmoid outputs, not raw inputs: s = 0.5 gives the peak 0.25.
void sigmoid_deriv(const double *s, double *out, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = s[i] * (1.0 - s[i]);
}

void tanh_deriv(const double *t, double *out, std::ptrdiff_t n) {
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = 1.0 - t[i] * t[i];
}

// Entry (o, i, j) sits at (o * m + i) * inner + j, with inner the product of the axes after axis
// 1. For shape (2, 3, 4), inner is 4 and each outer block spans 12 entries. Axis 1 must not be
// empty, as the maximum starts from its first entry.
void softmax_axis1(const double *x, const Shape &shape, double *out) {
    const std::ptrdiff_t d0 = shape[0], m = shape[1];
    std::ptrdiff_t inner = 1;
    for (std::size_t i = 2; i < shape.size(); ++i) inner *= shape[i];
    for (std::ptrdiff_t o = 0; o < d0; ++o) {
        const double *xb = x + o * m * inner;
        double *ob = out + o * m * inner;
        for (std::ptrdiff_t j = 0; j < inner; ++j) {
            double mx = xb[j];
            for (std::ptrdiff_t i = 1; i < m; ++i) {
                double v = xb[i * inner + j];
                // Once mx is NaN it stays NaN, so a single NaN makes its whole slice NaN.
                if (v > mx || std::isnan(v)) mx = std::isnan(mx) ? mx : v;
            }
            double sum = 0.0;
            for (std::ptrdiff_t i = 0; i < m; ++i) {
                // With the maximum subtracted, the largest finite entry gives exp(0) = 1, so
                // nothing overflows and sum is at least 1. Entries 1000 and 1001 become about
                // 0.269 and 0.731.
                double e = std::exp(xb[i * inner + j] - mx);
                ob[i * inner + j] = e;
                sum += e;
            }
            for (std::ptrdiff_t i = 0; i < m; ++i) ob[i * inner + j] /= sum;
        }
    }
}

void softmax_all(const double *x, std::ptrdiff_t n, double *out) {
    // Reads x[0] unconditionally, so n must be at least 1.
    double mx = x[0];
    for (std::ptrdiff_t i = 1; i < n; ++i)
        if (x[i] > mx || std::isnan(x[i])) mx = std::isnan(mx) ? mx : x[i];
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        out[i] = std::exp(x[i] - mx);
        sum += out[i];
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] /= sum;
}

// nearbyint follows the current rounding mode; under the default one 2.5 gives 2 and 3.5 gives 4.
double round_half_even(double v) { return std::nearbyint(v); }

namespace {
// np.maximum(|v|, m) keeping NaN, as NumPy's max/maximum do.
inline double nan_max(double m, double v) { return (v > m || std::isnan(v)) && !std::isnan(m) ? v : m; }
}  // namespace

void fake_quant_symmetric(const double *w, double *out, std::ptrdiff_t n, double qmax) {
    double amax = n ? std::fabs(w[0]) : 0.0;
    for (std::ptrdiff_t i = 1; i < n; ++i) amax = nan_max(amax, std::fabs(w[i]));
    // The floor keeps an all-zero tensor from dividing 0 by 0. A NaN maximum is kept and makes the
    // whole output NaN.
    const double scale = (std::isnan(amax) ? amax : std::max(amax, 1e-12)) / qmax;
    // With qmax 7 and a largest magnitude of 3.5, scale is 0.5, so 1.2 becomes 2.4, rounds to 2
    // and returns as 1.0.
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = clip(round_half_even(w[i] / scale), -qmax, qmax) * scale;
}

void fake_quant_symmetric_cols(const double *w, double *out, std::ptrdiff_t rows, std::ptrdiff_t cols,
                               double qmax) {
    // Holds each column's largest magnitude first, then is turned into the scales in place. A NaN
    // therefore spoils only its own column.
    std::vector<double> scale(cols);
    for (std::ptrdiff_t c = 0; c < cols; ++c) scale[c] = rows ? std::fabs(w[c]) : 0.0;
    for (std::ptrdiff_t r = 1; r < rows; ++r)
        for (std::ptrdiff_t c = 0; c < cols; ++c) scale[c] = nan_max(scale[c], std::fabs(w[r * cols + c]));
    for (auto &s : scale) s = (std::isnan(s) ? s : std::max(s, 1e-12)) / qmax;
    for (std::ptrdiff_t r = 0; r < rows; ++r)
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            const double v = w[r * cols + c] / scale[c];
            out[r * cols + c] = clip(round_half_even(v), -qmax, qmax) * scale[c];
        }
}

void fake_quant_asymmetric(const double *x, double *out, double *mask, std::ptrdiff_t n, double lo, double hi,
                           double levels) {
    const double scale = std::max(hi - lo, 1e-12) / levels;
    // The integer code that stands for 0. Being whole and within [0, levels], it lets an input of
    // 0 come back as exactly 0.
    const double zp = round_half_even(-lo / scale);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // With lo -1, hi 3 and levels 4, scale and zp are both 1: 1.4 gets code 2 and returns as
        // 1, while 5 is capped at code 4 and returns as 3.
        double q = clip(round_half_even(x[i] / scale) + zp, 0.0, levels);
        out[i] = (q - zp) * scale;
        // Tests the raw input, not the code, with both ends included; NaN gets 0.
        mask[i] = (x[i] >= lo && x[i] <= hi) ? 1.0 : 0.0;
    }
}

}  // namespace cim::kern
