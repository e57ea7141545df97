// Dense-layer kernels: plain C++ over raw float64 buffers (row-major, unit inner stride),
// no Python objects. The layer objects call these with the GIL released.
#pragma once
#include <cstddef>
#include <vector>

namespace cim::densek {

using Index = std::ptrdiff_t;

// A row-major matrix view: rows x cols, row r starts at p + r * ld.
struct CView {
    const double *p;
    Index rows, cols, ld;
};
struct View {
    double *p;
    Index rows, cols, ld;
};

// C = op(A) * op(B), op being the transpose when the flag says so. C is overwritten.
// Large products are cut into a size-determined number of row chunks that run on a few
// short-lived threads (joined before returning); small ones stay on the calling thread.
void gemm(bool trans_a, bool trans_b, CView a, CView b, View c);
// Switch for benchmarks: false keeps every product on the calling thread.
void enable_threads(bool on);
// Switch for benchmarks and tests: true runs the products with the portable build, whatever
// road the instruction-set cap (core/isa.hpp) allows.
void force_portable_gemm(bool on);
// One product on the calling thread alone, with the build gemm() uses.
void gemm_here(bool trans_a, bool trans_b, CView a, CView b, View c);

// Builds of one product: for the baseline target (dense_kernels.cpp) and for wider
// instruction sets (dense_gemm_avx2.cpp, _avx512.cpp).
void gemm_block_baseline(bool trans_a, bool trans_b, CView a, CView b, View c);
void gemm_block_avx2(bool trans_a, bool trans_b, CView a, CView b, View c);
void gemm_block_avx512(bool trans_a, bool trans_b, CView a, CView b, View c);
bool gemm_avx2_built();
bool gemm_avx512_built();
// Builds of the sparse-times-dense product (see SparseRows).
void gather_rows_baseline(const Index *ptr, const Index *idx, const double *val, Index o0, Index o1, CView src,
                          View out);
void gather_rows_avx2(const Index *ptr, const Index *idx, const double *val, Index o0, Index o1, CView src,
                      View out);
void gather_rows_avx512(const Index *ptr, const Index *idx, const double *val, Index o0, Index o1, CView src,
                        View out);

// A layer's input held by its non-zeros, twice: by rows (for x W, each row's columns in
// increasing order) and by columns (for x^T dz, each column's rows in increasing order).
// Hashed text rows hold a few dozen non-zeros out of a thousand columns; their products
// then cost what the non-zeros cost, and each output is summed in the order the dense
// product reads it.
struct SparseRows {
    Index rows = 0, cols = 0;
    std::vector<Index> row_ptr, row_col;
    std::vector<double> row_val;
    std::vector<Index> col_ptr, col_row;
    std::vector<double> col_val;
};
// Fills `out` and returns true when x has rows enough and few enough non-zeros for the
// sparse products to beat the dense ones; returns false (leaving `out` empty) otherwise, after reading only as
// much of x as it took to see that. The decision depends on x alone.
bool compress_sparse(CView x, SparseRows &out);
// True when every value is finite: a zero of the sparse input times an infinite or NaN
// operand is NaN in the dense product, so only finite operands take the sparse road.
bool all_finite(CView v);
// Test switch: true keeps every layer product on the dense road; and how many products
// took the sparse one since the process started.
void force_dense_products(bool on);
bool dense_products_forced();
long long sparse_product_count();

// z = x * W + b (b a row of W's column count); when a is given, a = max(z, 0) as well
// (same shape and leading dimension as z). Large batches run in row chunks.
void affine(CView x, CView w, const double *b, View z, double *a = nullptr);
// The same from the compressed rows of x.
void sparse_affine(const SparseRows &x, CView w, const double *b, View z, double *a = nullptr);
void relu(const double *z, double *a, Index n);
// dz = da * (z > 0)
void relu_backward(const double *da, const double *z, double *dz, Index n);
// out = a * b element-wise
void multiply(const double *a, const double *b, double *out, Index n);

// Gradients of one dense layer from dz (batch x out): dW = x^T dz, db = column sums of dz,
// dx = dz * W^T, then dW and db scaled by clip / (norm + 1e-5) when their joint Euclidean
// norm exceeds clip. dx may be null (not wanted). When mask is given, dx is multiplied by it.
// When relu_z is given (batch x out, leading dimension relu_ld), dz is first multiplied by
// (relu_z > 0): the relu layer's derivative, applied chunk by chunk. When xs is given (the
// compressed form of x), dW comes from it and x itself is not read.
struct DenseGrads {
    double total_norm;
    bool clipped;
};
DenseGrads dense_backward(CView x, CView w, CView dz, View dw, double *db, View dx, const double *mask,
                          double clip_value, const double *relu_z = nullptr, Index relu_ld = 0,
                          const SparseRows *xs = nullptr);

// Row-wise softmax of a rows x cols matrix: each row shifted by its maximum.
void softmax_rows(CView x, View out);

// Adam for one parameter tensor. Moments: m = beta1 m + (1 - beta1) g', v = beta2 v +
// (1 - beta2) g'^2 with g' = grad_scale * g, into new buffers; v_max (when given) keeps the
// running maximum of v in place.
struct AdamArgs {
    double beta1, beta2;
    double grad_scale;  // clipping factor applied to g first (1.0 when not clipped)
};
void adam_moments(const AdamArgs &args, const double *g, Index n, const double *m_old, const double *v_old,
                  double *m_new, double *v_new, double *v_max);
// p -= factor * p over n values (decoupled weight decay).
void decay_in_place(double *p, Index n, double factor);
// The Adam term over the leading block shared by the moments (mr x mc) and the parameter
// (pr x pc, row-major): p -= lr * (m / bc1) / (sqrt(v / bc2) + eps).
void adam_block_update(const double *m, const double *v, Index mr, Index mc, double *p, Index pr, Index pc,
                       double lr, double bc1, double bc2, double eps);

// Sum of squares of n values.
double sum_squares(const double *p, Index n);

}  // namespace cim::densek
