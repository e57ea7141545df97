/*
 * Numeric kernels over plain C-order buffers, free of Python objects: gradient sizes, the
 * anisotropy ratio (spread of the gradient lengths over their mean), wrapped padding, non-finite
 * entries and pooling over positions. The ratio comes either from a whole array in one call or
 * from AnisotropyRuns, which takes the rows in runs through add and gives the result through
 * value. Both walk the entries with the same template, which holds no gradient array. Functions
 * returning bool answer false for a shape too short to differentiate and then leave their outputs
 * unset. Output buffers belong to the caller and must already have their full size.
 */
#include "pipeline/features/feature_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cim::features {
namespace {

// A difference needs a neighbour, so each axis must hold two entries or more: {3, 2} passes, {3,
// 1} does not, and neither does a shape without axes.
bool differentiable(const Shape &shape) {
    if (shape.empty()) return false;
    for (auto s : shape)
        if (s < 2) return false;
    return true;
}

// Population mean and std in two passes, as NumPy computes them.
void mean_std(const std::vector<double> &v, double &mean, double &sd) {
    const double n = double(v.size());
    double s = 0.0;
    for (double x : v) s += x;
    mean = s / n;
    double q = 0.0;
    for (double x : v) q += (x - mean) * (x - mean);
    sd = std::sqrt(q / n);
}

}  // namespace

bool cme_sizes(const double *x, const Shape &shape, CmeSizes &out) {
    const std::ptrdiff_t n = kern::shape_size(shape);
    std::vector<double> g(std::size_t(std::max<std::ptrdiff_t>(n, 0)));
    // A second axis of length 1 would fail differentiable(), so this case is taken first and
    // differentiates along axis 0 alone, which still needs two rows. Both sizes are then means of
    // last-axis norms, not the whole-array norms used below.
    if (shape.size() >= 2 && shape[1] == 1) {
        if (shape[0] < 2) return false;
        kern::np_gradient(x, shape, 0, g.data());
        out.grad_energy = kern::mean_lastaxis_norm(g.data(), shape);
        out.x_mag = kern::mean_lastaxis_norm(x, shape);
        return true;
    }
    if (!differentiable(shape)) return false;
    double sq = 0.0;
    // The buffer g is overwritten for each axis while sq keeps growing, so the root is the norm of
    // all axis gradients together. For {{0, 1}, {2, 3}} the differences are 2 down and 1 across at
    // all four entries: sq = 16 + 4 = 20.
    for (int axis = 0; axis < int(shape.size()); ++axis) {
        kern::np_gradient(x, shape, axis, g.data());
        for (double v : g) sq += v * v;
    }
    out.grad_energy = std::sqrt(sq);
    out.x_mag = kern::frobenius(x, n);
    return true;
}

namespace {

// Visits every entry in C order with its index along each axis, and hands f the length of its
// vector of axis gradients (NumPy's gradient: one-sided at an axis's ends, central inside),
// each read where it stands: no gradient array is held.
template <class T, class F>
void for_each_gradient_length(const T *x, const Shape &shape, F &&f) {
    const std::size_t axes = shape.size();
    std::vector<std::ptrdiff_t> strides(axes), at(axes, 0);
    std::ptrdiff_t stride = 1;
    // Strides are built from the last axis back: {2, 3, 4} gives 12, 4, 1, and stride ends as the
    // entry count, 24.
    for (std::size_t a = axes; a-- > 0;) {
        strides[a] = stride;
        stride *= shape[a];
    }
    const std::ptrdiff_t n = stride;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double sq = 0.0;
        for (std::size_t a = 0; a < axes; ++a) {
            const std::ptrdiff_t s = strides[a], p = at[a];
            double g;
            // Reading x[i + s] at an axis's start is in bounds only because callers have ruled out
            // axes shorter than 2. The values 1, 4, 9 give 3, 4, 5. Widening before the
            // subtraction keeps float input from being rounded in single precision.
            if (p == 0)
                g = double(x[i + s]) - double(x[i]);
            else if (p == shape[a] - 1)
                g = double(x[i]) - double(x[i - s]);
            else
                g = (double(x[i + s]) - double(x[i - s])) / 2.0;
            sq += g * g;
        }
        f(std::sqrt(sq));
        // Steps the index like an odometer, last axis fastest: in shape {2, 3}, (0, 2) rolls over
        // to (1, 0).
        for (std::size_t a = axes; a-- > 0;) {
            if (++at[a] < shape[a]) break;
            at[a] = 0;
        }
    }
}

