/*
 * Approximate nearest-neighbour search over float32 rows, kept as a layered graph with Euclidean
 * or cosine distance. An insert appends the row, walks greedily down from the entry point, then on
 * each layer it shares with the graph runs a beam search, picks diverse neighbours and links both
 * ways, pruning lists that grow too long. A search walks down to layer 0, runs one beam there and
 * sorts it. Beams work in per-thread buffers and leave negated distances that the caller must
 * flip. Replacing the rows marks the state dirty, and the graph is checked before links are
 * followed again.
 */
#include "models/memory/hnsw.hpp"

#include "core/isa.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cim::hnsw {

// ---------------------------------------------------------------- float32 kernels

namespace {

// Returns the squared distance; the callers take the root. The four partial sums and their closing
// order fix the float rounding, so reordering them can change the last bits. For differences 1, 2,
// 3, 4, 5 the sums are 1, 4, 9, 16, the tail adds 25 to the first, and (26 + 4) + (9 + 16) = 55.
float l2_plain(const float *a, const float *b, size_t n) {
    float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1], d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i < n; ++i) {
        float d = a[i] - b[i];
        s0 += d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

float dot_plain(const float *a, const float *b, size_t n) {
    float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f;
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

#if defined(__x86_64__)
// Adds the eight lanes by folding: the upper half onto the lower gives x0..x3, the odd lanes are
// added to the even ones, and the last step adds x2 + x3 to x0 + x1.
__attribute__((target("avx2,fma"))) inline float hsum256(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    __m128 sh = _mm_movehdup_ps(lo);
    __m128 s = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, s);
    s = _mm_add_ss(s, sh);
    return _mm_cvtss_f32(s);
}

// Two accumulators let consecutive fused multiply-adds run without waiting for each other. A width
// of 27 takes one step of 16, one of 8 and three scalar steps. The loads are unaligned, so rows
// need no special alignment. The function may run only on a processor with AVX2 and FMA, which is
// why it is reached through the road choice.
__attribute__((target("avx2,fma"))) float l2_avx2(const float *a, const float *b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
        acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    }
    float s = hsum256(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) {
        float d = a[i] - b[i];
        s += d * d;
    }
    return s;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float *a, const float *b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    float s = hsum256(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

#define CIM_HNSW_AVX2 1
#endif

// The distance kernels of the chosen road, picked at first use (an index's construction, so a
// cap that is not a valid one fails there, before any state changes, with the error).
using Kernel = float (*)(const float *, const float *, size_t);
struct Kernels {
    Kernel l2, dot;
    isa::Road road;
};

const Kernels &kernels() {
    // A function-local static is initialised once, so the choice holds for the whole process. If
    // the initialiser throws, the static stays uninitialised and the next call tries again.
    static const Kernels k = []() -> Kernels {
#ifdef CIM_HNSW_AVX2
        if (isa::chosen(isa::Road::avx2) == isa::Road::avx2) return {l2_avx2, dot_avx2, isa::Road::avx2};
#else
        // The result is unused, but the call still has to run so that an invalid cap raises on
        // this platform too.
        isa::chosen(isa::Road::portable);
#endif
        return {l2_plain, dot_plain, isa::Road::portable};
    }();
    return k;
}

const isa::Family kFamily("memory", [] { return kernels().road; });

// ---------------------------------------------------------------- binary heaps
// The heap discipline of the layer search: array-based min-heaps with the classic
// sift-down/sift-up pair, so equal pairs settle in a fixed, reproducible order.

inline void sift_down(Pair *h, size_t start, size_t pos) {
    // Despite its name this moves the item towards the root, as in Python's heapq: larger parents
    // slide down into the hole, and the item is written once at its final place. start is the root
    // of the subtree and is not passed.
    Pair item = h[pos];
    while (pos > start) {
        size_t parent = (pos - 1) >> 1;
        if (pair_less(item, h[parent])) {
            h[pos] = h[parent];
            pos = parent;
            continue;
        }
        break;
    }
    h[pos] = item;
}

// Moves the hole down to a leaf along the smaller children without looking at the item, then lets
// sift_down bring the item back up. On 9, 2, 3, 4 from position 0, the 2 and the 4 move up and 9
// lands at the leaf, giving 2, 4, 3, 9. Comparing the item on the way down would settle ties
// differently.
inline void sift_up(Pair *h, size_t end, size_t pos) {
    size_t start = pos;
    Pair item = h[pos];
    size_t child = 2 * pos + 1;
    while (child < end) {
        size_t right = child + 1;
        if (right < end && !pair_less(h[child], h[right])) child = right;
        h[pos] = h[child];
        pos = child;
        child = 2 * pos + 1;
    }
    h[pos] = item;
    sift_down(h, start, pos);
}

inline void heap_push(std::vector<Pair> &h, Pair p) {
    h.push_back(p);
    sift_down(h.data(), 0, h.size() - 1);
}

inline Pair heap_pop(std::vector<Pair> &h) {
    // The heap must not be empty. The last element takes the root's place and is sifted from
    // there.
    Pair last = h.back();
    h.pop_back();
    if (!h.empty()) {
        Pair top = h[0];
        h[0] = last;
        sift_up(h.data(), h.size(), 0);
        return top;
    }
    return last;
}

inline void heapify(std::vector<Pair> &h) {
    // Leaves are heaps already, so the work starts at the last parent and goes back to the root:
    // for 5 elements, positions 1 and 0.
    for (size_t i = h.size() / 2; i-- > 0;) sift_up(h.data(), h.size(), i);
}

// Visited marks: one epoch number per search instead of clearing a set.
struct Visited {
    std::vector<uint32_t> marks;
    uint32_t epoch = 0;
    // Must run before each search. New marks are 0 and the epoch is never 0 during a search, so
    // they read as unvisited; marks left by another index on this thread carry older epochs. When
    // the counter wraps to 0, old marks could match again, so they are cleared and counting
    // restarts at 1.
    void start(size_t n) {
        if (marks.size() < n) marks.resize(std::max(n, marks.size() * 2), 0);
        if (++epoch == 0) {
            std::fill(marks.begin(), marks.end(), 0);
            epoch = 1;
        }
    }
    bool test_and_set(int32_t id) {
        uint32_t &m = marks[static_cast<size_t>(id)];
        if (m == epoch) return true;
        m = epoch;
        return false;
    }
};

// Per-thread working memory of the searches, kept between calls so that a search
// allocates nothing once the buffers have grown.
struct Scratch {
    Visited vis;
    std::vector<Pair> cand, found;
    std::vector<int32_t> fresh;  // unvisited neighbours of the node being expanded
    std::vector<double> dists;   // and their distances
};
// Shared by all indexes searched on a thread, so the contents of found must be read or copied
// before the next beam starts there.
thread_local Scratch tl_scratch;

// Beam search on one layer; the beam is left in sc.found in heap order with negated
// distances. dist(id) is the distance from the query to node id.
template <class Dist>
inline void beam(const std::vector<std::vector<Links>> &links, size_t n, Dist &&dist, Scratch &sc,
                 const int32_t *eps, size_t neps, int64_t ef, size_t L) {
    Visited &vis = sc.vis;
    vis.start(n);
    std::vector<Pair> &candidates = sc.cand;
    std::vector<Pair> &found = sc.found;
    std::vector<int32_t> &fresh = sc.fresh;
    std::vector<double> &dists = sc.dists;
    candidates.clear();
    found.clear();
    // Entry points are marked before the loop, so none is offered again as a neighbour. They must
    // be distinct, since this loop ignores the result of test_and_set and a repeated id would
    // enter the beam twice.
    for (size_t i = 0; i < neps; ++i) vis.test_and_set(eps[i]);
    for (size_t i = 0; i < neps; ++i) candidates.push_back({dist(eps[i]), eps[i]});
    heapify(candidates);
    // Both are min-heaps: candidates has the nearest open node on top, while negation puts the
    // farthest kept node on top of found. Distances 1, 4, 2 are stored as -1, -4, -2, with -4 at
    // the root.
    for (const Pair &p : candidates) found.push_back({-p.d, p.id});
    heapify(found);

    while (!candidates.empty()) {
        Pair c = heap_pop(candidates);
        double worst = -found[0].d;
        // Once the beam is full and the nearest open node is farther than its worst member, the
        // search stops. With ef = 3 and a beam of 1, 2, 4, a candidate at 5 ends it and one at 3
        // is expanded.
        if (c.d > worst && static_cast<int64_t>(found.size()) >= ef) break;
        const Links &nbrs = links[static_cast<size_t>(c.id)][L];
        const int32_t *nb_ids = nbrs.data();
        const size_t cnt = nbrs.size();
        // Ask for every neighbour's row before the first distance: the rows are scattered
        // over the whole block, and one row ahead is too short a notice to hide a miss.
        for (size_t j = 0; j < cnt; ++j) {
            __builtin_prefetch(vis.marks.data() + nb_ids[j]);
            dist.prefetch(nb_ids[j]);
        }
        // Three passes over the neighbours, in list order: mark the unvisited ones, measure
        // them (independent computations, no branch between them), then offer each to the
        // beam exactly as a single pass would.
        if (fresh.size() < cnt) {
            fresh.resize(cnt);
            dists.resize(cnt);
        }
        int32_t *fr = fresh.data();
        size_t m = 0;
        uint32_t *marks = vis.marks.data();
        const uint32_t epoch = vis.epoch;
        for (size_t j = 0; j < cnt; ++j) {
            const int32_t nb = nb_ids[j];
            uint32_t &mk = marks[static_cast<size_t>(nb)];
            const bool is_new = mk != epoch;
            mk = epoch;
            // The id is written every time, but the position advances only for a new node, so a
            // visited one is overwritten by the next. For neighbours 7, 3, 9 with 3 visited, the
            // buffer ends as 7, 9 and m is 2.
            fr[m] = nb;
            m += is_new;
        }
        double *ds = dists.data();
        for (size_t j = 0; j < m; ++j) ds[j] = dist(fr[j]);
        for (size_t j = 0; j < m; ++j) {
            const int32_t nb = fr[j];
            const double d = ds[j];
            // Read again for each neighbour, because the previous one may have pushed out the
            // worst. In a full beam a node that merely equals the worst is not taken.
            worst = -found[0].d;
            if (d < worst || static_cast<int64_t>(found.size()) < ef) {
                heap_push(candidates, {d, nb});
                heap_push(found, {-d, nb});
                if (static_cast<int64_t>(found.size()) > ef) heap_pop(found);
            }
        }
    }
}

// Greedy descent from `cur` through layers from .. down_to_exclusive + 1: on each layer,
// move to the nearest neighbour while it is strictly nearer. This is the width-one beam
// search: its beam only ever holds the latest, strictly nearer node.
template <class Dist>
inline int32_t greedy(const std::vector<std::vector<Links>> &links, Dist &&dist, int32_t cur, int64_t from,
                      int64_t down_to_exclusive) {
    // Covers a new node whose level reaches or exceeds the top layer: there is nothing to walk,
    // and no distance is computed.
    if (from <= down_to_exclusive) return cur;
    double curd = dist(cur);
    for (int64_t layer = from; layer > down_to_exclusive; --layer) {
        const size_t L = static_cast<size_t>(layer);
        for (;;) {
            const Links &nbrs = links[static_cast<size_t>(cur)][L];
            // curd falls during the scan, so best ends as the nearest neighbour, and cur changes
            // after the list has been read. The strict comparison makes each move shorten the
            // distance, which rules out cycling between equally near nodes.
            int32_t best = cur;
            for (int32_t nb : nbrs) {
                double d = dist(nb);
                if (d < curd) {
                    curd = d;
                    best = nb;
                }
            }
            if (best == cur) break;
            cur = best;
        }
    }
    return cur;
}

// Distance from a fixed query to stored nodes, through the index's own formula.
struct GenericDist {
    // Holds a reference to the index and the caller's query pointer, so it must not outlive
    // either. qn is needed for the cosine metric alone.
    const Index &ix;
    const float *q;
    float qn;
    double operator()(int32_t id) const { return ix.distance_to(q, qn, id); }
    void prefetch(int32_t id) const { __builtin_prefetch(ix.vector(id)); }
};

// The layer-0 search and descent of a query, leaving the beam in sc.found.
template <class Dist>
inline void query_search(const Index &ix, Dist &&dist, Scratch &sc, int64_t ef) {
    // The entry point must be a real node; search returns early when it is -1.
    int32_t ep = greedy(ix.links, dist, static_cast<int32_t>(ix.entry_point), ix.max_level, 0);
    beam(ix.links, ix.size(), dist, sc, &ep, 1, ef, 0);
}

#if defined(__x86_64__)
// Euclidean rows whose width is a multiple of eight: the same kernel, inlined; common
// widths are fixed at compile time so that the kernel unrolls and keeps the query loaded.
template <size_t W>
struct L2Avx2Dist {
    const float *rows;
    size_t w;
    const float *q;
    // W = 0 stands for a width known only at run time, taken from w.
    size_t width() const { return W ? W : w; }
    __attribute__((target("avx2,fma"))) double operator()(int32_t id) const {
        return static_cast<double>(std::sqrt(l2_avx2(q, rows + static_cast<size_t>(id) * width(), width())));
    }
    void prefetch(int32_t id) const {
        const char *p = reinterpret_cast<const char *>(rows + static_cast<size_t>(id) * width());
        for (size_t off = 0; off < width() * sizeof(float); off += 64) __builtin_prefetch(p + off);
    }
};

// The target attribute is repeated on this wrapper because the compiler cannot inline an AVX2
// function into a caller built without it; flatten then pulls the whole search and the kernel into
// one body.
template <size_t W>
__attribute__((target("avx2,fma"), flatten)) void query_search_l2_avx2(const Index &ix, const float *rows,
                                                                        const float *q, Scratch &sc, int64_t ef) {
    L2Avx2Dist<W> dist{rows, ix.dim_for_kernels(), q};
    query_search(ix, dist, sc, ef);
}

void query_search_l2(const Index &ix, const float *rows, const float *q, Scratch &sc, int64_t ef) {
    switch (ix.dim_for_kernels()) {
        case 16: return query_search_l2_avx2<16>(ix, rows, q, sc, ef);
        case 32: return query_search_l2_avx2<32>(ix, rows, q, sc, ef);
        case 64: return query_search_l2_avx2<64>(ix, rows, q, sc, ef);
        default: return query_search_l2_avx2<0>(ix, rows, q, sc, ef);
    }
}
#endif

// Link lists are kept in ascending id order without duplicates. The binary search relies on that
// order, so code that writes a list must sort it, as prune and insert do.
void sorted_insert(Links &l, int32_t id) {
    auto it = std::lower_bound(l.begin(), l.end(), id);
    if (it == l.end() || *it != id) l.insert(it, id);
}

}  // namespace

float l2_squared(const float *a, const float *b, size_t n) { return kernels().l2(a, b, n); }
float dot(const float *a, const float *b, size_t n) { return kernels().dot(a, b, n); }

// ---------------------------------------------------------------- Index

Index::Index() {
    kernels();
    mL = 1.0 / std::log(16.0);
}

float Index::vector_norm(const float *v, size_t n) { return std::sqrt(kernels().dot(v, v, n)); }

// Copies the rows into a new block with room for at least 16 and recomputes their norms. An empty
// set leaves the width at -1. The links are not touched, so the dirty flag forces a check that
// they still fit the new row count before the graph is used.
void Index::set_vectors(const float *rows, size_t n, int64_t width) {
    size_t w = static_cast<size_t>(width < 0 ? 0 : width);
    size_t cap = std::max<size_t>(n, 16);
    std::shared_ptr<float[]> block(new float[cap * std::max<size_t>(w, 1)]);
    if (n && w) std::memcpy(block.get(), rows, n * w * sizeof(float));
    data_ = std::move(block);
    cap_ = cap;
    n_ = n;
    width_ = n ? width : -1;
    norms_.resize(n);
    for (size_t i = 0; i < n; ++i) norms_[i] = vector_norm(data_.get() + i * w, w);
    dirty_ = true;
}

void Index::set_width(int64_t width) {
    // The width is fixed once rows exist. On an empty index the block is dropped, so the next
    // append allocates one with the new stride.
    if (n_ != 0) return;
    width_ = width;
    data_.reset();
    cap_ = 0;
}

void Index::append_row(const float *v) {
    size_t w = row_stride();
    if (n_ == cap_ || !data_) {
        // Grow into a new block: rows already handed out keep the old block alive.
        size_t cap = std::max<size_t>(16, cap_ * 2);
        std::shared_ptr<float[]> block(new float[cap * std::max<size_t>(w, 1)]);
        if (n_ && w) std::memcpy(block.get(), data_.get(), n_ * w * sizeof(float));
        data_ = std::move(block);
        cap_ = cap;
    }
    // Without growth the row goes behind the existing ones in the same block, so rows handed out
    // earlier keep their values.
    if (w) std::memcpy(data_.get() + n_ * w, v, w * sizeof(float));
    norms_.push_back(vector_norm(data_.get() + n_ * w, w));
    ++n_;
}

void Index::require_metric() const {
    if (metric == Metric::Unknown) throw std::invalid_argument("Unknown Metric: " + metric_text);
}

double Index::distance(const float *a, float norm_a, const float *b, float norm_b) const {
    size_t w = row_stride();
    switch (metric) {
        case Metric::Euclidean:
            return static_cast<double>(std::sqrt(kernels().l2(a, b, w)));
        case Metric::Cosine: {
            // The small constant keeps the division defined for a zero vector, whose dot product
            // of 0 then gives distance 1. For (3, 4) and (4, 3) the dot product is 24 and the
            // norms are 5, so the distance is about 1 - 24/25 = 0.04.
            double denom = static_cast<double>(norm_a) * static_cast<double>(norm_b) + 1e-12;
            return 1.0 - static_cast<double>(kernels().dot(a, b, w)) / denom;
        }
        default:
            require_metric();
            return 0.0;
    }
}

void Index::ensure_consistent() const {
    // The full walk over the links runs only while the flag is set, and the flag is cleared only
    // when every check has passed, so a bad state is refused again on each call. Code that edits
    // links directly must set the flag to have its changes checked.
    if (!dirty_) return;
    const size_t n = n_;
    if (links.size() != n || levels.size() != n)
        throw std::out_of_range("HNSW state is inconsistent: vectors, neighbors and max_level_of differ in length");
    for (size_t i = 0; i < n; ++i) {
        for (size_t L = 0; L < links[i].size(); ++L) {
            for (int32_t nb : links[i][L]) {
                if (nb < 0 || static_cast<size_t>(nb) >= n)
                    throw std::out_of_range("HNSW state is inconsistent: node " + std::to_string(i) +
                                            " links to " + std::to_string(nb) + ", which is not a node");
                // A search that arrives at a node on layer L reads that node's own list for L, so
                // the target of a link must have that layer too.
                if (links[static_cast<size_t>(nb)].size() <= L)
                    throw std::out_of_range("HNSW state is inconsistent: node " + std::to_string(i) +
                                            " links to " + std::to_string(nb) + " on layer " + std::to_string(L) +
                                            ", which has no such layer");
            }
        }
    }
    if (entry_point != -1) {
        if (entry_point < 0 || static_cast<size_t>(entry_point) >= n)
            throw std::out_of_range("HNSW state is inconsistent: entry point " + std::to_string(entry_point) +
                                    " is not a node");
        int64_t top = std::max<int64_t>(max_level, 0);
        if (static_cast<int64_t>(links[static_cast<size_t>(entry_point)].size()) <= top)
            throw std::out_of_range("HNSW state is inconsistent: the entry point has no layer " + std::to_string(top));
    }
    dirty_ = false;
}

std::vector<Pair> Index::search_layer(const float *q, float qnorm, const std::vector<int32_t> &entry_points,
                                      int64_t ef, int64_t layer) const {
    Scratch &sc = tl_scratch;
    beam(links, n_, GenericDist{*this, q, qnorm}, sc, entry_points.data(), entry_points.size(), ef,
         static_cast<size_t>(layer));
    // Copied out of the thread's buffers before another beam reuses them. The result is in heap
    // order, not sorted by distance.
    std::vector<Pair> found(sc.found);
    for (Pair &p : found) p.d = -p.d;
    return found;
}

// Takes candidates nearest first and keeps one unless an already kept node is closer to it than
// the base point is. For a base at 0, candidates at 1, 1.5 and -2 and m = 2: 1 is kept, 1.5 is
// dropped as it lies 0.5 from 1, and -2 is kept as it lies 3 from 1. Dropped candidates do not
// fill free places, so fewer than m may come back.
std::vector<int32_t> Index::select_heuristic(std::vector<Pair> candidates, int64_t m) const {
    std::sort(candidates.begin(), candidates.end(), pair_less);
    std::vector<int32_t> selected;
    for (const Pair &p : candidates) {
        if (static_cast<int64_t>(selected.size()) >= m) break;
        const float *vc = vector(p.id);
        float nc = norm(p.id);
        bool competitive = true;
        for (int32_t s : selected) {
            if (distance(vc, nc, vector(s), norm(s)) < p.d) {
                competitive = false;
                break;
            }
        }
        if (competitive) selected.push_back(p.id);
    }
    return selected;
}

// Cuts a list that exceeds its layer's limit, scoring the neighbours from this node's point of
// view. The dropped neighbours keep their own links to the node, so links can become one-way. The
// kept ids are sorted again for sorted_insert.
void Index::prune(int32_t node, int64_t layer) {
    int64_t m = layer == 0 ? M0 : M;
    Links &neighs = links[static_cast<size_t>(node)][static_cast<size_t>(layer)];
    if (static_cast<int64_t>(neighs.size()) <= m) return;
    const float *v = vector(node);
    float nv = norm(node);
    std::vector<Pair> scored;
    scored.reserve(neighs.size());
    for (int32_t nb : neighs) scored.push_back({distance(v, nv, vector(nb), norm(nb)), nb});
    std::vector<int32_t> kept = select_heuristic(std::move(scored), m);
    std::sort(kept.begin(), kept.end());
    neighs.assign(kept.begin(), kept.end());
}

int32_t Index::descend(const float *q, float qnorm, int64_t down_to_exclusive) const {
    return greedy(links, GenericDist{*this, q, qnorm}, static_cast<int32_t>(entry_point), max_level,
                  down_to_exclusive);
}

int32_t Index::insert(const float *v_in, int64_t level) {
    ensure_consistent();
    const int32_t id = static_cast<int32_t>(n_);
    append_row(v_in);
    // One empty list for each layer from 0 to level, so level must not be negative.
    links.emplace_back(static_cast<size_t>(level) + 1);
    levels.push_back(level);
    if (entry_point == -1) {
        entry_point = id;
        max_level = level;
        return id;
    }
    // Taken after append_row, which may have moved the rows to a new block.
    const float *v = vector(id);
    const float vn = norm(id);
    std::vector<int32_t> cur{descend(v, vn, level)};
    // With a top layer of 3 and a level of 1, the descent covers layers 3 and 2, and linking
    // happens on 1 and 0. If the new node is higher than the graph, its extra layers keep empty
    // lists.
    for (int64_t layer = std::min(level, max_level); layer >= 0; --layer) {
        // No node links to the new one on this layer yet, so it cannot turn up among its own
        // candidates.
        std::vector<Pair> cands = search_layer(v, vn, cur, ef_construction, layer);
        int64_t m = layer == 0 ? M0 : M;
        std::vector<int32_t> chosen = select_heuristic(cands, m);
        Links own(chosen.begin(), chosen.end());
        std::sort(own.begin(), own.end());
        own.erase(std::unique(own.begin(), own.end()), own.end());
        links[static_cast<size_t>(id)][static_cast<size_t>(layer)] = std::move(own);
        for (int32_t nb : chosen) {
            sorted_insert(links[static_cast<size_t>(nb)][static_cast<size_t>(layer)], id);
            // The back link may push the neighbour over its limit, and pruning can then drop the
            // new node again.
            prune(nb, layer);
        }
        // The whole beam, not just the chosen neighbours, seeds the search one layer down.
        cur.clear();
        for (const Pair &p : cands) cur.push_back(p.id);
    }
    // The entry point moves last, because the searches above had to start from the old one.
    if (level > max_level) {
        max_level = level;
        entry_point = id;
    }
    return id;
}

std::vector<std::pair<int32_t, double>> Index::search(const float *q, int64_t k, int64_t ef) const {
    std::vector<std::pair<int32_t, double>> out;
    search(q, k, ef, out);
    return out;
}

void Index::search(const float *q, int64_t k, int64_t ef, std::vector<std::pair<int32_t, double>> &out) const {
    out.clear();
    if (entry_point == -1) return;
    ensure_consistent();
    require_metric();
    // An ef of 0 asks for the default width. A caller who passes ef below k gets at most ef
    // results, since the beam holds no more.
    if (ef == 0) ef = std::max(k, ef_construction);
    const size_t w = row_stride();
    Scratch &sc = tl_scratch;
#if defined(__x86_64__)
    // A width that is a multiple of eight leaves no scalar tail, which is what the specialised
    // distance is built for.
    if (kernels().road == isa::Road::avx2 && metric == Metric::Euclidean && w % 8 == 0 && w > 0)
        query_search_l2(*this, data_.get(), q, sc, ef);
    else
#endif
        query_search(*this, GenericDist{*this, q, vector_norm(q, w)}, sc, ef);
    // Nearest first; equal distances keep their beam order (a stable insertion sort).
    std::vector<Pair> &res = sc.found;
    const size_t n = res.size();
    for (size_t i = 0; i < n; ++i) res[i].d = -res[i].d;
    for (size_t i = 1; i < n; ++i) {
        Pair x = res[i];
        size_t j = i;
        while (j > 0 && x.d < res[j - 1].d) {
            res[j] = res[j - 1];
            --j;
        }
        res[j] = x;
    }
    int64_t nn = static_cast<int64_t>(n);
    // A negative k counts from the end, as in a Python slice: with 10 results, k = -3 returns the
    // nearest 7, and k = -20 returns none.
    int64_t take = k >= 0 ? std::min(k, nn) : std::max<int64_t>(0, nn + k);
    out.reserve(static_cast<size_t>(take));
    for (int64_t i = 0; i < take; ++i) out.emplace_back(res[static_cast<size_t>(i)].id, res[static_cast<size_t>(i)].d);
}

}  // namespace cim::hnsw
