// Kernel bodies, included once per instruction set by transformer_kernels.cpp,
// transformer_kernels_avx2.cpp and transformer_kernels_avx512.cpp, each inside its own
// namespace (no include guard on purpose).
// Expects: Eigen included, the namespace opened, and transformer_kernels.hpp included.

using RM = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapRM = Eigen::Map<RM>;
using CMapRM = Eigen::Map<const RM>;

// C (m x n) receives A (m x k) times B (k x n), all tightly packed by rows. noalias() writes
// straight into C without a temporary, so C must not overlap A or B.
inline void gemm(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    if (m == 0 || n == 0) return;
    // With k zero the product is a sum of no terms: C becomes zero, or stays as it is when
    // accumulating.
    if (k == 0) {
        if (!accumulate) MapRM(C, m, n).setZero();
        return;
    }
    MapRM c(C, m, n);
    CMapRM a(A, m, k), b(B, k, n);
    if (accumulate)
        c.noalias() += a * b;
    else
        c.noalias() = a * b;
}

// C (k x n) receives the transpose of A (m x k) times B (m x n). The summed dimension is m here,
// so m takes the zero-fill case that k has in gemm.
inline void gemm_tn(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    if (k == 0 || n == 0) return;
    if (m == 0) {
        if (!accumulate) MapRM(C, k, n).setZero();
        return;
    }
    MapRM c(C, k, n);
    CMapRM a(A, m, k), b(B, m, n);
    if (accumulate)
        c.noalias() += a.transpose() * b;
    else
        c.noalias() = a.transpose() * b;
}

// C (m x n) receives A (m x k) times the transpose of B (n x k); B is stored with its n rows of
// length k, not as k x n.
inline void gemm_nt(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        if (!accumulate) MapRM(C, m, n).setZero();
        return;
    }
    MapRM c(C, m, n);
    CMapRM a(A, m, k), b(B, n, k);
    if (accumulate)
        c.noalias() += a * b.transpose();
    else
        c.noalias() = a * b.transpose();
}

// Results must not depend on where NumPy placed a buffer: Eigen peels unaligned heads of
// element-wise loops into scalar code (another exp, another rounding), so row-wise exp
// runs on an aligned scratch row and every sum is a plain loop in a fixed order.
// The vector exp clamps its input near -709: below that (masked keys sit at -1e9) the
// library exp gives the true value, an exact 0 there, instead of a subnormal.
inline void exp_normalise(double *row, long n, Eigen::ArrayXd &scratch, double eps) {
    // Reads row[0] unconditionally, so n must be at least 1; both callers skip empty rows first.
    double mx = row[0];
    for (long j = 1; j < n; ++j) mx = row[j] > mx ? row[j] : mx;
    // After the shift the largest entry is 0 and its exp is 1, so large scores cannot overflow and
    // the sum does not vanish.
    for (long j = 0; j < n; ++j) scratch[j] = row[j] - mx;
    // The shifted inputs are kept in row because scratch is overwritten by its own exp, and the
    // range test below still needs them.
    for (long j = 0; j < n; ++j) row[j] = scratch[j];
    scratch.head(n) = scratch.head(n).exp();
    for (long j = 0; j < n; ++j)
        if (row[j] < -708.0) scratch[j] = row[j] < -746.0 ? 0.0 : std::exp(row[j]);
    double sum = 0.0;
    for (long j = 0; j < n; ++j) sum += scratch[j];
    // eps only pads the denominator: {3, 3} shifts to {0, 0}, exponentiates to {1, 1} and gives 1
    // / (2 + eps) for each entry.
    const double denom = sum + eps;
    for (long j = 0; j < n; ++j) row[j] = scratch[j] / denom;
}

