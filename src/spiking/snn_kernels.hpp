// Native kernels of the spiking toolkit: plain loops and Eigen products over raw float64
// buffers (no Python object, no GIL). Spike trains are time-major (T, B, F) and stored
// row-major, so a whole train is also a (T*B, F) matrix; products that do not depend on
// the membrane recurrence are done as one matrix product over all time steps.
#pragma once
#include <cstddef>
#include <cstdint>

namespace cim::snn {

// ---- spike function and surrogates ---------------------------------------------------------
enum class SurrogateKind { Fast, Atan };
struct Surrogate {
    SurrogateKind kind = SurrogateKind::Fast;
    double param = 25.0;  // k for the fast sigmoid, alpha for the arctangent
    double eps = 1e-5;
};
void heaviside(const double *x, double *out, std::size_t n);
void fast_sigmoid(const double *x, double *out, std::size_t n, double k, double eps);
void atan_surrogate(const double *x, double *out, std::size_t n, double alpha, double eps);

// ---- dense products over all time steps -----------------------------------------------------
// out (rows, Fout) = X (rows, Fin) * W (Fin, Fout) [+ b]
void project(const double *X, std::int64_t rows, std::int64_t Fin, const double *W, std::int64_t Fout,
             const double *b, double *out);
// For rows of G (rows, Fout) against inputs X (rows, Fin): grad_in = G * W^T (when grad_in is
// not null), gW += X^T * G, gb += column sums of G (when gb is not null).
void dense_grads(const double *X, const double *G, std::int64_t rows, std::int64_t Fin, std::int64_t Fout,
                 const double *W, double *grad_in, double *gW, double *gb);

// ---- leaky integrate-and-fire layer -------------------------------------------------------------
// mem (T*B, Fout) holds the synaptic currents x[t] W + b and is replaced by the membrane
// potentials; spk receives the spikes.
void lif_recurrence(double *mem, std::int64_t T, std::int64_t n, double decay, double threshold, double *spk);
// Backward through time with a native surrogate: G (T*B, Fout) = dL/dI for every step.
void lif_backward_time(const double *gout, const double *mem, std::int64_t T, std::int64_t n, double decay,
                       double threshold, const Surrogate &sg, double *G);
// One backward step with the surrogate values given (sg of the step); carry is dL/dmem[t+1].
void lif_backward_step(const double *gout_t, const double *sg_t, std::int64_t n, double decay, double threshold,
                       double *carry, double *G_t);

// ---- readout layer -------------------------------------------------------------------------------
void leaky_integrate(double *cur, std::int64_t T, std::int64_t n, double decay);  // in place
void readout_backward_time(const double *gmem, std::int64_t T, std::int64_t n, double decay, double *G);

// ---- readout reductions ----------------------------------------------------------------------
void reduce_mean(const double *h, std::int64_t T, std::int64_t n, double *out);
void reduce_max(const double *h, std::int64_t T, std::int64_t n, double *out);
void expand_mean(const double *g, std::int64_t T, std::int64_t n, double *out);
void expand_last(const double *g, std::int64_t T, std::int64_t n, double *out);
// The whole gradient goes to the earliest step holding the maximum (a NaN counts as the maximum).
void expand_max(const double *g, const double *h, std::int64_t T, std::int64_t n, double *out);

// ---- dropout ---------------------------------------------------------------------------------
void dropout_mask(const double *u, std::size_t n, double p, double *mask);
// out[t, j] = x[t, j] * mask[j] for T slices of n values.
void mask_time(const double *x, const double *mask, std::int64_t T, std::int64_t n, double *out);

// ---- losses ----------------------------------------------------------------------------------
// Softmax cross-entropy over (B, C) logits; targets either class indices (idx) or rows
// (onehot). Writes grad (B, C) and returns the mean loss.
double softmax_xent(const double *logits, std::int64_t B, std::int64_t C, const std::int64_t *idx,
                    const double *onehot, double *grad);
// Mean of diff^2; grad = 2 diff / n.
double mse(const double *diff, std::size_t n, double *grad);

// ---- gradients and optimisers -------------------------------------------------------------
double sum_sq(const double *x, std::size_t n);
double sum(const double *x, std::size_t n);
void scale(double *x, std::size_t n, double f);
void axpy(double *y, const double *x, std::size_t n, double a);  // y += a x
// p -= lr (g + wd p)  (wd 0: plain step)
void sgd_plain(double *p, const double *g, std::size_t n, double lr, double wd);
// v_new = mu v - lr (g + wd p); p += v_new (v may be null for zeros)
void sgd_momentum(double *p, const double *g, const double *v, double *v_new, std::size_t n, double lr, double mu,
                  double wd);
// One Adam update with new moment arrays (m, v may be null for zeros).
void adam(double *p, const double *g, const double *m, const double *v, double *m_new, double *v_new, std::size_t n,
          double lr, double b1, double b2, double eps, double wd, std::int64_t t);

// Multiplicative threshold factor of homeostasis.
double homeostasis_factor(double rate, double target, double adjust);

}  // namespace cim::snn

namespace cim::snn {

// ---- spike encoders ------------------------------------------------------------------------------
// spikes[t, i] = draws[t, i] < clip(x[i], 0, 1) * max_rate, for T steps of n values.
void poisson_encode(const double *x, std::int64_t n, std::int64_t T, double max_rate, const double *draws,
                    double *out);
// Regular firing from the running sum of clip(x, 1e-6, 1), accumulated in time order.
void rate_encode(const double *x, std::int64_t n, std::int64_t T, double *out);
// Step of the single spike of each value: trunc(clip(tau ln(1 / clip(x, threshold, 1)), 0, T - 1)).
// A step outside [0, T) (T 0, NaN input) is returned in *bad_step and false.
bool latency_encode(const double *x, std::int64_t n, std::int64_t T, double tau, double threshold, double *out,
                    std::int64_t *bad_step);

// ---- STDP ----------------------------------------------------------------------------------
// Running traces of every step: tr[t] = decay tr[t-1] + s[t] (rows of n values).
void running_traces(const double *s, std::int64_t T, std::int64_t n, double decay, double *tr);
// Memory-gated traces of one step (B rows): out = decay * softmax-spread memory rows + spikes.
// mem (B, k, F) rows gated by the logistic of tr (B, F); filled (B, k) marks the rows in use.
void memory_gated_trace(const double *tr, const double *mem, const unsigned char *filled, const double *spikes,
                        std::int64_t B, std::int64_t k, std::int64_t F, double decay, double *out);
// dW (in, out) = a_plus * TP^T POST - a_minus * PRE^T TQ over rows stacked in time.
void stdp_update(const double *tp, const double *post, const double *pre, const double *tq, std::int64_t rows,
                 std::int64_t in, std::int64_t out, double a_plus, double a_minus, double *dW);

}  // namespace cim::snn

namespace cim::snn {
// Row-wise softmax of x / T over (B, C): each row shifted by its maximum.
void softmax_rows(const double *x, std::int64_t B, std::int64_t C, double T, double *out);
}  // namespace cim::snn
