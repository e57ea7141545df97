/*
 * Runs the forward passes, backward passes, losses and parameter updates of spiking layers over
 * raw double buffers supplied by the caller. In a forward pass project writes the synaptic
 * currents, and lif_recurrence or leaky_integrate then overwrites them in place with membrane
 * potentials, one time step after another. The backward functions walk from the last step to the
 * first and yield the gradient with respect to the currents, which dense_grads turns into input,
 * weight and bias gradients. lif_backward_time therefore needs the potentials that lif_recurrence
 * left behind. The cached choice of build is the state these functions share.
 */
#include "spiking/snn_kernels.hpp"

#include "core/isa.hpp"

#include "models/mlp/dense_kernels.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace cim::snn {
namespace {
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MapC = Eigen::Map<const RowMat>;
using Map = Eigen::Map<RowMat>;
using VecMapC = Eigen::Map<const Eigen::RowVectorXd>;
using VecMap = Eigen::Map<Eigen::RowVectorXd>;
}  // namespace

// The element-wise time loops are built twice, for AVX2 (without fused multiply-add, so every
// value rounds exactly as in the portable build) and for the portable baseline; the road is
// chosen at the first call (core/isa.hpp), on the calling thread. Each body is written once
// and inlined into both builds.
namespace {
bool wide_loops() {
    // A function-local static is initialised once, even with concurrent first callers, so the
    // build cannot change between a forward pass and its backward pass.
    static const bool wide = isa::chosen(isa::Road::avx2) == isa::Road::avx2;
    return wide;
}

// Reports through the same cached answer that the loops branch on, so the reported road and the
// road taken cannot differ.
const isa::Family kFamily("spiking", [] { return wide_loops() ? isa::Road::avx2 : isa::Road::portable; });
}  // namespace

// Forced inlining matters: a body reached by an ordinary call would be compiled for the baseline
// target, even when called from the AVX2 wrapper.
#define CIM_SNN_BODY [[gnu::always_inline]] inline void
#if defined(__x86_64__) && defined(__GNUC__)
// params and args are whole parenthesised lists, pasted directly behind the function names, so
// args must name the parameters in the same order. The target enables avx2 but not fma, which
// keeps products and sums rounded separately.
#define CIM_SNN_BUILDS(fn, params, args)                       \
    namespace {                                                \
    __attribute__((target("avx2"))) void fn##_avx2 params {    \
        fn##_body args;                                        \
    }                                                          \
    }                                                          \
    void fn params {                                           \
        if (wide_loops()) return fn##_avx2 args;               \
        fn##_body args;                                        \
    }
#else
// The result is dropped on purpose: the call still settles the choice on the calling thread, as in
// the two-build variant.
#define CIM_SNN_BUILDS(fn, params, args) \
    void fn params {                     \
        wide_loops();                    \
        fn##_body args;                  \
    }
#endif

void heaviside(const double *x, double *out, std::size_t n) {
    // Negative zero counts as reached and gives 1; NaN fails the comparison and gives 0.
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] >= 0.0 ? 1.0 : 0.0;
}

CIM_SNN_BODY fast_sigmoid_body(const double *x, double *out, std::size_t n, double k, double eps) {
    for (std::size_t i = 0; i < n; ++i) {
        const double d = 1.0 + k * std::fabs(x[i]);
        // eps is added after the division, so the surrogate slope never falls below it for non-NaN
        // input. With k = 25 and x = 0.04, d is 2 and the result is 0.25 + eps.
        out[i] = 1.0 / (d * d) + eps;
    }
}
CIM_SNN_BUILDS(fast_sigmoid, (const double *x, double *out, std::size_t n, double k, double eps), (x, out, n, k, eps))

CIM_SNN_BODY atan_surrogate_body(const double *x, double *out, std::size_t n, double alpha, double eps) {
    const double c = (std::numbers::pi / 2.0) * alpha;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = c * x[i];
        // Here eps sits inside the denominator, unlike in the fast sigmoid, so the value still
        // tends to 0 far from the threshold; at x = 0 it is alpha / (2 + eps).
        out[i] = alpha / (2.0 * (1.0 + v * v) + eps);
    }
}
CIM_SNN_BUILDS(atan_surrogate, (const double *x, double *out, std::size_t n, double alpha, double eps), (x, out, n, alpha, eps))

