// Finite-difference kernels: NumPy's gradient (unit spacing, edge order 1) and the
// length statistics built on it, computed on the fly without materialising gradients.
#include <cmath>
#include <limits>

#include "numeric/numeric.hpp"

namespace cim::kern {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

int norm_axis(int axis, std::size_t nd) { return axis < 0 ? axis + static_cast<int>(nd) : axis; }

// Split a shape around `axis` into (outer, m, inner) for C-order indexing.
void split(const Shape &shape, int axis, std::ptrdiff_t &outer, std::ptrdiff_t &m, std::ptrdiff_t &inner) {
    outer = 1;
    inner = 1;
    for (int i = 0; i < axis; ++i) outer *= shape[i];
    m = shape[axis];
    for (std::size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
}

// Gradient value along the split axis at (i, j) of one outer block.
inline double grad_at(const double *xb, std::ptrdiff_t m, std::ptrdiff_t inner, std::ptrdiff_t i,
                      std::ptrdiff_t j) {
    if (i == 0) return xb[inner + j] - xb[j];
    if (i == m - 1) return xb[(m - 1) * inner + j] - xb[(m - 2) * inner + j];
    return (xb[(i + 1) * inner + j] - xb[(i - 1) * inner + j]) / 2.0;
}

// Position i along an axis of length m: the gradient there is (x[hi] - x[lo]) * c, with
// c = 0.5 inside (exactly NumPy's division by 2) and 1 at the two ends.
struct Pair {
    std::ptrdiff_t hi, lo;
    double c;
};
inline Pair pair_at(std::ptrdiff_t i, std::ptrdiff_t m) {
    if (i == 0) return {1, 0, 1.0};
    if (i == m - 1) return {m - 1, m - 2, 1.0};
    return {i + 1, i - 1, 0.5};
}

// Sum of squares of the gradient of one contiguous row of length m >= 2.
inline double row_gradient_ss(const double *r, std::ptrdiff_t m) {
    const double first = r[1] - r[0], last = r[m - 1] - r[m - 2];
    double s = first * first + last * last;
    for (std::ptrdiff_t i = 1; i + 1 < m; ++i) {
        const double g = (r[i + 1] - r[i - 1]) * 0.5;
        s += g * g;
    }
    return s;
}

// Sum of squares of (hi - lo) * c over n entries.
inline double diff_ss(const double *hi, const double *lo, double c, std::ptrdiff_t n) {
    double s = 0.0;
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const double g = (hi[j] - lo[j]) * c;
        s += g * g;
    }
    return s;
}

}  // namespace

std::ptrdiff_t shape_size(const Shape &shape) {
    std::ptrdiff_t n = 1;
    for (auto s : shape) n *= s;
    return n;
}

bool gradient_fails(const Shape &shape, int axis) {
    // A 0-d array has no axis: over "every axis" NumPy returns an empty list, while a
    // named axis does not exist.
    if (shape.empty()) return axis != kAllAxes;
    if (axis == kAllAxes) {
        for (auto s : shape)
            if (s < 2) return true;
        return false;
    }
    int a = norm_axis(axis, shape.size());
    if (a < 0 || a >= static_cast<int>(shape.size())) return true;
    return shape[a] < 2;
}

void np_gradient(const double *x, const Shape &shape, int axis, double *out) {
    std::ptrdiff_t outer, m, inner;
    split(shape, norm_axis(axis, shape.size()), outer, m, inner);
    for (std::ptrdiff_t o = 0; o < outer; ++o) {
        const double *xb = x + o * m * inner;
        double *ob = out + o * m * inner;
        for (std::ptrdiff_t j = 0; j < inner; ++j) ob[j] = xb[inner + j] - xb[j];
        for (std::ptrdiff_t i = 1; i + 1 < m; ++i) {
            const double *hi = xb + (i + 1) * inner, *lo = xb + (i - 1) * inner;
            double *ov = ob + i * inner;
            for (std::ptrdiff_t j = 0; j < inner; ++j) ov[j] = (hi[j] - lo[j]) / 2.0;
        }
        const double *a = xb + (m - 1) * inner, *b = xb + (m - 2) * inner;
        double *ov = ob + (m - 1) * inner;
        for (std::ptrdiff_t j = 0; j < inner; ++j) ov[j] = a[j] - b[j];
    }
}

double frobenius(const double *x, std::ptrdiff_t n) {
    double s = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) s += x[i] * x[i];
    return std::sqrt(s);
}

