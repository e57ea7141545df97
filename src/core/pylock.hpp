// Holding a Python lock (threading.Lock / RLock, or any object with acquire/release) from
// native code for a scope. The wait is made in slices under the road guard (sliced_acquire):
// no thread waits on it holding the GIL, and a program that ends meanwhile is noticed.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "core/sliced.hpp"

namespace cim {

class PyLockHold {
public:
    explicit PyLockHold(pybind11::object lock) : lock_(std::move(lock)) { sliced_acquire(lock_); }
    // Waits at most `seconds`; held() tells whether the lock was taken (released only then).
    PyLockHold(pybind11::object lock, double seconds) : lock_(std::move(lock)) {
        held_ = sliced_acquire(lock_, seconds > 0 ? seconds : 0.0);
    }
    bool held() const { return held_; }
    ~PyLockHold() {
        if (!held_) return;
        try {
            lock_.attr("release")();
        } catch (pybind11::error_already_set &e) {
            e.discard_as_unraisable("releasing a lock held by native code");
        }
    }
    PyLockHold(const PyLockHold &) = delete;
    PyLockHold &operator=(const PyLockHold &) = delete;

private:
    pybind11::object lock_;
    bool held_ = true;
};

// Holds a pipeline's memory lock (its `_memory_lock`, when it has one) for a scope: every
// writer of the pipeline memory, every sweep of it and the save of the whole memory hold
// this one lock.
class MemoryLockHold {
public:
    explicit MemoryLockHold(pybind11::handle pipeline) {
        pybind11::object lock = pybind11::getattr(pipeline, "_memory_lock", pybind11::none());
        if (!lock.is_none()) hold_.emplace(std::move(lock));
    }

private:
    std::optional<PyLockHold> hold_;
};

}  // namespace cim