// The products go through the dense layers' matrix product, on the build the dense layers
// take. Products of the size of a spiking layer's time loop run on the calling
// thread (handing them to helper threads costs more than it saves); larger ones go through the
// threaded product, which cuts them into size-determined row chunks.
namespace {
// Counted in multiply-adds, rows * cols * inner size: 1000 rows, 100 outputs and 300 inputs just
// reach it.
constexpr double kThreadedWork = 3.0e7;

void product(bool ta, bool tb, densek::CView a, densek::CView b, densek::View c) {
    const std::int64_t k = ta ? a.rows : a.cols;
    if (c.rows == 0 || c.cols == 0) return;
    // With no inner dimension each sum is empty, so the target must still be written as zeros;
    // otherwise project would add its bias to stale memory.
    if (k == 0) {
        for (std::int64_t r = 0; r < c.rows; ++r) std::fill(c.p + r * c.ld, c.p + r * c.ld + c.cols, 0.0);
        return;
    }
    // The factors are converted to double before multiplying, so huge shapes cannot overflow the
    // integer type.
    if (double(c.rows) * double(c.cols) * double(k) >= kThreadedWork) return densek::gemm(ta, tb, a, b, c);
    densek::gemm_here(ta, tb, a, b, c);
}
}  // namespace

void project(const double *X, std::int64_t rows, std::int64_t Fin, const double *W, std::int64_t Fout,
             const double *b, double *out) {
    using densek::CView;
    using densek::View;
    if (rows == 0 || Fout == 0) return;
    product(false, false, CView{X, rows, Fin, Fin}, CView{W, Fin, Fout, Fout}, View{out, rows, Fout, Fout});
    if (b) Map(out, rows, Fout).rowwise() += VecMapC(b, Fout);
}

void dense_grads(const double *X, const double *G, std::int64_t rows, std::int64_t Fin, std::int64_t Fout,
                 const double *W, double *grad_in, double *gW, double *gb) {
    using densek::CView;
    using densek::View;
    if (rows == 0) return;
    // grad_in is overwritten, while gW and gb are added to; the caller must clear those two before
    // a fresh accumulation.
    if (grad_in) {
        product(false, true, CView{G, rows, Fout, Fout}, CView{W, Fin, Fout, Fout}, View{grad_in, rows, Fin, Fin});
    }
    if (Fin > 0 && Fout > 0) {
        // product overwrites its target, so the weight gradient is formed in a scratch buffer
        // first and then added to gW.
        std::vector<double> part(static_cast<std::size_t>(Fin * Fout));
        product(true, false, CView{X, rows, Fin, Fin}, CView{G, rows, Fout, Fout}, View{part.data(), Fin, Fout, Fout});
        for (std::size_t i = 0; i < part.size(); ++i) gW[i] += part[i];
    }
    if (gb && Fout > 0) VecMap(gb, Fout) += MapC(G, rows, Fout).colwise().sum();
}

CIM_SNN_BODY lif_recurrence_body(double *mem, std::int64_t T, std::int64_t n, double decay, double threshold,
                                   double *spk) {
    for (std::int64_t t = 0; t < T; ++t) {
        // The restrict qualifiers promise that mem and spk do not overlap; passing overlapping
        // buffers would be undefined behaviour.
        double *__restrict m = mem + t * n;
        double *__restrict s = spk + t * n;
        if (t == 0) {
            // mem and the previous spikes start at zero; the products keep the signs of zero.
            for (std::int64_t j = 0; j < n; ++j) {
                const double v = decay * 0.0 + m[j] - threshold * 0.0;
                m[j] = v;
                s[j] = (v - threshold) >= 0.0 ? 1.0 : 0.0;
            }
        } else {
            const double *__restrict pm = mem + (t - 1) * n;
            const double *__restrict ps = spk + (t - 1) * n;
            for (std::int64_t j = 0; j < n; ++j) {
                // Row t - 1 already holds potentials while row t still holds currents, so steps
                // must run in ascending order. A spike subtracts the threshold one step later
                // instead of clearing the potential. With decay 0.5, threshold 1 and a constant
                // current of 1.2, the potentials are 1.2, 0.8, 1.6 and the spikes 1, 0, 1.
                const double v = decay * pm[j] + m[j] - threshold * ps[j];
                m[j] = v;
                s[j] = (v - threshold) >= 0.0 ? 1.0 : 0.0;
            }
        }
    }
}
CIM_SNN_BUILDS(lif_recurrence, (double *mem, std::int64_t T, std::int64_t n, double decay, double threshold, double *spk), (mem, T, n, decay, threshold, spk))