template <class T>
bool anisotropy_of(const T *x, const Shape &shape, double &out) {
    if (!differentiable(shape)) return false;
    if (shape.size() == 1) {
        // One axis: the stacked gradient is the vector itself, one length in all, whose
        // spread is none (and no finite length gives 0 too).
        out = 0.0;
        return true;
    }
    // Two passes over the lengths, made again in the second: the mean of the finite ones,
    // then their spread about it, each summed in entry order.
    double s = 0.0;
    std::ptrdiff_t count = 0;
    for_each_gradient_length(x, shape, [&](double v) {
        if (!std::isfinite(v)) return;
        s += v;
        ++count;
    });
    if (count == 0) {
        out = 0.0;
        return true;
    }
    const double mean = s / double(count);
    double q = 0.0;
    for_each_gradient_length(x, shape, [&](double v) {
        if (std::isfinite(v)) q += (v - mean) * (v - mean);
    });
    // The small constant keeps a constant array, whose mean length is 0, from dividing 0 by 0; it
    // yields 0 instead. Lengths 1 and 3 have mean 2 and spread 1, hence about 0.5.
    out = std::sqrt(q / double(count)) / (mean + 0.00001);
    return true;
}

}  // namespace

bool anisotropy_main(const double *x, const Shape &shape, double &out) { return anisotropy_of(x, shape, out); }
bool anisotropy_main(const float *x, const Shape &shape, double &out) { return anisotropy_of(x, shape, out); }

// The neighbours before and after only lend values to the differences at the run's edges, so that
// those rows get central differences as they would inside the whole array. A null neighbour marks
// the array's first or last row, where the difference is one-sided. Passing null in the middle
// would change the result.
void AnisotropyRuns::add(const double *before, const double *run, std::ptrdiff_t rows, const double *after,
                         const Shape &row_shape) {
    if (rows <= 0) return;
    rows_ += rows;
    // The flag is never cleared here: one short row axis makes value() refuse from then on.
    for (auto s : row_shape) short_axis_ = short_axis_ || s < 2;
    if (short_axis_) return;
    const std::ptrdiff_t row_size = kern::shape_size(row_shape);
    const std::ptrdiff_t lead = before ? 1 : 0, block_rows = rows + lead + (after ? 1 : 0);
    if (block_rows < 2) return;  // a lone row: value() refuses the whole array then
    Shape shape{block_rows};
    shape.insert(shape.end(), row_shape.begin(), row_shape.end());
    std::vector<double> block(static_cast<std::size_t>(block_rows * row_size));
    if (before) std::copy(before, before + row_size, block.begin());
    std::copy(run, run + rows * row_size, block.begin() + lead * row_size);
    if (after) std::copy(after, after + row_size, block.end() - row_size);
    // The run's own lengths (the neighbours' are not), in two passes; then merged with the
    // earlier runs' (Chan et al.).
    const std::ptrdiff_t first = lead * row_size, last = (lead + rows) * row_size;
    double s = 0.0;
    std::ptrdiff_t count = 0, at = 0;
    for_each_gradient_length(block.data(), shape, [&](double v) {
        const bool own = at >= first && at < last;
        ++at;
        if (!own || !std::isfinite(v)) return;
        s += v;
        ++count;
    });
    if (count == 0) return;
    const double mean = s / double(count);
    double q = 0.0;
    // The position counter must start again, or the second pass would pick no entry as the run's
    // own.
    at = 0;
    for_each_gradient_length(block.data(), shape, [&](double v) {
        const bool own = at >= first && at < last;
        ++at;
        if (own && std::isfinite(v)) q += (v - mean) * (v - mean);
    });
    // delta has to be taken before mean_ moves, and na before kept_ grows. Lengths {1, 3} (mean 2,
    // squares 2) merged with {5}: delta 3, mean 2 + 3 * 1 / 3 = 3, squares 2 + 9 * 2 * 1 / 3 = 8,
    // as for {1, 3, 5} at once.
    const double nb = double(count), na = double(kept_), total = na + nb;
    const double delta = mean - mean_;
    mean_ += delta * nb / total;
    m2_ += q + delta * delta * na * nb / total;
    kept_ += count;
}

