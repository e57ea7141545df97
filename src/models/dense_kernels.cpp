/*
 * Numeric kernels for dense layers on arrays of doubles that the caller owns: products,
 * activations, gradients, softmax and the Adam step. Matrices arrive as views with a row stride
 * and are wrapped as Eigen maps, so nothing is copied on the way in. The product picks its block
 * routine once per process, may split large work into row chunks on several threads, and carries
 * the affine and backward steps. Results are written straight to their destination, so a product's
 * output must not overlap its inputs.
 */
#include "models/dense_kernels.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace cim::densek {
namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
using MMap = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;

// ld is the distance between row starts, counted in doubles: with ld 5 and 3 columns, row 2 starts
// at p + 10 and two values per row are skipped. The max keeps the stride positive for an empty
// view whose ld is 0.
CMap cmap(CView v) { return CMap(v.p, v.rows, v.cols, Eigen::OuterStride<>(std::max<Index>(v.ld, 1))); }
MMap mmap(View v) { return MMap(v.p, v.rows, v.cols, Eigen::OuterStride<>(std::max<Index>(v.ld, 1))); }

std::atomic<bool> g_threads_on{true};

// Products below this many multiply-adds run on the calling thread alone.
constexpr double kSplitWork = 1.0e6;
// Large products are cut into row chunks of at least this many rows, at most kMaxChunks of
// them. The cut depends on the sizes only, never on the machine, so results are the same
// wherever they are computed; the chunks then run on up to kMaxChunks threads.
constexpr Index kMinChunkRows = 256;
constexpr Index kMaxChunks = 4;

// noalias writes into C without a temporary, which is why c may not share memory with a or b. The
// four branches exist because Eigen fixes a transposition in the expression's type.
void gemm_block_baseline(bool trans_a, bool trans_b, CView a, CView b, View c) {
    auto C = mmap(c);
    auto A = cmap(a);
    auto B = cmap(b);
    if (!trans_a && !trans_b)
        C.noalias() = A * B;
    else if (trans_a && !trans_b)
        C.noalias() = A.transpose() * B;
    else if (!trans_a && trans_b)
        C.noalias() = A * B.transpose();
    else
        C.noalias() = A.transpose() * B.transpose();
}

using BlockFn = void (*)(bool, bool, CView, CView, View);
std::atomic<bool> g_force_baseline{false};

// The widest build of the product that this processor (and its operating system) runs.
BlockFn pick_block(const char **name) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Needed before the support queries if this runs during static initialisation, when the
    // runtime may not have filled in its processor data yet.
    __builtin_cpu_init();
    // The wide routine must be present in the build and the processor must have every listed
    // extension, or the process would die on an illegal instruction. Wider sets are tried first,
    // so AVX2 is reached only when this test fails.
    if (gemm_avx512_built() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("fma")) {
        *name = "avx512";
        return &gemm_block_avx512;
    }
    if (gemm_avx2_built() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        *name = "avx2";
        return &gemm_block_avx2;
    }
#endif
    *name = "baseline";
    return &gemm_block_baseline;
}

// Routine and name are chosen together, so gemm_isa reports the one that gemm_block calls.
struct Picked {
    BlockFn fn;
    const char *name;
};
const Picked &picked() {
    // A local static is initialised once, even when several threads arrive together, so the
    // processor is queried on first use only.
    static const Picked p = [] {
        Picked r{nullptr, nullptr};
        r.fn = pick_block(&r.name);
        return r;
    }();
    return p;
}

void gemm_block(bool trans_a, bool trans_b, CView a, CView b, View c) {
    // Read for every block, so a switch made during a split product could leave its chunks
    // computed by different routines. Change it between products.
    if (g_force_baseline.load()) return gemm_block_baseline(trans_a, trans_b, a, b, c);
    picked().fn(trans_a, trans_b, a, b, c);
}

// Work of at least a million multiply-adds is cut by rows: 100 rows still give 1 chunk, 600 give
// 2, and 5000 would give 19 but are held at 4.
Index chunk_count(Index rows, double work) {
    if (work < kSplitWork) return 1;
    return std::clamp<Index>(rows / kMinChunkRows, 1, kMaxChunks);
}

// Run task(i) for i in [0, n): the first on this thread, the others on helper threads.
template <class Task>
void run_chunks(Index n, Task &&task) {
    // hardware_concurrency may return 0 when the count is unknown; that is treated as one
    // processor and the tasks run in turn here.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    if (n <= 1 || hw <= 1 || !g_threads_on.load()) {
        for (Index i = 0; i < n; ++i) task(i);
        return;
    }
    // Tasks are dealt out in strides. With 4 tasks and 3 workers, this thread takes 0 and 3, and
    // the helpers take 1 and 2.
    const Index workers = std::min<Index>(n, Index(hw));
    std::vector<std::thread> pool;
    pool.reserve(std::size_t(workers - 1));
    // w is captured by value because the loop goes on changing it. The other captures are
    // references, valid because the threads are joined before this function returns.
    for (Index w = 1; w < workers; ++w)
        pool.emplace_back([&, w] {
            for (Index i = w; i < n; i += workers) task(i);
        });
    for (Index i = 0; i < n; i += workers) task(i);
    for (auto &t : pool) t.join();
}

}  // namespace

