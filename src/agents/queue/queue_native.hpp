// Native parts shared by the message queues: a counter table read and written under one
// lock, a bounded FIFO of Python objects whose waits release the GIL, and a one-shot event.
// The FIFO and the event are waited on from daemon threads; their waits hand the GIL back
// through the core's reacquire_gil, which parks a thread that wakes during interpreter shutdown.
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/model_lock.hpp"
#include "core/pyutil.hpp"

namespace cim::mq {
namespace py = pybind11;

// An interned attribute name, made once per call site: attribute reads on the per-message
// paths then skip making and hashing a new text each time.
#define CIM_NAME(text) \
    ([]() -> ::pybind11::handle { static PyObject *interned = PyUnicode_InternFromString(text); return interned; }())

// The package's logger, read from the loaded package at each call (a replaced logger is
// honoured) without going through the import machinery, which the per-message paths avoid.
py::object package_logger();

// An owned reference for code that daemon threads run. When the interpreter finalises, it ends
// a daemon thread that asks for the GIL by unwinding the thread's stack without the GIL; the
// references held in native frames are then left alone (leaked) instead of being released
// behind the finalising interpreter's back. A daemon thread never holds the GIL once
// finalisation has begun, so the test below tells the two cases apart.
class Ref {
public:
    Ref() = default;
    explicit Ref(PyObject *owned) : p_(owned) {}
    static Ref borrow(PyObject *o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref &operator=(Ref &&o) noexcept {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { reset(); }

    void reset() {
        if (p_ && !_Py_IsFinalizing()) Py_DECREF(p_);
        p_ = nullptr;
    }
    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
private:
    PyObject *p_ = nullptr;
};

// A new reference from a C-API call, or the pending Python error raised.
inline Ref own(PyObject *result) {
    if (!result) throw pybind11::error_already_set();
    return Ref(result);
}

// Run fn with the GIL released (the caller holds it); the GIL is taken back by reacquire_gil.
template <class F>
auto without_gil(F &&fn) {
    MaybeRelease nogil;
    return fn();
}

// Counters of a queue, kept in a fixed key order. A value is an integer, a float, or a map
// from integer to integer that appears only once it is first written. Every read and write
// holds `mu` (waited on with the GIL released).
class StatsTable {
public:
    enum class Kind { Int, Float, IntMap };
    struct Entry {
        std::string key;
        Kind kind = Kind::Int;
        long long i = 0;
        double f = 0.0;
        std::map<long long, long long> m;
        bool present = true;
    };

    void add_int(const char *key, long long start = 0);
    void add_float(const char *key, double start = 0.0);
    void add_map(const char *key);  // absent until first written

    int index(const std::string &key) const;  // -1 when unknown
    Entry &at(int idx) { return entries_[static_cast<std::size_t>(idx)]; }
    const std::vector<Entry> &entries() const { return entries_; }
    std::vector<Entry> &entries() { return entries_; }

    ModelMutex mu;

    // Snapshot as a dict in key order (GIL held; the lock is taken inside).
    py::dict snapshot();
    // Convenience: one integer entry changed under the lock.
    void bump(int idx, long long n = 1);

private:
    std::vector<Entry> entries_;
};

// Bounded first-in-first-out queue of Python objects, safe for many producers and consumers.
// A capacity of 0 or less means unbounded. Called with the GIL held; waits release it.
class Fifo {
public:
    explicit Fifo(long long maxsize) : maxsize_(maxsize) {}
    ~Fifo();  // releases the objects still queued (GIL held by the owner's deallocation)
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    // Put obj, waiting up to `timeout` seconds for room (0: no wait; negative: no bound).
    bool put(py::handle obj, double timeout);
    // Take the oldest object, waiting up to `timeout` seconds; a null object when none came or
    // wake_all was called since the caller read `seen` from wake_generation().
    py::object take(double timeout, std::uint64_t seen);
    // Wake every waiting taker (they return empty-handed).
    void wake_all();
    std::uint64_t wake_generation() const { return wake_gen_.load(); }

    long long maxsize() const { return maxsize_; }
    std::size_t size();
    bool full();

private:
    bool has_room() const { return maxsize_ <= 0 || static_cast<long long>(items_.size()) < maxsize_; }

    std::mutex m_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<PyObject *> items_;  // owned references
    std::atomic<std::uint64_t> wake_gen_{0};  // changed under m_, read anywhere
    long long maxsize_;
};

// One-shot event: set once, waited on with the GIL released.
class OneShot {
public:
    void set();
    bool wait(double timeout);  // GIL held on entry and exit

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

}  // namespace cim::mq
