/*
 * Implements the counter table, the bounded FIFO and the one-shot event that carry a message from
 * publisher to worker and signal its outcome back. FIFO and event operations first try their mutex
 * without blocking while holding the GIL, and otherwise release the GIL before they wait for the
 * mutex or a condition. No thread therefore blocks on these mutexes with the GIL in hand, which
 * could deadlock against a holder that needs it. Reference counts are touched only while the GIL
 * is held.
 */
#include "agents/queue/queue_native.hpp"

#include <chrono>

namespace cim::mq {
namespace {

// Waits longer than this are treated as unbounded (a steady-clock deadline would overflow).
constexpr double kForever = 1e9;

template <class Lock, class Pred>
bool wait_on(std::condition_variable &cv, Lock &lk, double timeout, Pred pred) {
    // A negative or infinite timeout takes this branch, which returns only once pred holds; 30.0
    // takes the timed one, whose result is pred's value at the end.
    if (timeout < 0 || timeout >= kForever) {
        cv.wait(lk, pred);
        return true;
    }
    return cv.wait_for(lk, std::chrono::duration<double>(timeout), pred);
}

}  // namespace

py::object package_logger() {
    static PyObject *name = PyUnicode_InternFromString("CorvantisIntegratedModule");
    PyObject *pkg = PyImport_GetModule(name);
    // Null means either a failed lookup, with an error pending, or a package that is not loaded
    // yet; only the second falls back to a real import.
    if (!pkg) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::module_::import("CorvantisIntegratedModule").attr("logger");
    }
    return py::reinterpret_steal<py::object>(pkg).attr("logger");
}

// ---- StatsTable ----

void StatsTable::add_int(const char *key, long long start) {
    Entry e;
    e.key = key;
    e.kind = Kind::Int;
    e.i = start;
    // The order of the add calls fixes each entry's index, which callers use as a constant. No
    // lock is taken, so entries must be added before the table is shared.
    entries_.push_back(std::move(e));
}

void StatsTable::add_float(const char *key, double start) {
    Entry e;
    e.key = key;
    e.kind = Kind::Float;
    e.f = start;
    entries_.push_back(std::move(e));
}

void StatsTable::add_map(const char *key) {
    Entry e;
    e.key = key;
    e.kind = Kind::IntMap;
    e.present = false;
    entries_.push_back(std::move(e));
}

int StatsTable::index(const std::string &key) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == key) return static_cast<int>(i);
    return -1;
}

void StatsTable::bump(int idx, long long n) {
    ModelLock hold(&mu);
    entries_[static_cast<std::size_t>(idx)].i += n;
}

py::dict StatsTable::snapshot() {
    std::vector<Entry> copy;
    {
        // One hold covers the whole table, so the counters in the dict all belong to the same
        // moment.
        ModelLock hold(&mu);
        copy = entries_;
    }
    py::dict out;
    for (const auto &e : copy) {
        if (!e.present) continue;
        switch (e.kind) {
        case Kind::Int: out[py::str(e.key)] = py::int_(e.i); break;
        case Kind::Float: out[py::str(e.key)] = py::float_(e.f); break;
        case Kind::IntMap: {
            py::dict m;
            for (const auto &[k, v] : e.m) m[py::int_(k)] = py::int_(v);
            out[py::str(e.key)] = m;
            break;
        }
        }
    }
    return out;
}

// ---- Fifo ----

Fifo::~Fifo() {
    for (PyObject *o : items_) Py_DECREF(o);
}

bool Fifo::put(py::handle obj, double timeout) {
    // The queue's reference is taken now, because the code under without_gil must not touch the
    // count. It is given back below if the object finds no place.
    PyObject *ref = obj.inc_ref().ptr();
    {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        if (lk.owns_lock() && has_room()) {
            items_.push_back(ref);
            lk.unlock();
            not_empty_.notify_one();
            return true;
        }
    }
    bool placed = without_gil([&] {
        std::unique_lock<std::mutex> lk(m_);
        if (!has_room()) {
            if (timeout == 0) return false;
            if (!wait_on(not_full_, lk, timeout, [&] { return has_room(); })) return false;
        }
        items_.push_back(ref);
        lk.unlock();
        not_empty_.notify_one();
        return true;
    });
    if (!placed) Py_DECREF(ref);
    return placed;
}

// Queued objects are handed out even after a wake; only an empty queue returns null. If the caller
// read seen as 0 and wake_all then made the generation 1, the wait ends at once instead of running
// its full timeout.
py::object Fifo::take(double timeout, std::uint64_t seen) {
    PyObject *got = nullptr;
    {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        if (lk.owns_lock() && !items_.empty()) {
            got = items_.front();
            items_.pop_front();
            lk.unlock();
            not_full_.notify_one();
            return py::reinterpret_steal<py::object>(got);
        }
    }
    got = without_gil([&]() -> PyObject * {
        std::unique_lock<std::mutex> lk(m_);
        if (items_.empty() && timeout != 0)
            wait_on(not_empty_, lk, timeout, [&] { return !items_.empty() || wake_gen_ != seen; });
        if (items_.empty()) return nullptr;
        PyObject *o = items_.front();
        items_.pop_front();
        lk.unlock();
        not_full_.notify_one();
        return o;
    });
    if (!got) return py::object();
    return py::reinterpret_steal<py::object>(got);
}

void Fifo::wake_all() {
    without_gil([&] {
        std::lock_guard<std::mutex> lk(m_);
        // Raised under the mutex so that a taker cannot check the old generation, miss the notify
        // and then go to sleep.
        ++wake_gen_;
    });
    not_empty_.notify_all();
}

std::size_t Fifo::size() {
    std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
    if (lk.owns_lock()) return items_.size();
    return without_gil([&] {
        std::lock_guard<std::mutex> hold(m_);
        return items_.size();
    });
}

bool Fifo::full() {
    std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
    if (lk.owns_lock()) return !has_room();
    return without_gil([&] {
        std::lock_guard<std::mutex> hold(m_);
        return !has_room();
    });
}

// ---- OneShot ----

void OneShot::set() {
    {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        if (lk.owns_lock()) {
            set_ = true;
        } else {
            lk = std::unique_lock<std::mutex>();
            without_gil([&] {
                std::lock_guard<std::mutex> hold(m_);
                set_ = true;
            });
        }
    }
    // The waiter may already have seen set_ and left, so the event must outlive this call; a
    // blocking publish ensures that by sharing its slot with the callback.
    cv_.notify_all();
}

bool OneShot::wait(double timeout) {
    {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        // An event that is already set, or a mere poll, is answered without giving up the GIL.
        if (lk.owns_lock() && (set_ || timeout == 0)) return set_;
    }
    return without_gil([&] {
        std::unique_lock<std::mutex> lk(m_);
        if (timeout == 0) return set_;
        return wait_on(cv_, lk, timeout, [&] { return set_; });
    });
}

}  // namespace cim::mq