void enable_threads(bool on) { g_threads_on.store(on); }
const char *gemm_isa() { return g_force_baseline.load() ? "baseline" : picked().name; }
void force_baseline_gemm(bool on) { g_force_baseline.store(on); }

void gemm(bool trans_a, bool trans_b, CView a, CView b, View c) {
    const Index m = c.rows, n = c.cols;
    const Index k = trans_a ? a.rows : a.cols;
    if (m == 0 || n == 0) return;
    if (k == 0) {
        // A sum over no terms is zero, and c may hold old values, so it has to be cleared.
        mmap(c).setZero();
        return;
    }
    // Computed in double so that the product of three large sizes cannot overflow an integer.
    const double work = double(m) * double(n) * double(k);
    if (!trans_a) {
        // Rows of C come from rows of A: independent row chunks.
        const Index chunks = chunk_count(m, work);
        if (chunks == 1) return gemm_block(false, trans_b, a, b, c);
        // Rounded up so that the chunks cover every row: 1000 rows in 3 chunks give steps of 334,
        // and the last chunk has 332. Each chunk writes its own rows of C, so no locking is
        // needed.
        const Index step = (m + chunks - 1) / chunks;
        run_chunks(chunks, [&](Index i) {
            const Index r0 = i * step, r1 = std::min(m, r0 + step);
            if (r0 >= r1) return;
            gemm_block(false, trans_b, CView{a.p + r0 * a.ld, r1 - r0, a.cols, a.ld}, b,
                       View{c.p + r0 * c.ld, r1 - r0, c.cols, c.ld});
        });
        return;
    }
    // C = A^T op(B) sums over the rows of A: partial products per row chunk, added in order.
    const Index chunks = chunk_count(k, work);
    // The chunked path below pairs rows of A with the same rows of B, which fits only an
    // untransposed B. With both transposed the product runs whole.
    if (chunks == 1 || trans_b) return gemm_block(true, trans_b, a, b, c);
    const Index step = (k + chunks - 1) / chunks;
    // Every chunk contributes to all of C, so each gets a private m by n buffer. This costs up to
    // four times the size of the result.
    std::vector<std::vector<double>> partial(static_cast<std::size_t>(chunks));
    run_chunks(chunks, [&](Index i) {
        const Index r0 = i * step, r1 = std::min(k, r0 + step);
        auto &buf = partial[std::size_t(i)];
        buf.assign(std::size_t(m * n), 0.0);
        if (r0 >= r1) return;
        gemm_block(true, false, CView{a.p + r0 * a.ld, r1 - r0, a.cols, a.ld},
                   CView{b.p + r0 * b.ld, r1 - r0, b.cols, b.ld}, View{buf.data(), m, n, n});
    });
    // Added in chunk order, not in order of completion: floating-point sums depend on order, and
    // this keeps the result independent of thread timing. Going row by row respects the stride of
    // c.
    for (Index r = 0; r < m; ++r) {
        double *row = c.p + r * c.ld;
        for (Index j = 0; j < n; ++j) row[j] = partial[0][std::size_t(r * n + j)];
        for (Index i = 1; i < chunks; ++i) {
            const double *src = partial[std::size_t(i)].data() + r * n;
            for (Index j = 0; j < n; ++j) row[j] += src[j];
        }
    }
}

// The element-wise steps are written as array expressions: the library vectorises them
// itself, where plain loops with a comparison inside would stay scalar and branchy.
using Arr = Eigen::Array<double, Eigen::Dynamic, 1>;
using CArrMap = Eigen::Map<const Arr>;
using ArrMap = Eigen::Map<Arr>;
using RowVec = Eigen::Matrix<double, 1, Eigen::Dynamic>;

// Adds b to every row of the product. b must hold z.cols values.
void affine(CView x, CView w, const double *b, View z) {
    gemm(false, false, x, w, z);
    mmap(z).rowwise() += Eigen::Map<const RowVec>(b, z.cols);
}

void relu(const double *z, double *a, Index n) {
    // max(z, 0) with NaN kept, as NumPy's maximum does: the library keeps its left operand
    // when either side is NaN.
    ArrMap(a, n) = CArrMap(z, n).cwiseMax(0.0);
}

// The factor is 1 where z is above zero and 0 elsewhere, including at exactly zero and for NaN.
void relu_backward(const double *da, const double *z, double *dz, Index n) {
    ArrMap(dz, n) = CArrMap(da, n) * (CArrMap(z, n) > 0.0).cast<double>();
}

