/*
 * Computes the LSTM recurrence, its gradients, a clipped gradient step and batched dropout passes
 * over plain double buffers that the caller owns and Eigen maps without copying. Matrices are
 * row-major, and the cell's 4H weight rows run in the order forget gate, input gate, candidate,
 * output gate, which the forward, backward and uncertainty code all rely on. In training,
 * cell_forward fills the step records, the output layer and loss follow, and cell_backward reads
 * the records back before the weights move. Buffer sizes are not checked here, so they must match
 * the dimensions passed in.
 */
#include "models/lstm/lstm_kernels.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace cim::lstm {
namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vec = Eigen::VectorXd;
using MapRowMat = Eigen::Map<RowMat>;
using MapConstRowMat = Eigen::Map<const RowMat>;
using MapVec = Eigen::Map<Vec>;
using MapConstVec = Eigen::Map<const Vec>;

// Copy one input row into the first I entries of dst, padding with zeros or cutting.
inline void fit_row(const double *row, long xw, long I, double *dst) {
    const long n = std::min(xw, I);
    std::copy(row, row + n, dst);
    std::fill(dst + n, dst + I, 0.0);
}

// The logistic function (argument bounded so exp stays finite) and tanh over whole blocks,
// both written with exp so that Eigen vectorises them.
template <class Block>
inline void sigmoid_block(Block &&z) {
    z = (1.0 + (-z.max(-500.0).min(500.0)).exp()).inverse();
}

// The forwarding reference lets a temporary block such as za.segment(2 * H, H) bind here and be
// overwritten in place.
template <class Block>
inline void tanh_block(Block &&z) {
    // tanh(v) = 1 - 2 / (exp(2v) + 1); the bound keeps exp finite and the result is +-1 there.
    z = 1.0 - 2.0 / ((2.0 * z.max(-40.0).min(40.0)).exp() + 1.0);
}

}  // namespace

// A null h0 or c0 starts that state at zero, and a null rec skips the recording, with one scratch
// row reused for the joined input. States for each step go to hs and cs.
void cell_forward(const double *x, long T, long xw, const double *W, const double *b, long I, long H,
                  const double *h0, const double *c0, double *hs, double *cs, const StepRecords *rec) {
    const long K = I + H;
    MapConstRowMat Wm(W, 4 * H, K);
    MapConstVec bv(b, 4 * H);
    std::vector<double> h(H, 0.0), c(H, 0.0);
    if (h0) std::copy(h0, h0 + H, h.begin());
    if (c0) std::copy(c0, c0 + H, c.begin());
    std::vector<double> xh_scratch(K), z(4 * H), tanhc(H);
    for (long t = 0; t < T; ++t) {
        double *xh = rec ? rec->xh + t * K : xh_scratch.data();
        fit_row(x + t * xw, xw, I, xh);
        std::copy(h.begin(), h.end(), xh + I);
        MapVec(z.data(), 4 * H).noalias() = Wm * MapConstVec(xh, K) + bv;
        // The previous cell state must be saved before the update below overwrites c, since the
        // forget gate's gradient is scaled by it.
        if (rec) std::copy(c.begin(), c.end(), rec->cprev + t * H);
        auto za = MapVec(z.data(), 4 * H).array();
        sigmoid_block(za.head(2 * H));
        tanh_block(za.segment(2 * H, H));
        sigmoid_block(za.tail(H));
        // The gates are stored after activation because cell_backward writes the derivatives in
        // terms of them, such as f * (1 - f) for a sigmoid.
        if (rec) std::copy(z.begin(), z.end(), rec->gates + t * 4 * H);
        auto cv = Eigen::Map<Eigen::ArrayXd>(c.data(), H);
        // The state grows by addition from step to step, and the clip bounds it. The update is
        // elementwise, so reading and writing cv in one expression is sound.
        cv = (za.head(H) * cv + za.segment(H, H) * za.segment(2 * H, H)).max(-kCellClip).min(kCellClip);
        auto tcv = Eigen::Map<Eigen::ArrayXd>(tanhc.data(), H);
        // tanh overwrites its argument, so it works on a copy and c carries the untransformed
        // state to the next step.
        tcv = cv;
        tanh_block(tcv);
        Eigen::Map<Eigen::ArrayXd>(h.data(), H) = za.tail(H) * tcv;
        if (rec) std::copy(tanhc.begin(), tanhc.end(), rec->tanhc + t * H);
        std::copy(c.begin(), c.end(), cs + t * H);
        std::copy(h.begin(), h.end(), hs + t * H);
    }
}

