// Holding a Python lock (threading.Lock / RLock, or any object with acquire/release) from
// native code for a scope. Waiting in acquire() releases the GIL, as the interpreter's
// own locks do, so no thread waits on it holding the GIL.
#pragma once
#include <pybind11/pybind11.h>

namespace cim {

class PyLockHold {
public:
    explicit PyLockHold(pybind11::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~PyLockHold() {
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
};

}  // namespace cim