void multiply(const double *a, const double *b, double *out, Index n) {
    ArrMap(out, n) = CArrMap(a, n) * CArrMap(b, n);
}

double sum_squares(const double *p, Index n) { return CArrMap(p, n).square().sum(); }

// Fills the weight, bias and, if dx has a pointer, input gradients. dx is computed from dz as
// given and is not scaled by the clipping below.
DenseGrads dense_backward(CView x, CView w, CView dz, View dw, double *db, View dx, const double *mask,
                          double clip_value) {
    gemm(true, false, x, dz, dw);
    const Index out = dz.cols;
    Eigen::Map<RowVec> DB(db, out);
    DB = cmap(dz).colwise().sum();
    if (dx.p) {
        gemm(false, true, dz, w, dx);
        // The mask is read as packed rows without a stride, so it must hold dx.rows * dx.cols
        // values.
        if (mask) mmap(dx).array() *= Eigen::Map<const RowMat>(mask, dx.rows, dx.cols).array();
    }
    auto DW = mmap(dw);
    // Weights and biases share one norm, so clipping keeps their relative direction. The norm
    // returned is the one before clipping. With norm 10 and limit 5, the scale is 5 / 10.00001,
    // which lands just under the limit. A NaN norm fails the comparison and nothing is scaled.
    const double total = std::sqrt(DW.squaredNorm() + DB.squaredNorm());
    DenseGrads res{total, false};
    if (total > clip_value) {
        const double scale = clip_value / (total + 1e-5);
        DW *= scale;
        DB *= scale;
        res.clipped = true;
    }
    return res;
}

void softmax_rows(CView x, View out) {
    for (Index r = 0; r < x.rows; ++r) {
        const double *in = x.p + r * x.ld;
        double *o = out.p + r * out.ld;
        if (x.cols == 0) continue;
        // Subtracting the row maximum makes the largest exponent 0, so exp cannot overflow for
        // finite inputs. The row 1000, 1001 becomes 0.368 and 1, then 0.269 and 0.731.
        double mx = in[0];
        for (Index j = 1; j < x.cols; ++j) mx = std::max(mx, in[j]);
        double s = 0.0;
        for (Index j = 0; j < x.cols; ++j) {
            o[j] = std::exp(in[j] - mx);
            s += o[j];
        }
        for (Index j = 0; j < x.cols; ++j) o[j] /= s;
    }
}

// Gradients and moments are packed gr by gc arrays, while param has its own row stride pld. With a
// null param only the moments are updated. bc1 and bc2 are used as divisors and must not be zero.
void adam_update(const AdamArgs &a, const double *g, Index gr, Index gc, const double *m_old, const double *v_old,
                 double *m_new, double *v_new, double *v_max, double *param, Index pr, Index pc, Index pld) {
    // Decay shrinks the weights directly and does not enter the gradient, so the moments never see
    // it. With lr 0.1 and decay 0.01, a weight of 2 becomes 1.998 before the step.
    if (a.decay && param) {
        const double f = a.lr * a.weight_decay;
        for (Index r = 0; r < pr; ++r) {
            double *row = param + r * pld;
            for (Index j = 0; j < pc; ++j) row[j] -= f * row[j];
        }
    }
    const Index n = gr * gc;
    const double s = a.grad_scale;
    for (Index i = 0; i < n; ++i) {
        const double gi = s == 1.0 ? g[i] : g[i] * s;
        m_new[i] = a.beta1 * m_old[i] + (1.0 - a.beta1) * gi;
        v_new[i] = a.beta2 * v_old[i] + (1.0 - a.beta2) * (gi * gi);
    }
    // v_max is both input and output: it must carry the largest values from earlier steps, and it
    // then replaces v_new in the denominator.
    if (v_max)
        for (Index i = 0; i < n; ++i) v_max[i] = std::max(v_max[i], v_new[i]);
    if (!param) return;
    // The step covers only the area both shapes share: a 3 by 4 gradient changes the first 4
    // columns of a 3 by 5 parameter.
    const Index rows = std::min(gr, pr), cols = std::min(gc, pc);
    const double *vsrc = v_max ? v_max : v_new;
    for (Index r = 0; r < rows; ++r) {
        double *prow = param + r * pld;
        const double *mrow = m_new + r * gc;
        const double *vrow = vsrc + r * gc;
        for (Index j = 0; j < cols; ++j) {
            const double m_hat = mrow[j] / a.bc1;
            const double v_hat = vrow[j] / a.bc2;
            // With m 0.2, bc1 0.1, v 0.004 and bc2 0.001, the corrected values are 2 and 4, so the
            // weight moves by almost exactly lr. eps is added after the root and keeps the divisor
            // above zero when v is 0.
            prow[j] -= a.lr * m_hat / (std::sqrt(v_hat) + a.eps);
        }
    }
}

}  // namespace cim::densek