inline void attention(const double *Q, const double *K, const double *V, long B, long H, long Sq, long Sk, long E,
                      long Ev, double scale, tk::MaskView mask, double *weights, double *out) {
    using ArrRM = Eigen::Array<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    {
        Eigen::ArrayXd scratch(Sk);
        for (long bh = 0; bh < B * H; ++bh) {
            // Batch and head are recovered from the flat index only for the mask; with H = 4, bh =
            // 6 is batch 1, head 2.
            const long b = bh / H, h = bh % H;
            CMapRM q(Q + bh * Sq * E, Sq, E), kk(K + bh * Sk * E, Sk, E), v(V + bh * Sk * Ev, Sk, Ev);
            MapRM w(weights + bh * Sq * Sk, Sq, Sk);
            MapRM o(out + bh * Sq * Ev, Sq, Ev);
            if (Sq == 0) continue;
            // Without keys there is nothing to attend to: the output is zero, and exp_normalise
            // must not see an empty row.
            if (Sk == 0) {
                o.setZero();
                continue;
            }
            if (E == 0)
                w.setZero();
            else
                w.noalias() = q * kk.transpose();
            Eigen::Map<ArrRM> wa(weights + bh * Sq * Sk, Sq, Sk);
            // The clamp has to come before the mask, or the -1e9 of a masked key would be pulled
            // back to -50 and the key would keep some weight.
            wa = (wa * scale).cwiseMax(-50.0).cwiseMin(50.0);
            if (mask.data) {
                for (long i = 0; i < Sq; ++i) {
                    const double *mrow = mask.data + b * mask.sb + h * mask.sh + i * mask.sq;
                    double *row = weights + bh * Sq * Sk + i * Sk;
                    // A mask value of 1 adds nothing and 0 adds -1e9, so next to an unmasked key
                    // the weight is exactly 0. If a whole row is masked, the shift is common to it
                    // and largely cancels in the normalisation. A zero stride reuses one mask
                    // entry along that axis.
                    for (long j = 0; j < Sk; ++j) row[j] += (1.0 - mrow[j * mask.sk]) * -1e9;
                }
            }
            for (long i = 0; i < Sq; ++i) exp_normalise(weights + bh * Sq * Sk + i * Sk, Sk, scratch, 1e-8);
            o.noalias() = w * v;
        }
    }
}

// Needs the weights that attention wrote for the same inputs. The mask is not passed, since a key
// with weight 0 gets a zero score gradient anyway. dQ, dK and dV are overwritten, not accumulated.
inline void attention_backward(const double *d_out, const double *Q, const double *K, const double *V,
                               const double *weights, long B, long H, long Sq, long Sk, long E, long Ev,
                               double scale, double *dQ, double *dK, double *dV) {
    {
        RM dw(Sq, Sk);
        for (long bh = 0; bh < B * H; ++bh) {
            CMapRM dh(d_out + bh * Sq * Ev, Sq, Ev), q(Q + bh * Sq * E, Sq, E), kk(K + bh * Sk * E, Sk, E),
                v(V + bh * Sk * Ev, Sk, Ev), w(weights + bh * Sq * Sk, Sq, Sk);
            MapRM dq(dQ + bh * Sq * E, Sq, E), dk(dK + bh * Sk * E, Sk, E), dv(dV + bh * Sk * Ev, Sk, Ev);
            dv.noalias() = w.transpose() * dh;
            dw.noalias() = dh * v.transpose();
            for (long i = 0; i < Sq; ++i) {
                // The row's dot product must be complete before dw is overwritten, because every
                // entry of the softmax gradient uses it. With w = {0.5, 0.5} and dw = {1, 0}, dot
                // is 0.5 and the row becomes {0.25, -0.25} times scale.
                double dot = 0.0;
                for (long j = 0; j < Sk; ++j) dot += dw(i, j) * w(i, j);
                for (long j = 0; j < Sk; ++j) dw(i, j) = w(i, j) * (dw(i, j) - dot) * scale;
            }
            dq.noalias() = dw * kk;
            dk.noalias() = dw.transpose() * q;
        }
    }
}

// Each row is normalised by its own mean and population variance: {1, 3} has mean 2 and variance
// 1, so it becomes about {-1, 1} before scale and shift. A stride of 0 applies one scale or shift
// value to the whole row.
inline void layer_norm(const double *x, long rows, long N, const double *scale, long scale_stride,
                       const double *shift, long shift_stride, double eps, double *out, double *mean, double *var) {
    const double n = static_cast<double>(N);
    for (long r = 0; r < rows; ++r) {
        const double *xr = x + r * N;
        double m = 0.0;
        for (long j = 0; j < N; ++j) m += xr[j];
        m /= n;
        double v = 0.0;
        for (long j = 0; j < N; ++j) v += (xr[j] - m) * (xr[j] - m);
        v /= n;
        const double inv = 1.0 / std::sqrt(v + eps);
        double *o = out + r * N;
        for (long j = 0; j < N; ++j) o[j] = (xr[j] - m) * inv * scale[j * scale_stride] + shift[j * shift_stride];
        // mean and var may be null; var is stored without eps, which layer_norm_backward relies on
        // when it adds its own constant.
        if (mean) mean[r] = m;
        if (var) var[r] = v;
    }
}

