/*
 * Numeric kernels for spiking networks, written as loops over row-major double buffers that the
 * caller allocates. Three encoders turn n input values into a spike train of T rows by n columns,
 * a decaying trace sums such a train over time, and further kernels gate a trace by stored
 * memories, form a weight change from traces and spikes, and take a softmax by row. They keep no
 * state between calls and check no sizes, so the buffers must match the dimensions passed in.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "models/mlp/dense_kernels.hpp"
#include "spiking/snn_kernels.hpp"

namespace cim::snn {

void poisson_encode(const double *x, std::int64_t n, std::int64_t T, double max_rate, const double *draws,
                    double *out) {
    std::vector<double> rate(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        // clip first, then scale; a NaN stays NaN and never fires
        const double c = std::isnan(v) ? v : std::min(std::max(v, 0.0), 1.0);
        rate[i] = c * max_rate;
    }
    // The draws come from the caller, which keeps this kernel deterministic. The comparison is
    // strict, so a rate of 0 does not fire on a draw of 0.
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t i = 0; i < n; ++i) out[t * n + i] = draws[t * n + i] < rate[i] ? 1.0 : 0.0;
}

// floor() of a value that is almost always a small non-negative number: the cast truncates
// exactly there; everything else goes through the library call.
inline double floor_fast(double v) {
    // The bound lies just under 2^53, well inside the 64-bit integer range, so the cast cannot
    // overflow. A NaN fails both comparisons and goes to the library call.
    if (v >= 0.0 && v < 9.0e15) return static_cast<double>(static_cast<std::int64_t>(v));
    return std::floor(v);
}

void rate_encode(const double *x, std::int64_t n, std::int64_t T, double *out) {
    std::vector<double> xc(static_cast<std::size_t>(n)), phase(static_cast<std::size_t>(n), 0.0);
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        xc[i] = std::isnan(v) ? v : std::min(std::max(v, 1e-06), 1.0);
    }
    for (std::int64_t t = 0; t < T; ++t)
        for (std::int64_t i = 0; i < n; ++i) {
            phase[i] = t == 0 ? xc[i] : phase[i] + xc[i];
            // A spike marks the step where the accumulated phase passes a whole number. With x 0.5
            // the phases are 0.5, 1.0, 1.5 and 2.0, so steps 1 and 3 fire.
            out[t * n + i] = floor_fast(phase[i]) > floor_fast(phase[i] - xc[i]) ? 1.0 : 0.0;
        }
}

bool latency_encode(const double *x, std::int64_t n, std::int64_t T, double tau, double threshold, double *out,
                    std::int64_t *bad_step) {
    std::fill(out, out + T * n, 0.0);
    const double hi = static_cast<double>(T - 1);
    for (std::int64_t i = 0; i < n; ++i) {
        double v = x[i];
        if (!std::isnan(v)) v = std::min(std::max(v, threshold), 1.0);
        // Stronger inputs fire earlier: x 1 gives time 0, while x 0.5 with tau 5 gives about 3.47,
        // which truncates to step 3 when T is at least 5.
        double st = tau * std::log(1.0 / v);
        // the array library's clip: the upper bound wins when the bounds cross (T 0)
        if (!std::isnan(st)) st = std::min(std::max(st, 0.0), hi);
        std::int64_t step;
        // Casting a NaN or an out-of-range double to an integer is undefined, so such times get
        // the smallest integer, which the range check below rejects.
        if (std::isnan(st) || st >= 9.2e18 || st <= -9.2e18) {
            step = std::numeric_limits<std::int64_t>::min();
        } else {
            step = static_cast<std::int64_t>(st);
        }
        // On failure the spikes of earlier inputs stay in out, and bad_step is written on this
        // path alone.
        if (step < 0 || step >= T) {
            *bad_step = step;
            return false;
        }
        out[step * n + i] = 1.0;
    }
    return true;
}

void running_traces(const double *s, std::int64_t T, std::int64_t n, double decay, double *tr) {
    for (std::int64_t t = 0; t < T; ++t) {
        const double *st = s + t * n;
        double *o = tr + t * n;
        if (t == 0) {
            for (std::int64_t i = 0; i < n; ++i) o[i] = decay * 0.0 + st[i];
        } else {
            // The previous row of the output is the running state, so the steps must be computed
            // in time order.
            const double *p = o - n;
            for (std::int64_t i = 0; i < n; ++i) o[i] = decay * p[i] + st[i];
        }
    }
}

void memory_gated_trace(const double *tr, const double *mem, const unsigned char *filled, const double *spikes,
                        std::int64_t B, std::int64_t k, std::int64_t F, double decay, double *out) {
    std::vector<double> gate(static_cast<std::size_t>(F)), e(static_cast<std::size_t>(F)),
        w(static_cast<std::size_t>(F));
    for (std::int64_t b = 0; b < B; ++b) {
        const double *trb = tr + b * F;
        for (std::int64_t f = 0; f < F; ++f) gate[f] = 1.0 / (1.0 + std::exp(-trb[f]));
        std::fill(w.begin(), w.end(), 0.0);
        for (std::int64_t j = 0; j < k; ++j) {
            // An unfilled slot adds nothing. If no slot of the row is filled, w stays zero and,
            // for a finite decay, the output is just the spikes.
            if (!filled[b * k + j] || F == 0) continue;
            const double *m = mem + (b * k + j) * F;
            double mx = -std::numeric_limits<double>::infinity();
            for (std::int64_t f = 0; f < F; ++f) {
                e[f] = m[f] * gate[f];
                // Once a NaN is met the maximum stays NaN, so the slot's weights all become NaN
                // instead of hiding it.
                if (e[f] > mx || std::isnan(e[f])) mx = std::isnan(mx) ? mx : e[f];
            }
            double s = 0.0;
            for (std::int64_t f = 0; f < F; ++f) {
                e[f] = std::exp(e[f] - mx);
                s += e[f];
            }
            const double den = s + 1e-8;
            // The softmax weights of the slots are summed, not averaged, so three filled slots
            // give weights that total about 3.
            for (std::int64_t f = 0; f < F; ++f) w[f] += e[f] / den;
        }
        const double *sp = spikes + b * F;
        double *o = out + b * F;
        for (std::int64_t f = 0; f < F; ++f) o[f] = decay * w[f] + sp[f];
    }
}

void stdp_update(const double *tp, const double *post, const double *pre, const double *tq, std::int64_t rows,
                 std::int64_t in, std::int64_t out, double a_plus, double a_minus, double *dW) {
    using densek::CView;
    using densek::View;
    const std::size_t n = static_cast<std::size_t>(in * out);
    // The result is cleared before the early return, so an empty batch yields a zero update rather
    // than leftover values.
    std::fill(dW, dW + n, 0.0);
    if (rows == 0 || n == 0) return;
    std::vector<double> pot(n), dep(n);
    // Both products sum over the batch rows and give an in by out matrix: tp with post for the
    // increase, pre with tq for the decrease.
    densek::gemm(true, false, CView{tp, rows, in, in}, CView{post, rows, out, out}, View{pot.data(), in, out, out});
    densek::gemm(true, false, CView{pre, rows, in, in}, CView{tq, rows, out, out}, View{dep.data(), in, out, out});
    for (std::size_t i = 0; i < n; ++i) dW[i] = a_plus * pot[i] - a_minus * dep[i];
}

}  // namespace cim::snn

namespace cim::snn {

void softmax_rows(const double *x, std::int64_t B, std::int64_t C, double T, double *out) {
    for (std::int64_t b = 0; b < B; ++b) {
        const double *z = x + b * C;
        double *o = out + b * C;
        for (std::int64_t c = 0; c < C; ++c) o[c] = z[c] / T;
        // The maximum is taken after dividing by T, so for finite values the largest exponent is 0
        // and exp cannot overflow. For the row 2, 0 with T 2, the scaled values 1, 0 become 0, -1
        // and the result is about 0.731, 0.269.
        double mx = C > 0 ? o[0] : 0.0;
        for (std::int64_t c = 1; c < C; ++c)
            if (o[c] > mx || std::isnan(o[c])) mx = std::isnan(mx) ? mx : o[c];
        double s = 0.0;
        for (std::int64_t c = 0; c < C; ++c) {
            o[c] = std::exp(o[c] - mx);
            s += o[c];
        }
        for (std::int64_t c = 0; c < C; ++c) o[c] = o[c] / s;
    }
}

}  // namespace cim::snn