CIM_SNN_BODY lif_backward_step_body(const double *gout_t, const double *sg_t, std::int64_t n, double decay, double threshold,
                       double *carry, double *G_t) {
    for (std::int64_t j = 0; j < n; ++j) {
        // A spike at this step lowers the next potential by threshold, hence the subtraction. With
        // gout 1, threshold 1, carry 0.5, surrogate 0.2 and decay 0.9, gs is 0.5 and gm is 0.1 +
        // 0.45 = 0.55.
        const double gs = gout_t[j] - threshold * carry[j];
        const double gm = gs * sg_t[j] + decay * carry[j];
        G_t[j] = gm;
        // The current enters the potential with factor 1, so gm is both the output and the next
        // carry. Callers must go from the last step to the first, starting with a zero carry.
        carry[j] = gm;
    }
}
CIM_SNN_BUILDS(lif_backward_step, (const double *gout_t, const double *sg_t, std::int64_t n, double decay, double threshold, double *carry, double *G_t), (gout_t, sg_t, n, decay, threshold, carry, G_t))

CIM_SNN_BODY lif_backward_time_body(const double *gout, const double *mem, std::int64_t T, std::int64_t n, double decay,
                       double threshold, const Surrogate &sg, double *G) {
    if (T == 0 || n == 0) return;
    // Nothing follows the last step, so its incoming gradient is zero.
    std::vector<double> carry(static_cast<std::size_t>(n), 0.0);
    const bool fast = sg.kind == SurrogateKind::Fast;
    const double c = (std::numbers::pi / 2.0) * sg.param;
    for (std::int64_t t = T - 1; t >= 0; --t) {
        const double *go = gout + t * n, *m = mem + t * n;
        double *g = G + t * n;
        for (std::int64_t j = 0; j < n; ++j) {
            // The surrogate is taken at the same distance from the threshold that decided the
            // spike in the forward pass.
            const double x = m[j] - threshold;
            double s;
            // Both branches repeat the formulas of fast_sigmoid_body and atan_surrogate_body; a
            // change to one must be made in the other, or native and step-wise gradients diverge.
            if (fast) {
                const double d = 1.0 + sg.param * std::fabs(x);
                s = 1.0 / (d * d) + sg.eps;
            } else {
                const double v = c * x;
                s = sg.param / (2.0 * (1.0 + v * v) + sg.eps);
            }
            const double gs = go[j] - threshold * carry[j];
            const double gm = gs * s + decay * carry[j];
            g[j] = gm;
            carry[j] = gm;
        }
    }
}
CIM_SNN_BUILDS(lif_backward_time, (const double *gout, const double *mem, std::int64_t T, std::int64_t n, double decay, double threshold, const Surrogate &sg, double *G), (gout, mem, T, n, decay, threshold, sg, G))

CIM_SNN_BODY leaky_integrate_body(double *cur, std::int64_t T, std::int64_t n, double decay) {
    // Adding decay * 0.0 keeps the first step in the form of the recurrence: with a positive
    // decay, a current of -0.0 becomes +0.0. The T > 0 test avoids touching an empty buffer.
    for (std::int64_t j = 0; j < n && T > 0; ++j) cur[j] = decay * 0.0 + cur[j];
    for (std::int64_t t = 1; t < T; ++t) {
        double *c = cur + t * n;
        const double *p = c - n;
        for (std::int64_t j = 0; j < n; ++j) c[j] = decay * p[j] + c[j];
    }
}
CIM_SNN_BUILDS(leaky_integrate, (double *cur, std::int64_t T, std::int64_t n, double decay), (cur, T, n, decay))

