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
// One level draw through the object (obj._random_level()), as a checked top layer.
int64_t draw_level(py::handle obj);
// A row as a contiguous float32 vector (np.asarray with dtype float32, flattened).
py::array_t<float, py::array::c_style> as_f32_row(py::handle obj);
// The message of a length mismatch between two one-dimensional vectors.
std::string shape_mismatch(int64_t a, int64_t b);

}  // namespace cim
