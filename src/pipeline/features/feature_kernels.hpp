// Kernels of the pipeline's feature layer: plain C++ over float64 buffers (C order), no
// Python objects, run with the GIL released.
#pragma once
#include <cstddef>
#include <vector>

#include "numeric/numeric.hpp"

namespace cim::features {

using kern::Shape;

// The CME score's two sizes. Single column (2+ axes, second axis 1): mean lengths along the
// last axis of the row gradient and of x. Otherwise: the length of all gradient components
// together and of all entries. False when an axis to differentiate has fewer than 2 entries.
struct CmeSizes {
    double grad_energy = 0.0;
    double x_mag = 0.0;
};
bool cme_sizes(const double *x, const Shape &shape, CmeSizes &out);

// Anisotropy main computation: per-entry length of the vector of axis gradients, then
// population std / (mean + 1e-5) of the finite lengths (0 when none is finite). False when
// the gradient cannot be taken (an axis under 2 entries, or no axis). The lengths are made
// entry by entry (twice) rather than held, so a long call's rows cost no copy; float rows are
// read as their float64 values.
bool anisotropy_main(const double *x, const Shape &shape, double &out);
bool anisotropy_main(const float *x, const Shape &shape, double &out);
// anisotropy_main of an array given run after run along its first axis: each run comes with
// the rows beside it (the previous run's last, the next run's first; null at the array's ends),
// so every gradient is the whole array's, and the runs' length statistics are merged.
class AnisotropyRuns {
public:
    // `run` holds `rows` rows of `row_size` values each, of shape `row_shape` (the array's
    // shape without its first axis).
    void add(const double *before, const double *run, std::ptrdiff_t rows, const double *after, const Shape &row_shape);
    // False when the whole array's gradient cannot be taken (as anisotropy_main).
    bool value(double &out) const;

private:
    double mean_ = 0.0, m2_ = 0.0;  // of the finite lengths so far
    std::ptrdiff_t kept_ = 0, rows_ = 0;
    bool short_axis_ = false;
};

// Fallback: absolute differences of a 1-D run, std / mean + 1e-5 (NaN for a zero mean).
// False when the run has fewer than 2 values.
bool anisotropy_run(const std::vector<double> &run, double &out);

// Cyclic right padding of each row of a rows x cols matrix to `width` columns (NumPy's pad
// mode "wrap"); zeros when cols is 0.
void wrap_pad(const double *x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t width, double *out);
// Replace NaN and infinities by 0; returns how many were replaced.
std::ptrdiff_t zero_non_finite(double *x, std::ptrdiff_t n);
// Count of non-finite values.
std::ptrdiff_t count_non_finite(const double *x, std::ptrdiff_t n);
// Per vector (groups of `width` values): true where the population std is below 1e-12.
// Also reports whether any std is non-finite.
std::vector<char> flat_vectors(const double *x, std::ptrdiff_t vectors, std::ptrdiff_t width, bool &nonfinite_std);

// Mean, maximum and population std over axis 1 of a (n, t, d) array, side by side: (n, 3d).
void pool_positions(const double *x, std::ptrdiff_t n, std::ptrdiff_t t, std::ptrdiff_t d, double *out);

}  // namespace cim::features