inline void layer_norm_backward(const double *d_out, const double *x, long rows, long N, const double *scale,
                                long scale_stride, const double *mean, const double *var, double *dx) {
    const double n = static_cast<double>(N);
    for (long r = 0; r < rows; ++r) {
        const double *xr = x + r * N;
        const double *dr = d_out + r * N;
        double m, v;
        // mean and var are optional independently of each other; whichever is null is recomputed
        // from x.
        if (mean) {
            m = mean[r];
        } else {
            m = 0.0;
            for (long j = 0; j < N; ++j) m += xr[j];
            m /= n;
        }
        if (var) {
            v = var[r];
        } else {
            // population variance around the data's own mean, as the forward pass takes it
            double mm = 0.0;
            // A separate mean is taken here because m may be a value supplied by the caller.
            for (long j = 0; j < N; ++j) mm += xr[j];
            mm /= n;
            v = 0.0;
            for (long j = 0; j < N; ++j) v += (xr[j] - mm) * (xr[j] - mm);
            v /= n;
        }
        const double std = std::sqrt(v + 1e-5);
        const double inv_std = 1.0 / std;
        const double inv_std3 = std::pow(std, -3.0);
        double dvar = 0.0, dmean = 0.0;
        for (long j = 0; j < N; ++j) {
            const double dxh = dr[j] * scale[j * scale_stride];
            // dvar and dmean collect the row's gradient with respect to its variance and mean; the
            // second loop spreads them back over the entries, so both sums must be finished first.
            dvar += dxh * (xr[j] - m) * -0.5 * inv_std3;
            dmean += dxh * (-1.0 / std);
        }
        double *o = dx + r * N;
        for (long j = 0; j < N; ++j) {
            const double dxh = dr[j] * scale[j * scale_stride];
            o[j] = dxh * inv_std + dvar * 2.0 * (xr[j] - m) / n + dmean / n;
        }
    }
}

inline void softmax_rows(const double *x, long rows, long N, double *out) {
    Eigen::ArrayXd scratch(N);
    for (long r = 0; r < rows; ++r) {
        // exp_normalise needs at least one entry. Its eps is 0 here, so each row sums to 1 up to
        // rounding.
        if (N == 0) continue;
        for (long j = 0; j < N; ++j) out[r * N + j] = x[r * N + j];
        exp_normalise(out + r * N, N, scratch, 0.0);
    }
}

// Branch-free (the signs of pre-activations defeat the branch predictor); max and select
// round nothing, so the vector and scalar paths agree.
inline void relu(const double *x, long n, double *out) {
    Eigen::Map<Eigen::ArrayXd>(out, n) = Eigen::Map<const Eigen::ArrayXd>(x, n).max(0.0);
}

inline void relu_backward(const double *pre, long n, double *d) {
    // a bit mask, so that no compiler turns the test back into a jump
    for (long i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, d + i, sizeof bits);
        // Negating 1 as an unsigned value gives all ones, which keeps d[i]; negating 0 gives zero
        // bits, which is 0.0. The gradient passes at exactly 0, and a NaN pre-activation blocks
        // it.
        bits &= -static_cast<std::uint64_t>(pre[i] >= 0.0);
        std::memcpy(d + i, &bits, sizeof bits);
    }
}

inline tk::Table make_table() {
    // The entries are positional and must follow the field order of tk::Table. The three gemm
    // kernels share one signature, as do relu and relu_backward, so swapping them would still
    // compile.
    return tk::Table{&gemm,       &gemm_tn,      &gemm_nt, &attention, &attention_backward, &layer_norm,
                     &layer_norm_backward, &relu, &relu_backward, &softmax_rows};
}
