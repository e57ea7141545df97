// Kernel bodies, included once per instruction set by transformer_kernels.cpp,
// transformer_kernels_avx2.cpp and transformer_kernels_avx512.cpp, each inside its own
// namespace (no include guard on purpose).
// Expects: Eigen included, the namespace opened, and transformer_kernels.hpp included.

using RM = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapRM = Eigen::Map<RM>;
using CMapRM = Eigen::Map<const RM>;

// f(i) for i in [0, n) on the helper threads; n is fixed by the sizes alone.
template <class F>
inline void for_chunks(long n, F &&f) {
    using Fn = std::remove_reference_t<F>;
    if (n <= 1) {
        for (long i = 0; i < n; ++i) f(i);
        return;
    }
    tk::parallel_for(n, [](void *ctx, long i) { (*static_cast<Fn *>(ctx))(i); }, static_cast<void *>(&f));
}

// Chunks for w units of work over `count` independent items: none below a size where the
// threads would cost more than they save.
inline long chunk_count(double work, long count, double per_chunk = 6.0e4, long most = 16) {
    if (count <= 1) return 1;
    long c = static_cast<long>(work / per_chunk);
    return std::clamp<long>(c, 1, std::min(count, most));
}

inline void gemm_serial(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    if (m == 0 || n == 0) return;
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

// Rows of C come from rows of A alone: row chunks (multiples of 8 rows, fixed by the sizes).
inline void gemm(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    const long chunks = chunk_count(double(m) * double(k) * double(n), (m + 7) / 8);
    if (chunks == 1) return gemm_serial(A, B, C, m, k, n, accumulate);
    const long step = ((m + chunks - 1) / chunks + 7) / 8 * 8;
    for_chunks((m + step - 1) / step, [&](long i) {
        const long r0 = i * step, r1 = std::min(m, r0 + step);
        gemm_serial(A + r0 * k, B, C + r0 * n, r1 - r0, k, n, accumulate);
    });
}

// Output rows of C = A^T B come from columns of A: chunks of those columns, each product over
// all m rows as a whole (the sums keep their order; no partial sums are added afterwards).
inline void gemm_tn(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    if (k == 0 || n == 0) return;
    if (m == 0) {
        if (!accumulate) MapRM(C, k, n).setZero();
        return;
    }
    using SMap = Eigen::Map<const RM, 0, Eigen::OuterStride<>>;
    const long chunks = chunk_count(double(m) * double(k) * double(n), (k + 7) / 8);
    const long step = ((k + chunks - 1) / chunks + 7) / 8 * 8;
    for_chunks((k + step - 1) / step, [&](long i) {
        const long c0 = i * step, c1 = std::min(k, c0 + step);
        MapRM c(C + c0 * n, c1 - c0, n);
        SMap a(A + c0, m, c1 - c0, Eigen::OuterStride<>(k));
        CMapRM b(B, m, n);
        if (accumulate)
            c.noalias() += a.transpose() * b;
        else
            c.noalias() = a.transpose() * b;
    });
}

inline void gemm_nt_serial(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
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

inline void gemm_nt(const double *A, const double *B, double *C, long m, long k, long n, bool accumulate) {
    const long chunks = chunk_count(double(m) * double(k) * double(n), (m + 7) / 8);
    if (chunks == 1) return gemm_nt_serial(A, B, C, m, k, n, accumulate);
    const long step = ((m + chunks - 1) / chunks + 7) / 8 * 8;
    for_chunks((m + step - 1) / step, [&](long i) {
        const long r0 = i * step, r1 = std::min(m, r0 + step);
        gemm_nt_serial(A + r0 * k, B, C + r0 * n, r1 - r0, k, n, accumulate);
    });
}

// Results must not depend on where NumPy placed a buffer: Eigen peels unaligned heads of
// element-wise loops into scalar code (another exp, another rounding), so row-wise exp
// runs on an aligned scratch row and every sum is a plain loop in a fixed order.
// The vector exp clamps its input near -709: below that (masked keys sit at -1e9) the
// library exp gives the true value, an exact 0 there, instead of a subnormal.
inline void exp_normalise(double *row, long n, Eigen::ArrayXd &scratch, double eps) {
    double *sc = scratch.data();
    // the largest value through four running maxima: one chain would wait on every compare;
    // a NaN in front still wins and later ones are still passed over, as in one chain
    double p0 = row[0], p1 = p0, p2 = p0, p3 = p0;
    long j = 1;
    for (; j + 4 <= n; j += 4) {
        p0 = row[j] > p0 ? row[j] : p0;
        p1 = row[j + 1] > p1 ? row[j + 1] : p1;
        p2 = row[j + 2] > p2 ? row[j + 2] : p2;
        p3 = row[j + 3] > p3 ? row[j + 3] : p3;
    }
    for (; j < n; ++j) p0 = row[j] > p0 ? row[j] : p0;
    double mx = p0;
    mx = p1 > mx ? p1 : mx;
    mx = p2 > mx ? p2 : mx;
    mx = p3 > mx ? p3 : mx;
    // whole-vector stores and loads (a difference rounds the same either way): scalar stores
    // read back by the vector exp would stall on every row
    scratch.head(n) = Eigen::Map<const Eigen::ArrayXd>(row, n) - mx;
    Eigen::Map<Eigen::ArrayXd>(row, n) = scratch.head(n);
    scratch.head(n) = scratch.head(n).exp();
    double sum = 0.0;
    for (long j = 0; j < n; ++j) {
        double e = sc[j];
        if (row[j] < -708.0) e = row[j] < -746.0 ? 0.0 : std::exp(row[j]);
        sc[j] = e;
        sum += e;
    }
    const double denom = sum + eps;
    // a quotient rounds the same in vector and scalar code
    Eigen::Map<Eigen::ArrayXd>(row, n) = scratch.head(n) / denom;
}

inline void attention(const double *Q, const double *K, const double *V, long B, long H, long Sq, long Sk, long E,
                      long Ev, double scale, tk::MaskView mask, double *weights, double *out) {
    const long BH = B * H;
    // every head is computed alone, by the same code whichever chunk holds it
    const long chunks = chunk_count(double(BH) * double(Sq) * double(Sk) * double(E + Ev + 8), BH);
    const long step = chunks > 0 ? (BH + chunks - 1) / chunks : 1;
    for_chunks(chunks, [&](long c) {
        Eigen::ArrayXd scratch(Sk), madd(Sk);
        const double *last_mrow = nullptr;
        const long end = std::min(BH, (c + 1) * step);
        for (long bh = c * step; bh < end; ++bh) {
            const long b = bh / H, h = bh % H;
            CMapRM q(Q + bh * Sq * E, Sq, E), kk(K + bh * Sk * E, Sk, E), v(V + bh * Sk * Ev, Sk, Ev);
            MapRM w(weights + bh * Sq * Sk, Sq, Sk);
            MapRM o(out + bh * Sq * Ev, Sq, Ev);
            if (Sq == 0) continue;
            if (Sk == 0) {
                o.setZero();
                continue;
            }
            if (E == 0)
                w.setZero();
            else
                w.noalias() = q * kk.transpose();
            // scale, clip and mask one row at a time, the mask's row turned into its additive
            // term once for every row that shares it (each step rounds alone, as before)
            for (long i = 0; i < Sq; ++i) {
                double *row = weights + bh * Sq * Sk + i * Sk;
                Eigen::Map<Eigen::ArrayXd> r(row, Sk);
                if (mask.data) {
                    const double *mrow = mask.data + b * mask.sb + h * mask.sh + i * mask.sq;
                    if (mrow != last_mrow) {
                        for (long j = 0; j < Sk; ++j) madd[j] = (1.0 - mrow[j * mask.sk]) * -1e9;
                        last_mrow = mrow;
                    }
                    r = (r * scale).cwiseMax(-50.0).cwiseMin(50.0) + madd.head(Sk);
                } else {
                    r = (r * scale).cwiseMax(-50.0).cwiseMin(50.0);
                }
                exp_normalise(row, Sk, scratch, 1e-8);
            }
            o.noalias() = w * v;
        }
    });
}

inline void attention_backward(const double *d_out, const double *Q, const double *K, const double *V,
                               const double *weights, long B, long H, long Sq, long Sk, long E, long Ev,
                               double scale, double *dQ, double *dK, double *dV) {
    const long BH = B * H;
    const long chunks = chunk_count(double(BH) * double(Sq) * double(Sk) * double(2 * E + 2 * Ev + 4), BH);
    const long step = chunks > 0 ? (BH + chunks - 1) / chunks : 1;
    for_chunks(chunks, [&](long c) {
        RM dw(Sq, Sk);
        const long end = std::min(BH, (c + 1) * step);
        for (long bh = c * step; bh < end; ++bh) {
            CMapRM dh(d_out + bh * Sq * Ev, Sq, Ev), q(Q + bh * Sq * E, Sq, E), kk(K + bh * Sk * E, Sk, E),
                v(V + bh * Sk * Ev, Sk, Ev), w(weights + bh * Sq * Sk, Sq, Sk);
            MapRM dq(dQ + bh * Sq * E, Sq, E), dk(dK + bh * Sk * E, Sk, E), dv(dV + bh * Sk * Ev, Sk, Ev);
            dv.noalias() = w.transpose() * dh;
            dw.noalias() = dh * v.transpose();
            for (long i = 0; i < Sq; ++i) {
                double dot = 0.0;
                for (long j = 0; j < Sk; ++j) dot += dw(i, j) * w(i, j);
                for (long j = 0; j < Sk; ++j) dw(i, j) = w(i, j) * (dw(i, j) - dot) * scale;
            }
            dq.noalias() = dw * kk;
            dk.noalias() = dw.transpose() * q;
        }
    });
}

// Rows are taken four at a time: each row's sums still run over its own values in order, but
// four independent running sums keep the processor busy where one would wait on each add.
inline void layer_norm_rows(const double *x, long rows, long N, const double *scale, long scale_stride,
                       const double *shift, long shift_stride, double eps, double *out, double *mean, double *var) {
    const double n = static_cast<double>(N);
    constexpr long R = 4;
    long r = 0;
    for (; r + R <= rows; r += R) {
        const double *xr = x + r * N;
        double m[R] = {0.0, 0.0, 0.0, 0.0};
        for (long j = 0; j < N; ++j)
            for (long t = 0; t < R; ++t) m[t] += xr[t * N + j];
        for (long t = 0; t < R; ++t) m[t] /= n;
        double v[R] = {0.0, 0.0, 0.0, 0.0};
        for (long j = 0; j < N; ++j)
            for (long t = 0; t < R; ++t) v[t] += (xr[t * N + j] - m[t]) * (xr[t * N + j] - m[t]);
        for (long t = 0; t < R; ++t) {
            v[t] /= n;
            const double inv = 1.0 / std::sqrt(v[t] + eps);
            const double *xt = xr + t * N;
            double *o = out + (r + t) * N;
            for (long j = 0; j < N; ++j) o[j] = (xt[j] - m[t]) * inv * scale[j * scale_stride] + shift[j * shift_stride];
            if (mean) mean[r + t] = m[t];
            if (var) var[r + t] = v[t];
        }
    }
    for (; r < rows; ++r) {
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
        if (mean) mean[r] = m;
        if (var) var[r] = v;
    }
}

inline void layer_norm_backward_rows(const double *d_out, const double *x, long rows, long N, const double *scale,
                                long scale_stride, const double *mean, const double *var, double *dx) {
    const double n = static_cast<double>(N);
    for (long r = 0; r < rows; ++r) {
        const double *xr = x + r * N;
        const double *dr = d_out + r * N;
        double m, v;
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
            for (long j = 0; j < N; ++j) mm += xr[j];
            mm /= n;
            v = 0.0;
            for (long j = 0; j < N; ++j) v += (xr[j] - mm) * (xr[j] - mm);
            v /= n;
        }
        const double std = std::sqrt(v + 1e-5);
        const double inv_std = 1.0 / std;
        const double inv_std3 = std::pow(std, -3.0);
        // two independent running sums, each in its own order, in one sweep
        double dvar = 0.0, dmean = 0.0;
        const double neg_inv = -1.0 / std;
        for (long j = 0; j < N; ++j) {
            const double dxh = dr[j] * scale[j * scale_stride];
            dvar += dxh * (xr[j] - m) * -0.5 * inv_std3;
            dmean += dxh * neg_inv;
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
        if (N == 0) continue;
        for (long j = 0; j < N; ++j) out[r * N + j] = x[r * N + j];
        exp_normalise(out + r * N, N, scratch, 0.0);
    }
}

// Branch-free (the signs of pre-activations defeat the branch predictor); max and select
// round nothing, so the vector and scalar paths agree.
inline void relu_serial(const double *x, long n, double *out) {
    Eigen::Map<Eigen::ArrayXd>(out, n) = Eigen::Map<const Eigen::ArrayXd>(x, n).max(0.0);
}

inline void relu_backward_serial(const double *pre, long n, double *d) {
    // a bit mask, so that no compiler turns the test back into a jump
    for (long i = 0; i < n; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, d + i, sizeof bits);
        bits &= -static_cast<std::uint64_t>(pre[i] >= 0.0);
        std::memcpy(d + i, &bits, sizeof bits);
    }
}

// Element-wise and row-wise steps in chunks of fixed ranges (each value computed alone).
template <class F>
inline void over_ranges(long count, double work, long align, F &&f) {
    const long chunks = chunk_count(work, (count + align - 1) / align, 2.0e4, 8);
    const long step = ((count + chunks - 1) / chunks + align - 1) / align * align;
    if (step <= 0 || step >= count) return f(0L, count);
    for_chunks((count + step - 1) / step, [&](long i) { f(i * step, std::min(count, (i + 1) * step)); });
}

inline void relu(const double *x, long n, double *out) {
    over_ranges(n, double(n), 64, [&](long a, long b) { relu_serial(x + a, b - a, out + a); });
}

inline void relu_backward(const double *pre, long n, double *d) {
    over_ranges(n, double(n), 64, [&](long a, long b) { relu_backward_serial(pre + a, b - a, d + a); });
}

inline void layer_norm(const double *x, long rows, long N, const double *scale, long scale_stride,
                       const double *shift, long shift_stride, double eps, double *out, double *mean, double *var) {
    over_ranges(rows, 4.0 * double(rows) * double(N), 4, [&](long a, long b) {
        layer_norm_rows(x + a * N, b - a, N, scale, scale_stride, shift, shift_stride, eps, out + a * N,
                        mean ? mean + a : nullptr, var ? var + a : nullptr);
    });
}

inline void layer_norm_backward(const double *d_out, const double *x, long rows, long N, const double *scale,
                                long scale_stride, const double *mean, const double *var, double *dx) {
    over_ranges(rows, 6.0 * double(rows) * double(N), 4, [&](long a, long b) {
        layer_norm_backward_rows(d_out + a * N, x + a * N, b - a, N, scale, scale_stride, mean ? mean + a : nullptr,
                                 var ? var + a : nullptr, dx + a * N);
    });
}

inline tk::Table make_table() {
    return tk::Table{&gemm,       &gemm_tn,      &gemm_nt, &attention, &attention_backward, &layer_norm,
                     &layer_norm_backward, &relu, &relu_backward, &softmax_rows};
}