CIM_SNN_BODY readout_backward_time_body(const double *gmem, std::int64_t T, std::int64_t n, double decay, double *G) {
    if (T == 0) return;
    const double *gl = gmem + (T - 1) * n;
    double *g = G + (T - 1) * n;
    for (std::int64_t j = 0; j < n; ++j) g[j] = gl[j] + decay * 0.0;
    for (std::int64_t t = T - 2; t >= 0; --t) {
        const double *gi = gmem + t * n, *nx = G + (t + 1) * n;
        double *o = G + t * n;
        // Each potential feeds the next one scaled by decay, so later gradients flow back through
        // nx. With gmem 1 at three steps and decay 0.5, G is 1.75, 1.5, 1 in time order.
        for (std::int64_t j = 0; j < n; ++j) o[j] = gi[j] + decay * nx[j];
    }
}
CIM_SNN_BUILDS(readout_backward_time, (const double *gmem, std::int64_t T, std::int64_t n, double decay, double *G), (gmem, T, n, decay, G))

void reduce_mean(const double *h, std::int64_t T, std::int64_t n, double *out) {
    std::fill(out, out + n, 0.0);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t j = 0; j < n; ++j) out[j] += h[t * n + j];
    const double d = static_cast<double>(T);
    for (std::int64_t j = 0; j < n; ++j) out[j] = out[j] / d;
}

void reduce_max(const double *h, std::int64_t T, std::int64_t n, double *out) {
    // Step 0 seeds the maximum, so T must be at least 1.
    std::copy(h, h + n, out);
    for (std::int64_t t = 1; t < T; ++t)
        for (std::int64_t j = 0; j < n; ++j) {
            const double v = h[t * n + j];
            // A NaN anywhere makes the maximum NaN, as the array library has it.
            if (v > out[j] || std::isnan(v)) out[j] = std::isnan(out[j]) ? out[j] : v;
        }
}

void expand_mean(const double *g, std::int64_t T, std::int64_t n, double *out) {
    const double d = static_cast<double>(T);
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t j = 0; j < n; ++j) out[t * n + j] = g[j] / d;
}

void expand_last(const double *g, std::int64_t T, std::int64_t n, double *out) {
    if (T == 0) return;
    std::fill(out, out + (T - 1) * n, 0.0);
    std::copy(g, g + n, out + (T - 1) * n);
}

void expand_max(const double *g, const double *h, std::int64_t T, std::int64_t n, double *out) {
    std::fill(out, out + T * n, 0.0);
    if (T == 0) return;
    for (std::int64_t j = 0; j < n; ++j) {
        std::int64_t best = 0;
        double bv = h[j];
        if (!std::isnan(bv)) {
            for (std::int64_t t = 1; t < T; ++t) {
                const double v = h[t * n + j];
                if (std::isnan(v)) {
                    // Stopping at the first NaN matches reduce_max, whose result is then NaN
                    // whatever follows.
                    best = t;
                    break;
                }
                // The strict comparison keeps the earliest of equal maxima: values 1, 3, 3 select
                // step 1.
                if (v > bv) {
                    bv = v;
                    best = t;
                }
            }
        }
        out[best * n + j] = g[j];
    }
}

void dropout_mask(const double *u, std::size_t n, double p, double *mask) {
    const double keep = 1.0 - p;
    // Survivors are scaled up so that the expected activation is unchanged: p = 0.2 gives 0 or
    // 1.25. p must stay below 1, since keep is the divisor.
    for (std::size_t i = 0; i < n; ++i) mask[i] = (u[i] >= p ? 1.0 : 0.0) / keep;
}

CIM_SNN_BODY mask_time_body(const double *x, const double *mask, std::int64_t T, std::int64_t n, double *out) {
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t j = 0; j < n; ++j) out[t * n + j] = x[t * n + j] * mask[j];
}
CIM_SNN_BUILDS(mask_time, (const double *x, const double *mask, std::int64_t T, std::int64_t n, double *out), (x, mask, T, n, out))