bool AnisotropyRuns::value(double &out) const {
    // The rows are counted over all runs, so two runs of one row each are enough.
    if (short_axis_ || rows_ < 2) return false;
    out = kept_ == 0 ? 0.0 : std::sqrt(m2_ / double(kept_)) / (mean_ + 0.00001);
    return true;
}

bool anisotropy_run(const std::vector<double> &run, double &out) {
    const std::ptrdiff_t m = std::ptrdiff_t(run.size());
    if (m < 2) return false;
    std::vector<double> d(static_cast<std::size_t>(m));
    kern::np_gradient(run.data(), Shape{m}, 0, d.data());
    for (double &v : d) v = std::fabs(v);
    double mean, sd;
    mean_std(d, mean, sd);
    // Here the constant is added to the finished quotient, not to the mean as in anisotropy_of.
    // The run 0, 1, 3 has differences 1, 1.5, 2, so 0.408 / 1.5 + 0.00001, about 0.272.
    out = sd / mean + 0.00001;
    return true;
}

// Repeats a row's columns until width is filled, or cuts the row if width is smaller: 3 columns at
// width 5 read 0, 1, 2, 0, 1. Rows without columns become zeros, and the test on cols also keeps
// the remainder from dividing by 0.
void wrap_pad(const double *x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t width, double *out) {
    for (std::ptrdiff_t r = 0; r < rows; ++r)
        for (std::ptrdiff_t j = 0; j < width; ++j) out[r * width + j] = cols > 0 ? x[r * cols + j % cols] : 0.0;
}

std::ptrdiff_t zero_non_finite(double *x, std::ptrdiff_t n) {
    std::ptrdiff_t bad = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) {
            x[i] = 0.0;
            ++bad;
        }
    return bad;
}

std::ptrdiff_t count_non_finite(const double *x, std::ptrdiff_t n) {
    std::ptrdiff_t bad = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) bad += !std::isfinite(x[i]);
    return bad;
}

std::vector<char> flat_vectors(const double *x, std::ptrdiff_t vectors, std::ptrdiff_t width, bool &nonfinite_std) {
    std::vector<char> flat(std::size_t(vectors), 0);
    nonfinite_std = false;
    for (std::ptrdiff_t v = 0; v < vectors; ++v) {
        const double *p = x + v * width;
        double s = 0.0;
        for (std::ptrdiff_t k = 0; k < width; ++k) s += p[k];
        const double mean = s / double(width);
        double q = 0.0;
        for (std::ptrdiff_t k = 0; k < width; ++k) q += (p[k] - mean) * (p[k] - mean);
        const double sd = std::sqrt(q / double(width));
        // One flag serves all vectors, without telling which one set it. Finite entries can set it
        // too, when their sum or squares overflow. A NaN spread compares false below, so such a
        // vector is not marked flat.
        if (!std::isfinite(sd)) nonfinite_std = true;
        flat[std::size_t(v)] = sd < 1e-12;
    }
    return flat;
}

// Reads n blocks of t positions by d features and writes 3 * d values per block, grouped by
// statistic: for d = 2, two means, two maxima, two deviations.
void pool_positions(const double *x, std::ptrdiff_t n, std::ptrdiff_t t, std::ptrdiff_t d, double *out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double *mean = out + i * 3 * d, *mx = mean + d, *sd = mx + d;
        for (std::ptrdiff_t k = 0; k < d; ++k) {
            double s = 0.0, m = -std::numeric_limits<double>::infinity();
            bool nan = false;
            for (std::ptrdiff_t p = 0; p < t; ++p) {
                const double v = x[(i * t + p) * d + k];
                s += v;
                if (std::isnan(v)) nan = true;
                // std::max keeps m when v is NaN, since the comparison is false, so the NaN would
                // vanish from the maximum; the flag set above brings it back when mx is written.
                m = std::max(m, v);
            }
            const double mu = s / double(t);
            double q = 0.0;
            for (std::ptrdiff_t p = 0; p < t; ++p) {
                const double v = x[(i * t + p) * d + k] - mu;
                q += v * v;
            }
            mean[k] = mu;
            mx[k] = nan ? std::numeric_limits<double>::quiet_NaN() : m;
            sd[k] = std::sqrt(q / double(t));
        }
    }
}

}  // namespace cim::features