// Walks the steps backwards. On entry dh and dc hold the gradient arriving from after the last
// step; on return they hold the gradient for the initial state. dW and db are overwritten, not
// added to, and dx may be null.
void cell_backward(const double *dhs, long T, const double *xh, const double *cprev, const double *gates,
                   const double *tanhc, const double *W, long I, long H, double *dh, double *dc, double *dW,
                   double *db, double *dx) {
    const long K = I + H;
    MapRowMat dWm(dW, 4 * H, K);
    MapVec dbv(db, 4 * H);
    if (T <= 0) {
        dWm.setZero();
        dbv.setZero();
        return;
    }
    MapConstRowMat Wm(W, 4 * H, K);
    // Keeping the gradient before activation for each step turns the sum of per-step outer
    // products into the single matrix product after the loop.
    RowMat dZ(T, 4 * H);
    Vec dxh(K);
    for (long t = T - 1; t >= 0; --t) {
        const double *gt = gates + t * 4 * H;
        const double *f = gt, *i = gt + H, *g = gt + 2 * H, *o = gt + 3 * H;
        const double *tc = tanhc + t * H, *cp = cprev + t * H, *dht = dhs + t * H;
        double *dz = dZ.row(t).data();
        for (long j = 0; j < H; ++j) {
            const double dh_total = dht[j] + dh[j];
            const double d_o = dh_total * tc[j];
            const double dtanhc = dh_total * o[j];
            const double dc_new = dtanhc * (1.0 - tc[j] * tc[j]) + dc[j];
            const double df = dc_new * cp[j];
            const double di = dc_new * g[j];
            const double dg = dc_new * i[j];
            // dc is replaced only after dc_new has taken in its old value; from here it is the
            // gradient for the preceding step's cell state.
            dc[j] = dc_new * f[j];
            dz[j] = df * (f[j] * (1.0 - f[j]));
            dz[H + j] = di * (i[j] * (1.0 - i[j]));
            dz[2 * H + j] = dg * (1.0 - g[j] * g[j]);
            dz[3 * H + j] = d_o * (o[j] * (1.0 - o[j]));
        }
        dxh.noalias() = Wm.transpose() * dZ.row(t).transpose();
        if (dx) std::copy(dxh.data(), dxh.data() + I, dx + t * I);
        std::copy(dxh.data() + I, dxh.data() + K, dh);
    }
    dWm.noalias() = dZ.transpose() * MapConstRowMat(xh, T, K);
    dbv = dZ.colwise().sum().transpose();
}

void output_layer(const double *hs, long T, long H, const double *Wy, const double *by, long O, double *preds) {
    MapRowMat P(preds, T, O);
    if (T == 0 || O == 0) return;
    P.noalias() = MapConstRowMat(hs, T, H) * MapConstRowMat(Wy, O, H).transpose();
    P.rowwise() += MapConstVec(by, O).transpose();
}

// Handles an error at any step. train_step does not call it, because there the error sits on the
// last step alone and an outer product is cheaper.
void output_backward(const double *dp, long T, long O, const double *hs, long H, const double *Wy, double *dWy,
                     double *dby, double *dhs) {
    MapRowMat dWym(dWy, O, H);
    MapVec dbyv(dby, O);
    MapRowMat dhsm(dhs, T, H);
    if (T == 0) {
        dWym.setZero();
        dbyv.setZero();
        return;
    }
    MapConstRowMat D(dp, T, O);
    dWym.noalias() = D.transpose() * MapConstRowMat(hs, T, H);
    dbyv = D.colwise().sum().transpose();
    dhsm.noalias() = D * MapConstRowMat(Wy, O, H);
}

