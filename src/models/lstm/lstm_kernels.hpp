// LSTM arithmetic over raw row-major float64 buffers: the cell's forward pass with its
// per-step records, back-propagation through time, the output layer, one fused training
// step and the batched Monte-Carlo-dropout passes. No Python object is touched here; the
// callers hold the GIL released and the model lock taken.
#pragma once

namespace cim::lstm {

// Per-step records of one forward pass, in the layout the backward pass reads.
// Gate blocks of a 4H vector are forget, input, candidate, output.
struct StepRecords {
    double *xh = nullptr;     // T x (I+H): fitted step input followed by the previous hidden state
    double *cprev = nullptr;  // T x H: cell state before the step
    double *gates = nullptr;  // T x 4H: activated gates f, i, g, o
    double *tanhc = nullptr;  // T x H: tanh of the (clipped) new cell state
};

// Cell state bound of every step; the same in the deterministic and the stochastic pass.
inline constexpr double kCellClip = 10.0;

// Forward pass over T steps. x holds T rows of width xw; each row is fitted to I (padded
// with zeros or cut). W is (4H, I+H), b is (4H). h0/c0 may be null (zero start).
// hs and cs receive (T, H); rec may be null when no records are wanted.
void cell_forward(const double *x, long T, long xw, const double *W, const double *b, long I, long H,
                  const double *h0, const double *c0, double *hs, double *cs, const StepRecords *rec);

// Back-propagation through time over steps T-1 .. 0, the clip treated as the identity.
// dhs: at least T rows of width H. dh/dc: incoming gradients of the last state, updated in
// place to the gradients of the initial state. dW (4H, I+H) and db (4H) are overwritten;
// dx (T, I) receives the input gradients (may be null).
void cell_backward(const double *dhs, long T, const double *xh, const double *cprev, const double *gates,
                   const double *tanhc, const double *W, long I, long H, double *dh, double *dc, double *dW,
                   double *db, double *dx);

// preds (T, O) = hs (T, H) * Wy^T (O, H) + by (O).
void output_layer(const double *hs, long T, long H, const double *Wy, const double *by, long O, double *preds);

// Output-layer backward over T rows: dWy (O, H) = dp^T hs, dby (O) = column sums of dp,
// dhs (T, H) = dp Wy.
void output_backward(const double *dp, long T, long O, const double *hs, long H, const double *Wy, double *dWy,
                     double *dby, double *dhs);

// Sum of squares of n values, in-place scaling and one plain descent step p -= lr * g.
double sum_squares(const double *v, long n);
void scale_inplace(double *v, long n, double factor);
void descend(double *p, const double *g, long n, double lr);

// Squared error of the last prediction row against the target's first min(O, nt) entries,
// weighted by (1 - cmr). Writes the exact gradient of that loss into dlast (O entries, zero
// beyond the compared ones) and returns the loss (NaN when nothing is compared).
double last_step_loss(const double *last_pred, long O, const double *target, long nt, double cmr, double *dlast);

// One training step on one sequence: forward, last-step loss, backward, global-norm clip and
// plain gradient descent on W, b, Wy, by in place. preds (T, O) receives the predictions of the
// forward pass (before the update). Returns the loss; grad_norm receives the pre-clip norm.
double train_step(const double *x, long T, long xw, double *W, double *b, long I, long H, double *Wy,
                  double *by, long O, const double *target, long nt, double cmr, double lr, double max_norm,
                  double *preds, double *grad_norm);

// n Monte-Carlo-dropout passes at once. x: T rows of width xw (fitted to I as in the cell).
// wy0 (H) and by0 are the first output row. draws: n*T*H uniform numbers (pass, step, unit);
// a unit is kept, scaled by inv_keep, when its draw exceeds p. out (n, T): first output.
void mc_forward_batch(const double *x, long T, long xw, const double *W, const double *b, long I, long H,
                      const double *wy0, double by0, const double *draws, long n, double p, double inv_keep,
                      double *out);

// Structural uncertainty per step from the activated gates (T, 4H):
// (1 - cmr) * ((1 - mean forget) + mean input), clipped to [0, 1].
void gate_uncertainty(const double *gates, long T, long H, double cmr, double *out);

}  // namespace cim::lstm
