// Kernels of the KNN-memory Transformer: attention over retrieved neighbours, the gated
// mix of local and memory outputs, and the gate's share of the backward pass.
// Plain C++ over raw row-major buffers; no Python, no GIL.
//
// A "row" is one (batch, head, position) triple, rows ordered (B, H, S) row-major, so the
// head of row r is (r / S) % H.
#pragma once

namespace cim::knn {

// Attention of every row's query over its own N neighbour slots.
//   Q (R, E), K (R, N, E), V (R, N, Ev), mask (R, N)
//   weights (R, N): softmax over filled slots (mask > 0), exactly 0 on empty slots
//   out (R, Ev) = weights . V
// T is the element type of the stored keys and values (float from the memory, or double).
template <typename T>
void memory_attention_forward(const double *Q, const T *K, const T *V, const double *mask, long R, long N, long E,
                              long Ev, double scale, double *weights, double *out);

// Gradient with respect to the queries of that attention, given the stored weights:
//   d_weights = d_out . V^T, d_scores = w * (d_weights - sum(d_weights * w)) * scale,
//   dQ (R, E) = d_scores . K.  The retrieved keys and values get no gradient.
template <typename T>
void memory_attention_backward(const double *d_out, const T *K, const T *V, const double *weights, long R, long N,
                               long E, long Ev, double scale, double *dQ);

// Gated mix. has_memory[r] = 1 where the row's filled slots (sum of its N mask values,
// summed in single precision) reach min_neighbors, else 0; the row's weight on its local
// output is gate[head] where it has memory and 1 where it has not:
//   out = g * local + (1 - g) * mem.
void gated_mix(const double *local, const double *mem, const float *mask, const double *gate, long B, long H,
               long S, long N, long E, double min_neighbors, float *has_memory, double *out);

// The gate's split of the gradient at the mixed output d_comb (B, H, S, E):
//   d_local = d_comb * g_used, d_mem = d_comb * has_memory * (1 - gate),
//   d_gate_logit[h] = sum over b, s, e of d_comb * (local - mem) * has_memory, times gate * (1 - gate).
// Any of d_local / d_mem may be null when the caller does not need it.
void gate_split(const double *d_comb, const double *gate, const double *has_memory, const double *local,
                const double *mem, long B, long H, long S, long E, double *d_local, double *d_mem,
                double *d_gate_logit);

// Logistic function, elementwise.
void sigmoid(const double *x, long n, double *out);

}  // namespace cim::knn