double softmax_xent(const double *logits, std::int64_t B, std::int64_t C, const std::int64_t *idx,
                    const double *onehot, double *grad) {
    double total = 0.0;
    std::vector<double> e(static_cast<std::size_t>(C));
    for (std::int64_t b = 0; b < B; ++b) {
        const double *z = logits + b * C;
        double *g = grad + b * C;
        // Subtracting the row maximum keeps each exponential at or below 1, so large logits cannot
        // overflow. Reading z[0] requires at least one class.
        double mx = z[0];
        for (std::int64_t c = 1; c < C; ++c)
            if (z[c] > mx || std::isnan(z[c])) mx = std::isnan(mx) ? mx : z[c];
        double s = 0.0;
        for (std::int64_t c = 0; c < C; ++c) {
            e[c] = std::exp(z[c] - mx);
            s += e[c];
        }
        const double ls = std::log(s);
        for (std::int64_t c = 0; c < C; ++c) {
            // onehot is read only when idx is null.
            const double y = idx ? (idx[b] == c ? 1.0 : 0.0) : onehot[b * C + c];
            // A class of weight 0 adds nothing, also where its shifted logit is -inf.
            if (y != 0.0) total += y * ((z[c] - mx) - ls);
            // Softmax minus target, divided by the batch size to match the mean loss. Logits 0, 0
            // with class 0 and B = 1 give gradients -0.5 and 0.5 and a loss of ln 2.
            g[c] = (e[c] / s - y) / static_cast<double>(B);
        }
    }
    return -total / static_cast<double>(B);
}

double mse(const double *diff, std::size_t n, double *grad) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += diff[i] * diff[i];
    const double dn = static_cast<double>(n);
    // n counts elements, not rows: differences 1 and 3 give a loss of 5 and gradients 1 and 3.
    for (std::size_t i = 0; i < n; ++i) grad[i] = 2.0 * diff[i] / dn;
    return s / dn;
}

double sum_sq(const double *x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}

double sum(const double *x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
}

void scale(double *x, std::size_t n, double f) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= f;
}

void axpy(double *y, const double *x, std::size_t n, double a) {
    for (std::size_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void sgd_plain(double *p, const double *g, std::size_t n, double lr, double wd) {
    // Leaving the decay term out, rather than multiplying by 0, also keeps an infinite parameter
    // from producing NaN through 0 * inf.
    if (wd != 0.0) {
        for (std::size_t i = 0; i < n; ++i) p[i] -= lr * (g[i] + wd * p[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) p[i] -= lr * g[i];
    }
}

void sgd_momentum(double *p, const double *g, const double *v, double *v_new, std::size_t n, double lr, double mu,
                  double wd) {
    for (std::size_t i = 0; i < n; ++i) {
        const double gi = wd != 0.0 ? g[i] + wd * p[i] : g[i];
        // The velocity already contains the learning rate and the minus sign, so it is added to p.
        // With mu 0.9, lr 0.1 and a constant gradient of 1, it runs -0.1, then -0.19.
        const double vi = mu * (v ? v[i] : 0.0) - lr * gi;
        v_new[i] = vi;
        p[i] += vi;
    }
}

void adam(double *p, const double *g, const double *m, const double *v, double *m_new, double *v_new, std::size_t n,
          double lr, double b1, double b2, double eps, double wd, std::int64_t t) {
    // t counts updates from 1; at 0 both corrections would be zero divisors. On the first step
    // from zero moments they cancel the (1 - b) factors, so mh is gi, vh is gi squared, and the
    // step is close to lr in size.
    const double c1 = 1.0 - std::pow(b1, static_cast<double>(t));
    const double c2 = 1.0 - std::pow(b2, static_cast<double>(t));
    for (std::size_t i = 0; i < n; ++i) {
        const double gi = wd != 0.0 ? g[i] + wd * p[i] : g[i];
        const double mi = b1 * (m ? m[i] : 0.0) + (1.0 - b1) * gi;
        const double vi = b2 * (v ? v[i] : 0.0) + (1.0 - b2) * (gi * gi);
        m_new[i] = mi;
        v_new[i] = vi;
        const double mh = mi / c1, vh = vi / c2;
        p[i] -= lr * mh / (std::sqrt(vh) + eps);
    }
}

double homeostasis_factor(double rate, double target, double adjust) {
    const double err = rate - target;
    // The cap holds the factor within 1 - adjust and 1 + adjust, and the floor on target avoids
    // division by zero. Rate 0.3, target 0.2 and adjust 0.1 give rel 0.5 and a factor of 1.05.
    const double rel = std::min(1.0, std::fabs(err) / std::max(target, 1e-6));
    // std::min returns 1.0 when its second argument is NaN, so a NaN rate would be hidden in rel;
    // passing err through as the sign keeps the result NaN.
    const double sign = err > 0.0 ? 1.0 : (err < 0.0 ? -1.0 : (std::isnan(err) ? err : 0.0));
    return 1.0 + adjust * sign * rel;
}

}  // namespace cim::snn