double sum_squares(const double *v, long n) { return MapConstVec(v, n).squaredNorm(); }

void scale_inplace(double *v, long n, double factor) { MapVec(v, n) *= factor; }

void descend(double *p, const double *g, long n, double lr) { MapVec(p, n) -= lr * MapConstVec(g, n); }

// Returns the weighted mean square over the common length and writes its gradient. With cmr 0.5,
// predictions 1 and 2 and targets 0 and 0, the loss is 0.5 * 5 / 2 = 1.25 and the gradients are
// 0.5 and 1.0. Outputs without a target keep a zero gradient.
double last_step_loss(const double *last_pred, long O, const double *target, long nt, double cmr, double *dlast) {
    const long m = std::min(O, nt);
    std::fill(dlast, dlast + O, 0.0);
    if (m <= 0) return std::numeric_limits<double>::quiet_NaN();
    const double w = 1.0 - cmr;
    double sq = 0.0;
    for (long k = 0; k < m; ++k) {
        const double d = last_pred[k] - target[k];
        sq += d * d;
        dlast[k] = w * 2.0 * d / static_cast<double>(m);
    }
    return w * (sq / static_cast<double>(m));
}

// Updates W, b, Wy and by in place. It needs T of at least 1, as the last step is addressed
// directly. The returned loss and preds come from the weights before the update.
double train_step(const double *x, long T, long xw, double *W, double *b, long I, long H, double *Wy,
                  double *by, long O, const double *target, long nt, double cmr, double lr, double max_norm,
                  double *preds, double *grad_norm) {
    const long K = I + H;
    std::vector<double> hs(T * H), cs(T * H), xh(T * K), cprev(T * H), gates(T * 4 * H), tanhc(T * H);
    StepRecords rec{xh.data(), cprev.data(), gates.data(), tanhc.data()};
    cell_forward(x, T, xw, W, b, I, H, nullptr, nullptr, hs.data(), cs.data(), &rec);
    output_layer(hs.data(), T, H, Wy, by, O, preds);

    std::vector<double> dlast(O);
    const double loss = last_step_loss(preds + (T - 1) * O, O, target, nt, cmr, dlast.data());

    // Only the last step carries an error, so the output layer's gradients are outer
    // products with the last hidden state and the cell receives one hidden gradient.
    MapConstVec dl(dlast.data(), O);
    MapConstVec hlast(hs.data() + (T - 1) * H, H);
    RowMat dWy = dl * hlast.transpose();
    std::vector<double> dhs(T * H, 0.0);
    MapVec(dhs.data() + (T - 1) * H, H).noalias() = MapConstRowMat(Wy, O, H).transpose() * dl;

    std::vector<double> dW(4 * H * K), db(4 * H), dh(H, 0.0), dc(H, 0.0);
    cell_backward(dhs.data(), T, xh.data(), cprev.data(), gates.data(), tanhc.data(), W, I, H, dh.data(), dc.data(),
                  dW.data(), db.data(), nullptr);

    // The gradient of by is dl itself, so its square enters the norm directly. The norm spans the
    // four parameter arrays together, which lets one factor scale them without changing the step's
    // direction.
    double sq = dWy.squaredNorm() + dl.squaredNorm();
    sq += MapConstVec(dW.data(), dW.size()).squaredNorm() + MapConstVec(db.data(), db.size()).squaredNorm();
    const double norm = std::sqrt(sq);
    *grad_norm = norm;
    // A norm of 10 with max_norm 5 halves the step. The small addend keeps the division defined
    // when the gradient is zero.
    const double clip = std::min(1.0, max_norm / (norm + 1e-6));
    const double step = clip < 1.0 ? lr * clip : lr;

    // The updates wait until here because the backward pass still reads W and Wy.
    MapVec(W, 4 * H * K) -= step * MapConstVec(dW.data(), dW.size());
    MapVec(b, 4 * H) -= step * MapConstVec(db.data(), db.size());
    MapRowMat(Wy, O, H) -= step * dWy;
    MapVec(by, O) -= step * dl;
    return loss;
}

