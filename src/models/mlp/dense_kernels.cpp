#include "models/mlp/dense_kernels.hpp"

#include "core/isa.hpp"

#include <Eigen/Dense>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The baseline build of the product: the same body as the wider builds, for this unit's
// own target.
#define CIM_GEMM_FN gemm_block_baseline
#define CIM_GATHER_FN gather_rows_baseline
#define CIM_GATHER_BLOCK 16
#include "models/mlp/dense_gemm_simd.hpp"
#undef CIM_GEMM_FN
#undef CIM_GATHER_FN
#undef CIM_GATHER_BLOCK

namespace cim::densek {
namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
using MMap = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;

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

using BlockFn = void (*)(bool, bool, CView, CView, View);
using GatherFn = void (*)(const Index *, const Index *, const double *, Index, Index, CView, View);
std::atomic<bool> g_force_portable{false};
std::atomic<bool> g_force_dense{false};
std::atomic<long long> g_sparse_products{0};

struct Picked {
    BlockFn fn;
    GatherFn gather;
    isa::Road road;
};

// The widest build of the products that the chosen road allows.
Picked build_for(isa::Road road) {
    if (road >= isa::Road::avx512 && gemm_avx512_built())
        return {&gemm_block_avx512, &gather_rows_avx512, isa::Road::avx512};
    if (road >= isa::Road::avx2 && gemm_avx2_built()) return {&gemm_block_avx2, &gather_rows_avx2, isa::Road::avx2};
    return {&gemm_block_baseline, &gather_rows_baseline, isa::Road::portable};
}

// Chosen at the first product; throws (on the calling thread, before any helper runs a
// chunk) while the instruction-set cap is not a valid one.
const Picked &picked() {
    static const Picked p = build_for(isa::chosen());
    return p;
}

const Picked &in_force() {
    static const Picked portable = build_for(isa::Road::portable);
    const Picked &p = picked();
    return g_force_portable.load() ? portable : p;
}

const isa::Family kFamily("mlp", [] { return in_force().road; });

void gemm_block(bool trans_a, bool trans_b, CView a, CView b, View c) { in_force().fn(trans_a, trans_b, a, b, c); }

void gather_rows(const Index *ptr, const Index *idx, const double *val, Index o0, Index o1, CView src, View out) {
    in_force().gather(ptr, idx, val, o0, o1, src, out);
}

Index chunk_count(Index rows, double work) {
    if (work < kSplitWork) return 1;
    return std::clamp<Index>(rows / kMinChunkRows, 1, kMaxChunks);
}

// Helper threads for the chunks of large products. Started on the first large product (never
// at import), kept waiting between products, and forgotten in a forked child, which starts
// its own when it needs them. The calling thread works through the chunks too and never
// waits for a helper to wake up: helpers take whatever chunks are still unclaimed.
class Workers {
public:
    static Workers *get() {
        static std::once_flag once;
        std::call_once(once, [] {
            pthread_atfork(nullptr, nullptr, [] {
                // The child has none of the parent's threads: start afresh when needed.
                instance() = nullptr;
                create_mu() = new std::mutex;
            });
        });
        std::lock_guard<std::mutex> lock(*create_mu());
        if (!instance()) instance() = new Workers(helpers_wanted());  // lives as long as the process
        return instance();
    }

    void run(Index n, const std::function<void(Index)> &job) {
        auto task = std::make_shared<Task>(job, n);
        {
            std::lock_guard<std::mutex> lock(mu_);
            current_ = task;
            ++generation_;
        }
        wake_.notify_all();
        task->work();
        std::unique_lock<std::mutex> lock(task->mu);
        task->cv.wait(lock, [&] { return task->finished == task->total; });
    }

private:
    struct Task {
        Task(const std::function<void(Index)> &j, Index n) : job(j), total(n) {}
        const std::function<void(Index)> &job;
        const Index total;
        std::atomic<Index> next{0};
        std::mutex mu;
        std::condition_variable cv;
        Index finished = 0;
        void work() {
            for (Index i = next.fetch_add(1); i < total; i = next.fetch_add(1)) {
                job(i);
                std::lock_guard<std::mutex> lock(mu);
                if (++finished == total) cv.notify_all();
            }
        }
    };

