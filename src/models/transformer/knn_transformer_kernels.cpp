/*
 * Computes attention over each row's neighbour slots and the gated blend of its result with the
 * local output, forward and backward, on buffers the caller allocates and sizes. The attention
 * gradient reads back the weights its forward pass wrote, so both need the same K, V, sizes and
 * scale. The mix decides row by row whether memory counts and records that as 0 or 1. The gradient
 * split must get those same flags, since they choose which branch each row's gradient takes. No
 * state survives a call.
 */
#include "models/transformer/knn_transformer_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace cim::knn {

template <typename T>
void memory_attention_forward(const double *Q, const T *K, const T *V, const double *mask, long R, long N, long E,
                              long Ev, double scale, double *weights, double *out) {
    std::vector<double> sc(static_cast<size_t>(std::max(N, 1L)));
    for (long r = 0; r < R; ++r) {
        const double *q = Q + r * E;
        const T *kr = K + r * N * E;
        const T *vr = V + r * N * Ev;
        const double *m = mask + r * N;
        double *w = weights + r * N;
        double *o = out + r * Ev;
        // Empty slots are replaced (not offset) by a large negative score and their
        // exponentials multiplied by the mask, so they weigh exactly 0 whatever they hold.
        double mx = -INFINITY;
        for (long k = 0; k < N; ++k) {
            double s;
            if (m[k] > 0) {
                s = 0.0;
                const T *kk = kr + k * E;
                for (long e = 0; e < E; ++e) s += q[e] * static_cast<double>(kk[e]);
                s *= scale;
            } else {
                s = -1e9;
            }
            sc[static_cast<size_t>(k)] = s;
            mx = std::max(mx, s);
        }
        double sum = 0.0;
        for (long k = 0; k < N; ++k) {
            // Subtracting the row's largest score keeps the exponent at or below 0, so exp cannot
            // overflow: scores 1000 and 998 become 1 and 0.135.
            double v = std::exp(sc[static_cast<size_t>(k)] - mx) * m[k];
            w[k] = v;
            sum += v;
        }
        // In a row with no filled slot the sum is 0; the small term then gives weights and output
        // of 0 instead of NaN.
        const double denom = sum + 1e-8;
        for (long e = 0; e < Ev; ++e) o[e] = 0.0;
        for (long k = 0; k < N; ++k) {
            w[k] /= denom;
            const double wk = w[k];
            const T *vk = vr + k * Ev;
            for (long e = 0; e < Ev; ++e) o[e] += wk * static_cast<double>(vk[e]);
        }
    }
}

template <typename T>
void memory_attention_backward(const double *d_out, const T *K, const T *V, const double *weights, long R, long N,
                               long E, long Ev, double scale, double *dQ) {
    std::vector<double> dw(static_cast<size_t>(std::max(N, 1L)));
    for (long r = 0; r < R; ++r) {
        const double *g = d_out + r * Ev;
        const T *kr = K + r * N * E;
        const T *vr = V + r * N * Ev;
        const double *w = weights + r * N;
        double *dq = dQ + r * E;
        double dot = 0.0;
        for (long k = 0; k < N; ++k) {
            const T *vk = vr + k * Ev;
            double s = 0.0;
            for (long e = 0; e < Ev; ++e) s += g[e] * static_cast<double>(vk[e]);
            dw[static_cast<size_t>(k)] = s;
            dot += s * w[k];
        }
        for (long e = 0; e < E; ++e) dq[e] = 0.0;
        for (long k = 0; k < N; ++k) {
            // Softmax gradient: a slot's score counts by how far its value's gradient lies from
            // the weighted mean, so dot must be complete before this loop starts. With w = 0.75,
            // 0.25 and dw = 2, -2, dot is 1 and ds is 0.75 and -0.75, before scaling. Empty slots
            // have w = 0 and add nothing.
            const double ds = w[k] * (dw[static_cast<size_t>(k)] - dot) * scale;
            const T *kk = kr + k * E;
            for (long e = 0; e < E; ++e) dq[e] += ds * static_cast<double>(kk[e]);
        }
    }
}

// The templates are defined in this source file, so other sources can link only to the element
// types instantiated here.
template void memory_attention_forward<float>(const double *, const float *, const float *, const double *, long,
                                              long, long, long, double, double *, double *);
template void memory_attention_forward<double>(const double *, const double *, const double *, const double *,
                                               long, long, long, long, double, double *, double *);
template void memory_attention_backward<float>(const double *, const float *, const float *, const double *, long,
                                               long, long, long, double, double *);
template void memory_attention_backward<double>(const double *, const double *, const double *, const double *,
                                                long, long, long, long, double, double *);

void gated_mix(const double *local, const double *mem, const float *mask, const double *gate, long B, long H,
               long S, long N, long E, double min_neighbors, float *has_memory, double *out) {
    for (long b = 0; b < B; ++b)
        for (long h = 0; h < H; ++h)
            for (long s = 0; s < S; ++s) {
                const long r = (b * H + h) * S + s;
                float filled = 0.0f;
                for (long k = 0; k < N; ++k) filled += mask[r * N + k];
                // The comparison is inclusive: with min_neighbors = 4, four filled slots are
                // enough.
                const float hm = static_cast<double>(filled) >= min_neighbors ? 1.0f : 0.0f;
                has_memory[r] = hm;
                // hm is 0 or 1, so this picks gate[h] or 1. Rows without memory still read mem and
                // multiply it by 0, so its values must be finite there too.
                const double g = static_cast<double>(hm) * gate[h] + (1.0 - static_cast<double>(hm)) * 1.0;
                const double *lo = local + r * E;
                const double *mo = mem + r * E;
                double *o = out + r * E;
                for (long e = 0; e < E; ++e) o[e] = g * lo[e] + (1.0 - g) * mo[e];
            }
}

void gate_split(const double *d_comb, const double *gate, const double *has_memory, const double *local,
                const double *mem, long B, long H, long S, long E, double *d_local, double *d_mem,
                double *d_gate_logit) {
    for (long h = 0; h < H; ++h) d_gate_logit[h] = 0.0;
    for (long b = 0; b < B; ++b)
        for (long h = 0; h < H; ++h) {
            const double g = gate[h];
            double acc = 0.0;
            for (long s = 0; s < S; ++s) {
                const long r = (b * H + h) * S + s;
                const double hm = has_memory[r];
                // The two shares sum to 1: with gate 0.3 a row with memory sends 0.3 to local and
                // 0.7 to mem, one without sends 1 and 0.
                const double used = hm * g + (1.0 - hm);
                const double to_mem = hm * (1.0 - g);
                const double *dc = d_comb + r * E;
                const double *lo = local + r * E;
                const double *mo = mem + r * E;
                for (long e = 0; e < E; ++e) {
                    if (d_local) d_local[r * E + e] = dc[e] * used;
                    if (d_mem) d_mem[r * E + e] = dc[e] * to_mem;
                    acc += dc[e] * (lo[e] - mo[e]) * hm;
                }
            }
            d_gate_logit[h] += acc;
        }
    // The slope of the sigmoid is the same for a whole head, so it is applied once, after the sums
    // over batch, positions and features are complete.
    for (long h = 0; h < H; ++h) d_gate_logit[h] = d_gate_logit[h] * gate[h] * (1.0 - gate[h]);
}

// For a large negative x the exponential becomes infinite and the quotient 0, so finite input
// gives no NaN.
void sigmoid(const double *x, long n, double *out) {
    for (long i = 0; i < n; ++i) out[i] = 1.0 / (1.0 + std::exp(-x[i]));
}

}  // namespace cim::knn
