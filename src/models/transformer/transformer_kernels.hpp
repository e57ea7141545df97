// Dense kernels of the Transformer encoder: plain C++ over raw row-major float64 buffers.
// No Python, no GIL: callers take the buffers, release the GIL and call these.
// The table is filled once with the widest instruction set the processor offers
// (the same code is built for the baseline, for AVX2 with FMA and for AVX-512).
#pragma once

namespace cim::tk {

// A mask broadcast to (B, H, Sq, Sk), read through element strides (0 on broadcast axes).
struct MaskView {
    const double *data = nullptr;  // null: no mask
    long sb = 0, sh = 0, sq = 0, sk = 0;
};

struct Table {
    // C(m x n) = A(m x k) . B(k x n)  (+ C when accumulate)
    void (*gemm)(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate);
    // C(k x n) = A(m x k)^T . B(m x n)  (+ C when accumulate)
    void (*gemm_tn)(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate);
    // C(m x n) = A(m x k) . B(n x k)^T  (+ C when accumulate)
    void (*gemm_nt)(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate);
    // Scaled dot-product attention over B*H independent heads: Q (Sq x E), K (Sk x E),
    // V (Sk x Ev); weights = normalised exp of clipped, masked scores; out = weights . V.
    void (*attention)(const double *Q, const double *K, const double *V, long B, long H, long Sq, long Sk,
                      long E, long Ev, double scale, MaskView mask, double *weights, double *out);
    // Gradients of attention given d_out (B,H,Sq,Ev): dQ, dK, dV; scale multiplies d_scores.
    void (*attention_backward)(const double *d_out, const double *Q, const double *K, const double *V,
                               const double *weights, long B, long H, long Sq, long Sk, long E, long Ev,
                               double scale, double *dQ, double *dK, double *dV);
    // Layer norm over rows of length N: out = scale * (x - mean) / sqrt(var + eps) + shift.
    // scale / shift hold N values, or one value when their stride is 0.
    void (*layer_norm)(const double *x, long rows, long N, const double *scale, long scale_stride,
                       const double *shift, long shift_stride, double eps, double *out, double *mean,
                       double *var);
    // Input gradient of that layer norm; mean / var null: recomputed from x.
    void (*layer_norm_backward)(const double *d_out, const double *x, long rows, long N, const double *scale,
                                long scale_stride, const double *mean, const double *var, double *dx);
    // out = max(x, 0); and d *= (pre >= 0), both element-wise over n values.
    void (*relu)(const double *x, long n, double *out);
    void (*relu_backward)(const double *pre, long n, double *d);
    // Softmax along rows of length N.
    void (*softmax_rows)(const double *x, long rows, long N, double *out);
};

// The table of the road core/isa.hpp chooses; throws while the cap is not a valid one.
const Table &kernels();

// Runs fn(ctx, i) for every i in [0, n), spread over a few helper threads (started on first
// use, kept waiting between calls) and the calling thread. Callers cut their work into chunks
// fixed by the sizes alone, so every value is computed by the same code in the same order
// whatever the number of threads. Must be called without the interpreter lock held.
void parallel_for(long n, void (*fn)(void *ctx, long i), void *ctx);

}  // namespace cim::tk