double mean_lastaxis_norm(const double *x, const Shape &shape) {
    if (shape.empty()) return std::fabs(x[0]);
    const std::ptrdiff_t len = shape.back();
    std::ptrdiff_t rows = 1;
    for (std::size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
    if (rows == 0) return kNaN;  // the mean of no lengths
    if (len == 0) return 0.0;
    double total = 0.0;
    for (std::ptrdiff_t r = 0; r < rows; ++r) total += frobenius(x + r * len, len);
    return total / static_cast<double>(rows);
}

// Mean over positions of the last-axis lengths of the gradient along `axis`.
static double energy_along(const double *x, const Shape &shape, int axis) {
    std::ptrdiff_t outer, m, inner;
    split(shape, axis, outer, m, inner);
    const std::size_t nd = shape.size();
    const std::ptrdiff_t len = shape[nd - 1];
    double total = 0.0;
    std::ptrdiff_t count = 0;
    if (axis == static_cast<int>(nd) - 1) {
        // The gradient runs along each row: one length per row.
        for (std::ptrdiff_t o = 0; o < outer; ++o) total += std::sqrt(row_gradient_ss(x + o * m, m));
        count = outer;
    } else {
        // Each (o, i, sub-row) is one row of the gradient, a scaled difference of two rows.
        const std::ptrdiff_t sub_rows = inner / len;
        for (std::ptrdiff_t o = 0; o < outer; ++o) {
            const double *xb = x + o * m * inner;
            for (std::ptrdiff_t i = 0; i < m; ++i) {
                const Pair p = pair_at(i, m);
                const double *hi = xb + p.hi * inner, *lo = xb + p.lo * inner;
                for (std::ptrdiff_t r = 0; r < sub_rows; ++r)
                    total += std::sqrt(diff_ss(hi + r * len, lo + r * len, p.c, len));
            }
        }
        count = outer * m * sub_rows;
    }
    return count ? total / static_cast<double>(count) : kNaN;
}

double gradient_energy_lastaxis(const double *x, const Shape &shape) {
    // One vector: its gradient's whole length.
    if (shape.size() == 1) return std::sqrt(row_gradient_ss(x, shape[0]));
    return energy_along(x, shape, static_cast<int>(shape.size()) - 1);
}

double gradient_energy_allaxes(const double *x, const Shape &shape) {
    if (shape.size() == 1) return gradient_energy_lastaxis(x, shape);
    // Every axis gradient has the input's shape, so each contributes the same number of
    // lengths and the overall mean is the mean of the per-axis means.
    double total = 0.0;
    for (std::size_t a = 0; a < shape.size(); ++a) total += energy_along(x, shape, static_cast<int>(a));
    return total / static_cast<double>(shape.size());
}

std::vector<double> gradient_lengths(const double *x, const Shape &shape) {
    std::vector<double> out;
    if (shape.empty()) return out;
    if (shape.size() == 1) {
        std::ptrdiff_t m = shape[0];
        out.reserve(m);
        for (std::ptrdiff_t i = 0; i < m; ++i) out.push_back(std::fabs(grad_at(x, m, 1, i, 0)));
        return out;
    }
    for (std::size_t a = 0; a < shape.size(); ++a) {
        std::ptrdiff_t outer, m, inner;
        split(shape, static_cast<int>(a), outer, m, inner);
        double ss = 0.0;
        for (std::ptrdiff_t o = 0; o < outer; ++o) {
            const double *xb = x + o * m * inner;
            if (inner == 1) {
                ss += row_gradient_ss(xb, m);
                continue;
            }
            for (std::ptrdiff_t i = 0; i < m; ++i) {
                const Pair p = pair_at(i, m);
                ss += diff_ss(xb + p.hi * inner, xb + p.lo * inner, p.c, inner);
            }
        }
        out.push_back(std::sqrt(ss));
    }
    return out;
}

double coeff_variation(const std::vector<double> &v) {
    if (v.empty()) return kNaN;
    double mean = 0.0;
    for (double e : v) mean += e;
    mean /= static_cast<double>(v.size());
    double var = 0.0;
    for (double e : v) var += (e - mean) * (e - mean);
    var /= static_cast<double>(v.size());
    return std::sqrt(var) / mean;
}

CmeAniso cme_and_anisotropy_2d(const double *x, std::ptrdiff_t n, std::ptrdiff_t d) {
    double mean_vec_mag = 0.0, aniso = 0.0;
    if (n >= 2 && d >= 2) {
        double sum_len = 0.0, ss0 = 0.0, ss1 = 0.0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const Pair p = pair_at(i, n);
            const double s0 = diff_ss(x + p.hi * d, x + p.lo * d, p.c, d);
            const double s1 = row_gradient_ss(x + i * d, d);
            sum_len += std::sqrt(s0) + std::sqrt(s1);
            ss0 += s0;
            ss1 += s1;
        }
        mean_vec_mag = sum_len / static_cast<double>(2 * n);
        double a = std::sqrt(ss0), b = std::sqrt(ss1);
        double mean = (a + b) / 2.0;
        double sd = std::sqrt(((a - mean) * (a - mean) + (b - mean) * (b - mean)) / 2.0);
        aniso = sd / (mean + 1e-12);
    }
    double x_mag = mean_lastaxis_norm(x, Shape{n, d});
    return {std::log1p(x_mag) * std::log1p(mean_vec_mag), aniso};
}

AttnStats attention_stats(const double *w, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    double ent = 0.0, mx = 0.0, sum = 0.0;
    const std::ptrdiff_t n = rows * cols;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const double *row = w + r * cols;
        double e = 0.0, m = row[0];
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            double v = row[c];
            e += -v * std::log(v + 1e-5);
            if (v > m || std::isnan(v)) m = std::isnan(m) ? m : v;
            sum += v;
        }
        ent += e;
        mx += m;
    }
    double mean = sum / static_cast<double>(n);
    double var = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) var += (w[i] - mean) * (w[i] - mean);
    var /= static_cast<double>(n);
    return {ent / static_cast<double>(rows), mx / static_cast<double>(rows), var};
}

}  // namespace cim::kern
