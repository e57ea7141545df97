// The Python-facing HNSW object and the locking helpers shared by the memory bindings.
// Included by the binding files of the vector memories only.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <shared_mutex>

#include "core/pyutil.hpp"
#include "models/memory/hnsw.hpp"

namespace cim {

struct HNSWObject {
    hnsw::Index idx;
    py::object metric = py::str("euclidean");  // as given; idx.metric is its parsed form
};

// Lock a reader/writer mutex without ever waiting for it while holding the GIL.
class SharedGuard {
public:
    explicit SharedGuard(std::shared_mutex &m) : lk_(m, std::defer_lock) {
        if (!lk_.try_lock()) {
            MaybeRelease r;
            lk_.lock();
        }
    }

private:
    std::shared_lock<std::shared_mutex> lk_;
};

class UniqueGuard {
public:
    explicit UniqueGuard(std::shared_mutex &m) : lk_(m, std::defer_lock) {
        if (!lk_.try_lock()) {
            MaybeRelease r;
            lk_.lock();
        }
    }
    void unlock() { lk_.unlock(); }

private:
    std::unique_lock<std::shared_mutex> lk_;
};

// The bound HNSW class (set when the class is registered).
py::object hnsw_class();
// The native index behind obj when obj is an HNSW exactly (no Python subclass, whose
// overrides must be honoured through the object), else nullptr.
HNSWObject *exact_hnsw(py::handle obj);
// One level draw through the object (obj._random_level()), as a checked top layer
// (ValueError for a negative level or one beyond kMaxLevel).
int64_t draw_level(py::handle obj);
// No graph over 32-bit node ids reaches this many layers with M >= 2; a larger draw comes
// from a rebound mL and would only allocate empty layers.
inline constexpr int64_t kMaxLevel = 1024;
// A row as a contiguous float32 vector (np.asarray with dtype float32, flattened). What is
// not numeric array-like (None, text, dicts, ragged nesting) raises TypeError/ValueError
// naming `name`.
py::array_t<float, py::array::c_style> as_f32_row(py::handle obj, const char *name = "vector");
// An integer argument read at full width: TypeError naming `name` for a non-integer,
// OverflowError naming it beyond int64.
int64_t int_arg(py::handle v, const char *name);
// A node id read at full width: IndexError when it cannot name a node of a 32-bit index
// (negative or beyond 2**31 - 1); whether the node exists is checked where it is used.
int32_t node_id_arg(py::handle v, const char *name);
// The message of a length mismatch between two one-dimensional vectors.
std::string shape_mismatch(int64_t a, int64_t b);

}  // namespace cim