    explicit Workers(unsigned helpers) {
        for (unsigned i = 0; i < helpers; ++i) std::thread([this] { loop(); }).detach();
    }
    static Workers *&instance() {
        static Workers *w = nullptr;
        return w;
    }
    static std::mutex *&create_mu() {
        static std::mutex *m = new std::mutex;
        return m;
    }
    static unsigned helpers_wanted() {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        return unsigned(std::min<Index>(Index(hw), kMaxChunks)) - 1;
    }
    void loop() {
        unsigned long seen = 0;
        for (;;) {
            std::shared_ptr<Task> task;
            {
                std::unique_lock<std::mutex> lock(mu_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                task = current_;
            }
            if (task) task->work();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::shared_ptr<Task> current_;
    unsigned long generation_ = 0;
};

// Run task(i) for i in [0, n): spread over the helper threads when threads are on.
template <class Task>
void run_chunks(Index n, Task &&task) {
    picked();  // the road's choice, and its error, stay on the calling thread
    if (n > 1 && g_threads_on.load() && std::thread::hardware_concurrency() > 1) {
        const std::function<void(Index)> job = [&](Index i) { task(i); };
        Workers::get()->run(n, job);
        return;
    }
    for (Index i = 0; i < n; ++i) task(i);
}

}  // namespace

void enable_threads(bool on) { g_threads_on.store(on); }
void force_dense_products(bool on) { g_force_dense.store(on); }
bool dense_products_forced() { return g_force_dense.load(); }
long long sparse_product_count() { return g_sparse_products.load(); }
void force_portable_gemm(bool on) { g_force_portable.store(on); }
void gemm_here(bool trans_a, bool trans_b, CView a, CView b, View c) { gemm_block(trans_a, trans_b, a, b, c); }

void gemm(bool trans_a, bool trans_b, CView a, CView b, View c) {
    const Index m = c.rows, n = c.cols;
    const Index k = trans_a ? a.rows : a.cols;
    if (m == 0 || n == 0) return;
    if (k == 0) {
        mmap(c).setZero();
        return;
    }
    const double work = double(m) * double(n) * double(k);
    if (!trans_a) {
        // Rows of C come from rows of A: independent row chunks.
        const Index chunks = chunk_count(m, work);
        if (chunks == 1) return gemm_block(false, trans_b, a, b, c);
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
    if (chunks == 1 || trans_b) return gemm_block(true, trans_b, a, b, c);
    const Index step = (k + chunks - 1) / chunks;
    std::vector<std::vector<double>> partial(static_cast<std::size_t>(chunks));
    run_chunks(chunks, [&](Index i) {
        const Index r0 = i * step, r1 = std::min(k, r0 + step);
        auto &buf = partial[std::size_t(i)];
        buf.assign(std::size_t(m * n), 0.0);
        if (r0 >= r1) return;
        gemm_block(true, false, CView{a.p + r0 * a.ld, r1 - r0, a.cols, a.ld},
                   CView{b.p + r0 * b.ld, r1 - r0, b.cols, b.ld}, View{buf.data(), m, n, n});
    });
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

void affine(CView x, CView w, const double *b, View z, double *a) {
    const Index m = z.rows, n = z.cols;
    if (m == 0 || n == 0) return;
    const Eigen::Map<const RowVec> bias(b, n);
    auto rows = [&](Index r0, Index r1) {
        const View zs{z.p + r0 * z.ld, r1 - r0, n, z.ld};
        if (x.cols == 0)
            mmap(zs).setZero();
        else
            gemm_block(false, false, CView{x.p + r0 * x.ld, r1 - r0, x.cols, x.ld}, w, zs);
        mmap(zs).rowwise() += bias;
        if (a)
            for (Index r = r0; r < r1; ++r) relu(z.p + r * z.ld, a + r * z.ld, n);
    };
    const Index chunks = chunk_count(m, double(m) * double(n) * double(x.cols));
    if (chunks == 1) return rows(0, m);
    const Index step = (m + chunks - 1) / chunks;
    run_chunks(chunks, [&](Index i) {
        const Index r0 = i * step, r1 = std::min(m, r0 + step);
        if (r0 < r1) rows(r0, r1);
    });
}

// A product from the compressed rows costs about this many times what the dense product
// costs per stored value (it gathers rows instead of streaming blocks): inputs with a larger
// share of non-zeros keep the dense road.
constexpr double kSparseMaxShare = 0.125;
// Fewer rows than this keep the dense road: the checks of the other operand would cost more
// than the product saves.
constexpr Index kSparseMinRows = 16;

bool compress_sparse(CView x, SparseRows &out) {
    out = SparseRows{};
    const Index m = x.rows, k = x.cols;
    if (m < kSparseMinRows || k == 0 || g_force_dense.load()) return false;
    const Index budget = Index(kSparseMaxShare * double(m) * double(k));
    out.rows = m;
    out.cols = k;
    out.row_ptr.resize(std::size_t(m + 1));
    // Room for the budget and one more row: every value is written and the count moves past
    // the non-zeros only, so the scan has no branch per value.
    out.row_col.resize(std::size_t(budget + k));
    out.row_val.resize(std::size_t(budget + k));
    Index *col = out.row_col.data();
    double *val = out.row_val.data();
    Index count = 0;
    out.row_ptr[0] = 0;
    for (Index r = 0; r < m; ++r) {
        const double *row = x.p + r * x.ld;
        for (Index j = 0; j < k; ++j) {
            const double v = row[j];
            col[count] = j;
            val[count] = v;
            count += v != 0.0;
        }
        out.row_ptr[std::size_t(r + 1)] = count;
        // Past the budget, or well past its share of it so far (dense rows stop early).
        if (count > budget || double(count) > 2.0 * kSparseMaxShare * double(k) * double(r + 1) + double(k)) {
            out = SparseRows{};
            return false;
        }
    }
    out.row_col.resize(std::size_t(count));
    out.row_val.resize(std::size_t(count));
    out.row_col.shrink_to_fit();
    out.row_val.shrink_to_fit();
    // By columns: a counting pass, then the values placed in row order.
    const std::size_t nnz = out.row_val.size();
    out.col_ptr.assign(std::size_t(k + 1), 0);
    for (std::size_t i = 0; i < nnz; ++i) ++out.col_ptr[std::size_t(out.row_col[i] + 1)];
    for (Index j = 0; j < k; ++j) out.col_ptr[std::size_t(j + 1)] += out.col_ptr[std::size_t(j)];
    out.col_row.resize(nnz);
    out.col_val.resize(nnz);
    std::vector<Index> fill(out.col_ptr.begin(), out.col_ptr.end() - 1);
    for (Index r = 0; r < m; ++r)
        for (Index i = out.row_ptr[std::size_t(r)]; i < out.row_ptr[std::size_t(r + 1)]; ++i) {
            const std::size_t at = std::size_t(fill[std::size_t(out.row_col[std::size_t(i)])]++);
            out.col_row[at] = r;
            out.col_val[at] = out.row_val[std::size_t(i)];
        }
    return true;
}

bool all_finite(CView v) {
    // A non-finite value times zero is NaN, and NaN stays in a sum: one vectorised pass.
    double s = 0.0;
    for (Index r = 0; r < v.rows; ++r) s += (CArrMap(v.p + r * v.ld, v.cols) * 0.0).sum();
    return s == 0.0;
}

void sparse_affine(const SparseRows &x, CView w, const double *b, View z, double *a) {
    const Index m = z.rows, n = z.cols;
    if (m == 0 || n == 0) return;
    g_sparse_products.fetch_add(1, std::memory_order_relaxed);
    const Eigen::Map<const RowVec> bias(b, n);
    auto rows = [&](Index r0, Index r1) {
        gather_rows(x.row_ptr.data(), x.row_col.data(), x.row_val.data(), r0, r1, w, z);
        const View zs{z.p + r0 * z.ld, r1 - r0, n, z.ld};
        mmap(zs).rowwise() += bias;
        if (a)
            for (Index r = r0; r < r1; ++r) relu(z.p + r * z.ld, a + r * z.ld, n);
    };
    const Index chunks = chunk_count(m, double(x.row_val.size()) * double(n) + double(m) * double(n));
    if (chunks == 1) return rows(0, m);
    const Index step = (m + chunks - 1) / chunks;
    run_chunks(chunks, [&](Index i) {
        const Index r0 = i * step, r1 = std::min(m, r0 + step);
        if (r0 < r1) rows(r0, r1);
    });
}

void relu(const double *z, double *a, Index n) {
    // max(z, 0) with NaN kept, as NumPy's maximum does: the library keeps its left operand
    // when either side is NaN.
    ArrMap(a, n) = CArrMap(z, n).cwiseMax(0.0);
}

void relu_backward(const double *da, const double *z, double *dz, Index n) {
    ArrMap(dz, n) = CArrMap(da, n) * (CArrMap(z, n) > 0.0).cast<double>();
}

void multiply(const double *a, const double *b, double *out, Index n) {
    ArrMap(out, n) = CArrMap(a, n) * CArrMap(b, n);
}

double sum_squares(const double *p, Index n) { return CArrMap(p, n).square().sum(); }

DenseGrads dense_backward(CView x, CView w, CView dz, View dw, double *db, View dx, const double *mask,
                          double clip_value, const double *relu_z, Index relu_ld, const SparseRows *xs) {
    const Index n = dz.rows, in = x.cols, out = dz.cols;
    Eigen::Map<RowVec> DB(db, out);
    auto DW = mmap(dw);
    // Both products read dz by rows, so one pass over row chunks serves them: each chunk
    // adds its share of dW and db (summed afterwards in chunk order) and fills its rows of dx.
    // From compressed rows, dW is a product of its own over the whole (masked) dz afterwards.
    const double nio = double(n) * double(in) * double(out);
    const Index chunks = chunk_count(n, xs ? (dx.p ? nio : 0.0) + double(n) * double(out) : 2.0 * nio);
    const Index step = chunks > 1 ? (n + chunks - 1) / chunks : n;
    std::vector<std::vector<double>> part_w(std::size_t(chunks > 1 && !xs ? chunks : 0));
    std::vector<std::vector<double>> part_b(std::size_t(chunks > 1 ? chunks : 0));
    // The masked dz of every row, kept for the sparse product of dW.
    std::vector<double> masked_all(xs && relu_z ? std::size_t(n * out) : 0);
    auto chunk = [&](Index i) {
        const Index r0 = i * step, r1 = std::min(n, r0 + step);
        View dwv = dw;
        double *dbp = db;
        if (chunks > 1) {
            if (!xs) {
                part_w[std::size_t(i)].assign(std::size_t(in * out), 0.0);
                dwv = View{part_w[std::size_t(i)].data(), in, out, std::max<Index>(out, 1)};
            }
            part_b[std::size_t(i)].assign(std::size_t(out), 0.0);
            dbp = part_b[std::size_t(i)].data();
        }
        Eigen::Map<RowVec> B(dbp, out);
        B.setZero();
        if (r0 >= r1) {
            if (!xs) mmap(dwv).setZero();
            return;
        }
        const CView xs_rows{x.p + r0 * x.ld, r1 - r0, in, x.ld};
        CView dzs{dz.p + r0 * dz.ld, r1 - r0, out, dz.ld};
        std::unique_ptr<double[]> masked;  // every entry is written below: no zero fill
        if (relu_z) {
            double *dst = xs ? masked_all.data() + r0 * out : (masked.reset(new double[std::size_t((r1 - r0) * out)]),
                                                              masked.get());
            for (Index r = r0; r < r1; ++r)
                relu_backward(dz.p + r * dz.ld, relu_z + r * relu_ld, dst + (r - r0) * out, out);
            dzs = CView{dst, r1 - r0, out, std::max<Index>(out, 1)};
        }
        if (!xs) gemm_block(true, false, xs_rows, dzs, dwv);
        auto DZ = cmap(dzs);
        for (Index r = 0; r < DZ.rows(); ++r) B += DZ.row(r);  // row by row: contiguous, vectorised
        if (dx.p) {
            const View dxs{dx.p + r0 * dx.ld, r1 - r0, dx.cols, dx.ld};
            gemm_block(false, true, dzs, w, dxs);
            if (mask) mmap(dxs).array() *= Eigen::Map<const RowMat>(mask + r0 * dx.cols, r1 - r0, dx.cols).array();
        }
    };
    if (chunks > 1) {
        run_chunks(chunks, chunk);
        if (!xs) {
            DW = mmap(View{part_w[0].data(), in, out, std::max<Index>(out, 1)});
            for (Index i = 1; i < chunks; ++i)
                DW += mmap(View{part_w[std::size_t(i)].data(), in, out, std::max<Index>(out, 1)});
        }
        DB = Eigen::Map<const RowVec>(part_b[0].data(), out);
        for (Index i = 1; i < chunks; ++i) DB += Eigen::Map<const RowVec>(part_b[std::size_t(i)].data(), out);
    } else {
        chunk(0);
    }
    if (xs && in > 0 && out > 0) {
        // dW row j = sum over column j's non-zeros (rows increasing) of x[r][j] dz[r]: each
        // row of dW summed on its own, so the split below never changes a value.
        g_sparse_products.fetch_add(1, std::memory_order_relaxed);
        const CView src = relu_z ? CView{masked_all.data(), n, out, std::max<Index>(out, 1)} : dz;
        const Index wchunks = chunk_count(in, double(xs->col_val.size()) * double(out) + double(in) * double(out));
        const Index wstep = (in + wchunks - 1) / wchunks;
        run_chunks(wchunks, [&](Index i) {
            const Index j0 = i * wstep, j1 = std::min(in, j0 + wstep);
            if (j0 < j1) gather_rows(xs->col_ptr.data(), xs->col_row.data(), xs->col_val.data(), j0, j1, src, dw);
        });
    }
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

void adam_moments(const AdamArgs &a, const double *g, Index n, const double *m_old, const double *v_old,
                  double *m_new, double *v_new, double *v_max) {
    const double s = a.grad_scale;
    for (Index i = 0; i < n; ++i) {
        const double gi = s == 1.0 ? g[i] : g[i] * s;
        m_new[i] = a.beta1 * m_old[i] + (1.0 - a.beta1) * gi;
        v_new[i] = a.beta2 * v_old[i] + (1.0 - a.beta2) * (gi * gi);
    }
    if (v_max)
        for (Index i = 0; i < n; ++i) v_max[i] = std::max(v_max[i], v_new[i]);
}

void decay_in_place(double *p, Index n, double factor) {
    for (Index i = 0; i < n; ++i) p[i] -= factor * p[i];
}

void adam_block_update(const double *m, const double *v, Index mr, Index mc, double *p, Index pr, Index pc,
                       double lr, double bc1, double bc2, double eps) {
    const Index rows = std::min(mr, pr), cols = std::min(mc, pc);
    for (Index r = 0; r < rows; ++r) {
        double *prow = p + r * pc;
        const double *mrow = m + r * mc, *vrow = v + r * mc;
        for (Index j = 0; j < cols; ++j) prow[j] -= lr * (mrow[j] / bc1) / (std::sqrt(vrow[j] / bc2) + eps);
    }
}

}  // namespace cim::densek
