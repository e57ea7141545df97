// Numeric kernels: plain C++ over raw float64 buffers (C order), no Python objects.
// The binding files and the model classes call these with the GIL released.
#pragma once
#include <cstddef>
#include <vector>

namespace cim::kern {

using Shape = std::vector<std::ptrdiff_t>;

std::ptrdiff_t shape_size(const Shape &shape);

// NumPy `gradient` along one axis with unit spacing and edge order 1: central differences
// (x[i+1] - x[i-1]) / 2 inside, one-sided x[1] - x[0] and x[m-1] - x[m-2] at the ends.
// `axis` may be negative; the axis must hold at least 2 entries (callers check, since NumPy
// raises there). `out` has the size of `x`.
void np_gradient(const double *x, const Shape &shape, int axis, double *out);

// True when NumPy's gradient over the given axis (or over every axis when axis is
// `kAllAxes`) would raise for this shape: an axis of fewer than 2 entries, or no axis.
inline constexpr int kAllAxes = 1 << 20;
bool gradient_fails(const Shape &shape, int axis);

// Mean over all positions of the Euclidean lengths along the last axis (np.linalg.norm
// with axis -1, then np.mean). For a 0-d shape: the absolute value.
double mean_lastaxis_norm(const double *x, const Shape &shape);
// Euclidean length of all entries (np.linalg.norm without an axis).
double frobenius(const double *x, std::ptrdiff_t n);

// Gradient energy of the all-axes gradient: the mean, over every axis gradient and every
// position, of the lengths along the last axis (np.linalg.norm(np.gradient(x), axis=-1)
// then np.mean). For 1-D input: the length of the gradient vector.
double gradient_energy_allaxes(const double *x, const Shape &shape);
// Same along axis -1 only (np.gradient(x, axis=-1)).
double gradient_energy_lastaxis(const double *x, const Shape &shape);

// Frobenius norm of each axis gradient (np.linalg.norm of each element of np.gradient(x));
// for 1-D input the absolute slopes, one per entry.
std::vector<double> gradient_lengths(const double *x, const Shape &shape);

// Coefficient of variation of a list of lengths: population std over mean (NaN for 0/0).
double coeff_variation(const std::vector<double> &v);

// The pair (cme, aniso) of a 2-D layer input as the calibrated initialisation uses it:
// gradients along both axes, mean of the 2n row lengths, |a-b|/(a+b+2e-12) of the two
// Frobenius norms; zeros for the gradient terms when an axis holds fewer than 2 entries.
struct CmeAniso {
    double cme;
    double aniso;
};
CmeAniso cme_and_anisotropy_2d(const double *x, std::ptrdiff_t n, std::ptrdiff_t d);

// Statistics of a 4-D attention array (batch, heads, seq_len, keys) that the attention
// quality scores combine.
struct AttnStats {
    double mean_entropy;    // mean over rows of -sum w*ln(w + 1e-5)
    double avg_max;         // mean over rows of the row maximum
    double variance;        // population variance of all weights
};
AttnStats attention_stats(const double *w, std::ptrdiff_t rows, std::ptrdiff_t cols);

// Element-wise activations.
void relu(const double *x, double *out, std::ptrdiff_t n);
void relu_derivative(const double *x, double *out, std::ptrdiff_t n);
void sigmoid_clipped(const double *x, double *out, std::ptrdiff_t n);  // x clipped to [-500, 500]
void sigmoid_plain(const double *x, double *out, std::ptrdiff_t n);    // no clipping
void sigmoid_derivative_plain(const double *x, double *out, std::ptrdiff_t n);  // s(1-s), s = sigmoid_plain(x)
void sigmoid_deriv(const double *s, double *out, std::ptrdiff_t n);    // s(1-s) of a sigmoid output
void tanh_deriv(const double *t, double *out, std::ptrdiff_t n);       // 1 - t^2 of a tanh output

// Softmax along axis 1 of an array of 2 or more dimensions (max-shifted, dims kept).
void softmax_axis1(const double *x, const Shape &shape, double *out);
// Softmax over all entries (the 0-d and 1-D case).
void softmax_all(const double *x, std::ptrdiff_t n, double *out);

// Round half to even, as NumPy's round.
double round_half_even(double v);

// Symmetric fake quantisation with qmax = 2^(bits-1) - 1: one scale for the whole
// tensor, or one per column of a rows x cols matrix.
void fake_quant_symmetric(const double *w, double *out, std::ptrdiff_t n, double qmax);
void fake_quant_symmetric_cols(const double *w, double *out, std::ptrdiff_t rows, std::ptrdiff_t cols,
                               double qmax);
// Asymmetric fake quantisation to a range [lo, hi] containing 0, with the pass-through mask.
void fake_quant_asymmetric(const double *x, double *out, double *mask, std::ptrdiff_t n, double lo, double hi,
                           double levels);

// Dense linear algebra (Eigen).
// Sample covariance of the columns (divisor n - 1) of a n x d matrix after centring,
// then its eigen-decomposition in descending order: eigenvalues (clipped below at 0 when
// clip is true) and eigenvector columns (d x d, C order). Returns false when the
// decomposition did not converge.
bool cov_eigh_desc(const double *x, std::ptrdiff_t n, std::ptrdiff_t d, bool clip, double *evals, double *evecs);
// When the covariance's spectrum has a closed form (two rows: rank one), its eigenvalues,
// descending, and true; false when it takes a decomposition.
bool cov_eigvals_closed_form(const double *x, std::ptrdiff_t n, std::ptrdiff_t d, double *evals);
// NumPy's searchsorted (left side) of one value in a, with NumPy's ordering of NaN last.
std::ptrdiff_t searchsorted_left(const double *a, std::ptrdiff_t n, double v);
// c = a * b for row-major a (n x k) and b (k x m).
void matmul(const double *a, const double *b, double *c, std::ptrdiff_t n, std::ptrdiff_t k, std::ptrdiff_t m);

}  // namespace cim::kern
