// Hierarchical navigable small-world graph over float32 vectors: the search and insertion
// kernels. Plain C++ (no Python): the HNSW binding and the per-head memory drive it, and
// native callers may search an index directly with the GIL released, holding `mu` shared.
//
// Node i owns row i of one contiguous float32 block and one sorted id list per layer
// 0 .. top layer of i. Lists are kept sorted so that neighbours are visited in ascending
// id order, which makes every search deterministic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace cim::hnsw {

enum class Metric { Euclidean, Cosine, Unknown };

// (distance, node id); ordered as a tuple: distance first, then id.
struct Pair {
    double d;
    int32_t id;
};
inline bool pair_less(const Pair &a, const Pair &b) { return a.d < b.d || (a.d == b.d && a.id < b.id); }

using Links = std::vector<int32_t>;  // sorted, unique

class Index {
public:
    Index();

    // Settings, read at every operation (callers may change them between operations).
    int64_t M = 16;
    int64_t M0 = 32;
    int64_t ef_construction = 100;
    double mL = 0.0;
    Metric metric = Metric::Euclidean;
    std::string metric_text = "euclidean";  // for the unknown-metric message
    int64_t entry_point = -1;
    int64_t max_level = -1;

    // Graph: links[i][L] for L in 0 .. levels[i]; levels[i] is the top layer of node i.
    std::vector<std::vector<Links>> links;
    std::vector<int64_t> levels;

    // Readers (searches, exports) hold it shared, writers (insert, replacement) exclusive.
    mutable std::shared_mutex mu;

    // ---- vectors ----
    size_t size() const { return n_; }
    // Row length of the stored vectors, -1 while none is stored.
    int64_t width() const { return width_; }
    const float *vector(int64_t id) const { return data_.get() + static_cast<size_t>(id) * row_stride(); }
    float norm(int64_t id) const { return norms_[static_cast<size_t>(id)]; }
    // The block that holds the rows; exported rows keep it alive after the index grows.
    std::shared_ptr<float[]> block() const { return data_; }
    // Replace every row (n rows of `width` floats, row-major).
    void set_vectors(const float *rows, size_t n, int64_t width);
    // Row length for an index that holds no row yet.
    void set_width(int64_t width);
    // Mark links/levels/entry as replaced from outside: checked before the next use.
    void mark_dirty() { dirty_ = true; }

    // ---- distances ----
    // Throws std::invalid_argument("Unknown Metric: ...") for an unrecognised metric.
    void require_metric() const;
    double distance(const float *a, float norm_a, const float *b, float norm_b) const;
    double distance_to(const float *q, float qnorm, int32_t id) const {
        return distance(q, qnorm, vector(id), norm(id));
    }
    size_t dim_for_kernels() const { return static_cast<size_t>(width_ < 0 ? 0 : width_); }

    // ---- graph operations (callers hold `mu`; shared for searches, exclusive for writes) ----
    // Throws std::out_of_range when links, levels or the entry point do not describe a graph
    // over the stored vectors (possible only after a replacement from outside).
    void ensure_consistent() const;
    // Beam search confined to one layer; result in heap order, distances positive.
    std::vector<Pair> search_layer(const float *q, float qnorm, const std::vector<int32_t> &entry_points,
                                   int64_t ef, int64_t layer) const;
    // Diverse neighbours among (distance to base, id) candidates; at most m, nearest first.
    std::vector<int32_t> select_heuristic(std::vector<Pair> candidates, int64_t m) const;
    // Trim node's list on layer to its budget with the heuristic.
    void prune(int32_t node, int64_t layer);
    // Add one row (width already checked) at the given top layer; returns its id.
    int32_t insert(const float *v, int64_t level);
    // k nearest (id, distance), nearest first; ef <= 0 selects max(k, ef_construction).
    // k < 0 drops that many from the end of the beam, as a slice would.
    std::vector<std::pair<int32_t, double>> search(const float *q, int64_t k, int64_t ef) const;
    // The same into `out` (cleared first), reusing its storage.
    void search(const float *q, int64_t k, int64_t ef, std::vector<std::pair<int32_t, double>> &out) const;
    // Greedy descent from the entry point down to layer 1.
    int32_t descend(const float *q, float qnorm, int64_t down_to_exclusive) const;

    static float vector_norm(const float *v, size_t n);

private:
    size_t row_stride() const { return static_cast<size_t>(width_ < 0 ? 0 : width_); }
    void append_row(const float *v);

    std::shared_ptr<float[]> data_;
    size_t cap_ = 0;
    size_t n_ = 0;
    int64_t width_ = -1;
    std::vector<float> norms_;
    mutable std::atomic<bool> dirty_{false};
};

// Exact float32 kernels (SIMD where the processor has it).
float l2_squared(const float *a, const float *b, size_t n);
float dot(const float *a, const float *b, size_t n);

}  // namespace cim::hnsw