// Runs n dropout passes side by side, one per row of h and c, and writes one output value per pass
// and step. The draws are laid out by pass, then step, then hidden unit.
void mc_forward_batch(const double *x, long T, long xw, const double *W, const double *b, long I, long H,
                      const double *wy0, double by0, const double *draws, long n, double p, double inv_keep,
                      double *out) {
    using ArrRow = Eigen::Array<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    const long K = I + H;
    MapConstRowMat Wm(W, 4 * H, K);
    // The input part of every step is the same for all passes: project it once.
    RowMat xfit(T, I);
    for (long t = 0; t < T; ++t) fit_row(x + t * xw, xw, I, xfit.row(t).data());
    RowMat zx(T, 4 * H);
    zx.noalias() = xfit * Wm.leftCols(I).transpose();
    zx.rowwise() += MapConstVec(b, 4 * H).transpose();
    const RowMat whT = Wm.rightCols(H).transpose();  // (H, 4H)

    RowMat h = RowMat::Zero(n, H);
    ArrRow c = ArrRow::Zero(n, H);
    RowMat z(n, 4 * H);
    MapConstVec wy(wy0, H);
    MapRowMat outm(out, n, T);
    for (long t = 0; t < T; ++t) {
        z.noalias() = h * whT;
        z.rowwise() += zx.row(t);
        auto za = z.array();
        sigmoid_block(za.leftCols(2 * H));
        tanh_block(za.middleCols(2 * H, H));
        sigmoid_block(za.rightCols(H));
        c = (za.leftCols(H) * c + za.middleCols(H, H) * za.middleCols(2 * H, H)).max(-kCellClip).min(kCellClip);
        ArrRow tc = c;
        tanh_block(tc);
        auto ha = h.array();
        ha = za.rightCols(H) * tc;
        for (long k = 0; k < n; ++k) {
            const double *d = draws + (k * T + t) * H;
            double *hr = h.row(k).data();
            // A unit survives when its draw exceeds p. With p 0.2 and inv_keep 1.25, a draw of 0.1
            // zeroes it and 0.5 scales it by 1.25. The masked h also feeds the next step, so
            // dropout acts on the recurrence as well as the output.
            for (long j = 0; j < H; ++j) hr[j] = d[j] > p ? hr[j] * inv_keep : 0.0;
        }
        outm.col(t) = h * wy;
        outm.col(t).array() += by0;
    }
}

// Scores a step as higher when the mean forget gate is low and the mean input gate is high. With
// cmr 0.5 and means 0.7 and 0.4 the score is 0.5 * (0.3 + 0.4) = 0.35. A hidden size of zero gives
// NaN, which is passed on instead of being clamped.
void gate_uncertainty(const double *gates, long T, long H, double cmr, double *out) {
    const double w = 1.0 - cmr;
    for (long t = 0; t < T; ++t) {
        const double *g = gates + t * 4 * H;
        double fs = 0.0, is = 0.0;
        for (long j = 0; j < H; ++j) {
            fs += g[j];
            is += g[H + j];
        }
        const double fm = H > 0 ? fs / H : std::numeric_limits<double>::quiet_NaN();
        const double im = H > 0 ? is / H : std::numeric_limits<double>::quiet_NaN();
        const double u = w * ((1.0 - fm) + im);
        out[t] = std::isnan(u) ? u : std::clamp(u, 0.0, 1.0);
    }
}

}  // namespace cim::lstm
