// RateLimiter: the Python object over the token-bucket kernel. The limiter's lock is waited
// on with the GIL released; once held, the GIL is taken back for the short critical section
// (clock read, bucket update, warning), so no thread ever waits on the lock holding the GIL.
#include <memory>
#include <string>

#include "core/pyutil.hpp"
#include "core/road.hpp"
#include "core/rate_limiter.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {

using rl::BinaryLock;
using rl::TokenBuckets;

constexpr const char *kClassDoc =
    "Token bucket rate limiter.\n"
    "Supports both:\n"
    "- a single shared bucket (original behavior, backward compatible)\n"
    "- independent per-key buckets (e.g. per peer IP/agent_id),\n"
    "so one noisy peer cannot starve rate-limit capacity from others";

// Python-visible handle of a limiter's lock, with the interface of threading.Lock, so
// callers can hold it around the lock-free helpers (`with limiter._lock: ...`).
struct LockHandle {
    // Shared with the Limiter, so a handle that outlives its limiter still has a lock to work on.
    std::shared_ptr<TokenBuckets> k;
};

// Both members lead to one TokenBuckets: the methods reach it through `k`, Python code through the
// handle in `lock`. The handle is built once, in the constructor, so `limiter._lock` gives the
// same object at each read.
struct Limiter {
    std::shared_ptr<TokenBuckets> k;
    py::object lock;  // the one LockHandle of this limiter
};

// Takes the lock, waiting without the GIL only when it is contended.
class Held {
public:
    // The first try keeps the GIL, so an uncontended limiter pays nothing for releasing it. When
    // it fails, the GIL is given up before the wait: the thread that has the lock needs the GIL to
    // finish its section, and waiting with both would deadlock. The GIL is taken back at the end
    // of the inner block, with the lock already held.
    explicit Held(BinaryLock &l) : l_(l) {
        if (!l_.try_acquire()) {
            MaybeRelease nogil;
            l_.acquire();
        }
    }
    ~Held() { l_.release(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    BinaryLock &l_;
};

// Wall clock as Python's time.time(), looked up on the module at each call (a patched
// clock is honoured).
double wall_clock() {
    // The reference is released on purpose: a static py::object would be destroyed at process
    // exit, when the interpreter may be gone.
    static PyObject *time_mod = py::module_::import("time").release().ptr();  // kept for the process
    py::object t = py::reinterpret_borrow<py::object>(time_mod).attr("time")();
    double v = PyFloat_AsDouble(t.ptr());
    // -1.0 is also a valid reading, so only the error indicator tells a failure from a clock set
    // before 1970.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The host's integer conversion (a real number truncates toward zero); anything that is
// not a number is refused naming the argument.
long long to_int(py::handle v, const char *name) {
    // PyNumber_Long would also parse text, so the type is asked first for an integer conversion:
    // "60" is refused, while 3.9 gives 3, -0.5 gives 0 and True gives 1.
    PyObject *o = v.ptr();
    PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
    if (!PyIndex_Check(o) && !(nb && nb->nb_int)) raise_arg_type(name, "int", v);
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Long(o));
    if (!i) {
        // A TypeError raised inside the conversion is reworded to name the argument. Other errors
        // pass unchanged, such as the ValueError of a NaN or the OverflowError of an infinity.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type(name, "int", v);
        }
        throw py::error_already_set();
    }
    // A value beyond 64 bits comes back as -1 with `overflow` set and no Python error, so it
    // passes the error test below and needs a test of its own. 2**63 ends there with an
    // OverflowError.
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, (std::string(name) + " is out of range, got " + short_repr(v)).c_str());
        throw py::error_already_set();
    }
    return r;
}

// Takes whatever Python converts to a float, integers included, but not text. The value itself is
// not judged: NaN and infinities are returned as they are.
double to_float(py::handle v, const char *name) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type(name, "float", v);
        }
        throw py::error_already_set();
    }
    return d;
}

// The test comes after truncation, so 0.5 becomes 0 and is refused, while 1.9 is accepted as 1.
long long checked_rpm(py::handle v) {
    long long rpm = to_int(v, "requests_per_minute");
    if (rpm <= 0) throw py::value_error("[-] requests_per_minute must be > 0, got " + std::to_string(rpm));
    return rpm;
}

// Keys are kept as their UTF-8 bytes; surrogates pass through so every str is a valid key.
std::string key_bytes(py::handle key) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The inverse of key_bytes. Both must use the same error handler, or a key with a lone surrogate
// could be stored but not shown again.
py::str key_text(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// None and the empty text both mean the default bucket.
py::object effective_key(py::handle key) {
    // The length macro does not check its argument, so callers must have made sure that the key is
    // a str or None. A caller who passes "_default" explicitly shares the bucket of those who pass
    // nothing.
    if (key.is_none() || PyUnicode_GET_LENGTH(key.ptr()) == 0) return py::str("_default");
    return py::reinterpret_borrow<py::object>(key);
}

// Worded like Python's own error and of the same type, so hasattr() and getattr() with a default
// treat an attribute of the other mode as absent.
[[noreturn]] void no_attribute(const char *attr) {
    throw py::attribute_error(std::string("'RateLimiter' object has no attribute '") + attr + "'");
}

// The mode decides which attributes exist: shared state is refused on a per-key limiter, and
// keyed_mode refuses the reverse. `attr` is only the name shown in the error.
TokenBuckets &shared_mode(Limiter &self, const char *attr) {
    if (self.k->per_key()) no_attribute(attr);
    return *self.k;
}

TokenBuckets &keyed_mode(Limiter &self, const char *attr) {
    if (!self.k->per_key()) no_attribute(attr);
    return *self.k;
}

std::string amount(double seconds) { return pyformat(py::float_(seconds), ".3f"); }

// Does not take the limiter's lock: acquire() already holds it, and a direct caller of
// `_acquire_global` is expected to. The clock is read before the bucket is touched, so a patched
// clock that raises leaves the bucket as it was.
bool acquire_global(Limiter &self) {
    TokenBuckets &k = shared_mode(self, "last_refill");
    rl::Attempt a = k.take_shared(wall_clock());
    if (a.clock_backward)
        logger().attr("warning")("[!] RateLimiter: system clock moved backward by " + amount(a.backward_by) +
                                 "s \xe2\x80\x94 ignoring this interval for refill");
    return a.granted;
}

// The keyed twin of acquire_global, under the same locking rule. The key is used as given; turning
// None or empty text into the default bucket is the work of acquire().
bool acquire_keyed(Limiter &self, py::handle key) {
    TokenBuckets &k = keyed_mode(self, "_buckets");
    rl::Attempt a = k.take_keyed(key_bytes(key), wall_clock());
    if (a.clock_backward) {
        // Formatted by Python, since a key with a lone surrogate cannot be cast to a UTF-8
        // std::string. The key is an argument and not part of the template, so braces in it stay
        // literal.
        py::str msg("[!] RateLimiter[{}]: clock moved backward by {}s \xe2\x80\x94 ignoring interval");
        logger().attr("warning")(msg.format(key, amount(a.backward_by)));
    }
    return a.granted;
}

// The helpers are reached through the object when a subclass or an instance attribute
// may replace them; a plain limiter takes the direct road.
bool overridable(py::handle self_obj, const char *name) {
    static PyTypeObject *base = nullptr;
    if (!base) base = reinterpret_cast<PyTypeObject *>(py::type::of<Limiter>().ptr());
    // A subclass counts as overridable even when it replaces nothing: the attribute lookup then
    // finds the inherited helper, with the same result by a slower road.
    if (Py_TYPE(self_obj.ptr()) != base) return true;
    // Instance attributes live in the object's dict, which may not have been created yet, hence
    // the two null tests.
    PyObject **dict = _PyObject_GetDictPtr(self_obj.ptr());
    return dict && *dict && PyDict_GetItemString(*dict, name);
}

// The key's type is checked before the lock is waited for, so a wrong argument fails at once, in
// shared mode too, where the key is otherwise unused.
bool acquire(py::object self_obj, py::object key) {
    check_exact_builtin(key, "str", "key", true);
    Limiter &self = self_obj.cast<Limiter &>();
    // Held until the return, across a replaced helper as well. The lock is not re-entrant, so such
    // a helper must not call acquire() or enter `_lock` on the same limiter.
    Held held(self.k->lock());
    if (self.k->per_key()) {
        py::object k = effective_key(key);
        // The helper's result is reduced to its truth value, so an override that returns None
        // refuses the request. It receives "_default", not None, when the caller gave no key.
        if (overridable(self_obj, "_acquire_keyed")) return py::bool_(self_obj.attr("_acquire_keyed")(k));
        return acquire_keyed(self, k);
    }
    if (overridable(self_obj, "_acquire_global")) return py::bool_(self_obj.attr("_acquire_global")());
    return acquire_global(self);
}

// Resolves the key as acquire() does, so a call without a key asks about the bucket that acquire()
// without a key draws from. A shared limiter ignores the key once its type is checked.
double get_wait_time(Limiter &self, py::object key) {
    check_exact_builtin(key, "str", "key", true);
    Held held(self.k->lock());
    if (self.k->per_key()) return self.k->wait_keyed(key_bytes(effective_key(key)));
    return self.k->wait_shared();
}

py::dict get_stats(Limiter &self) {
    // Taken before the first read, so the figures in the dict belong to one state of the limiter.
    Held held(self.k->lock());
    py::dict d;
    if (self.k->per_key()) {
        d["mode"] = "per_key";
        d["tracked_keys"] = self.k->tracked_keys();
        d["max_keys"] = self.k->max_keys();
        d["requests_per_minute"] = self.k->requests_per_minute();
    } else {
        d["mode"] = "global";
        // Python's round() works on the exact binary value, so 2.675 shows as 2.67.
        d["current_tokens"] = cim::builtin("round")(self.k->shared().tokens, 2);
        d["requests_per_minute"] = self.k->requests_per_minute();
    }
    return d;
}

// Builds new dicts at each read. Changing them changes nothing in the limiter.
py::dict buckets_snapshot(Limiter &self) {
    TokenBuckets &k = keyed_mode(self, "_buckets");
    py::dict out;
    for (const auto &[key, b] : k.buckets()) {
        py::dict bucket;
        bucket["tokens"] = b.tokens;
        bucket["last_refill"] = b.last_refill;
        out[key_text(key)] = bucket;
    }
    return out;
}

void bind_lock(py::module_ &m) {
    py::class_<LockHandle>(m, "_RateLimiterLock",
                           "The lock of one RateLimiter (non-re-entrant, like threading.Lock).")
        .def(
            "acquire",
            [](LockHandle &h, bool blocking, double timeout) {
                BinaryLock &l = h.k->lock();
                if (l.try_acquire()) return true;
                // A non-blocking call ends here without looking at the timeout.
                if (!blocking) return false;
                // Lives until the return, so the wait runs without the GIL and the GIL is back
                // before the result is converted for Python. The default timeout of -1.0 is handed
                // on as it is.
                MaybeRelease nogil;
                return l.try_acquire_for(timeout);
            },
            py::arg("blocking") = true, py::arg("timeout") = -1.0, cim::doc("acquire(self, blocking=True, timeout=-1.0)"),
            py::call_guard<cim::NativeRoad>())
        .def("release",
             [](LockHandle &h) {
                 // Releasing a free lock raises RuntimeError with the text threading.Lock uses.
                 if (!h.k->lock().release()) throw std::runtime_error("release unlocked lock");
             },
             cim::doc("release(self)"), py::call_guard<cim::NativeRoad>())
        .def("locked", [](LockHandle &h) { return h.k->lock().locked(); }, cim::doc("locked(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("__enter__",
             [](LockHandle &h) {
                 // The same wait as in Held, written out because the lock must stay taken after
                 // this call returns, until `__exit__`.
                 BinaryLock &l = h.k->lock();
                 if (!l.try_acquire()) {
                     MaybeRelease nogil;
                     l.acquire();
                 }
                 return true;
             },
             cim::doc("__enter__(self)"), py::call_guard<cim::NativeRoad>())
        .def("__exit__", [](LockHandle &h, py::args) { h.k->lock().release(); }, cim::doc("__exit__(self, *args)"),
             py::call_guard<cim::NativeRoad>());
}

void bind_rate_limiter(py::module_ &m) {
    bind_lock(m);
    // dynamic_attr gives instances the dict in which overridable() looks for replaced helpers.
    py::class_<Limiter>(m, "RateLimiter", kClassDoc, py::dynamic_attr())
        .def(py::init([](py::object rpm, py::object per_key, py::object max_keys) {
                 long long r = to_int(rpm, "requests_per_minute");
                 // A failing truth test returns -1, which converts to true, so the error indicator
                 // has to be read before `pk` is used.
                 bool pk = PyObject_IsTrue(per_key.ptr());
                 if (PyErr_Occurred()) throw py::error_already_set();
                 long long mk = to_int(max_keys, "max_keys");
                 if (r <= 0)
                     throw py::value_error("[-] requests_per_minute must be > 0, got " + std::to_string(r));
                 // A per-key limiter starts without a clock reading and passes 0.0. In shared mode
                 // the current time is passed.
                 auto k = std::make_shared<TokenBuckets>(r, pk, mk, pk ? 0.0 : wall_clock());
                 // The handle copies the pointer before the next line moves it away. In the other
                 // order the handle would hold null.
                 py::object lock = py::cast(LockHandle{k});
                 return Limiter{std::move(k), std::move(lock)};
             }),
             py::arg("requests_per_minute") = 60, py::arg("per_key") = false, py::arg("max_keys") = 1000,
             cim::doc("__init__(self, requests_per_minute=60, per_key=False, max_keys=1000)"),
             py::call_guard<cim::NativeRoad>())
        .def("acquire", &acquire, py::arg("key") = py::none(), cim::doc("acquire(self, key=None)"),
             py::call_guard<cim::NativeRoad>())
        .def("_acquire_global", [](Limiter &self) { return acquire_global(self); }, cim::doc("_acquire_global(self)"),
             py::call_guard<cim::NativeRoad>())
        .def(
            "_acquire_keyed",
            [](Limiter &self, py::object key) {
                // Nothing is mapped to the default bucket on this direct road: an empty text is a
                // key of its own here.
                check_exact_builtin(key, "str", "key");
                return acquire_keyed(self, key);
            },
            py::arg("key"), cim::doc("_acquire_keyed(self, key)"), py::call_guard<cim::NativeRoad>())
        .def(
            "_evict_oldest_bucket", [](Limiter &self) { keyed_mode(self, "_buckets").evict_oldest(); },
            cim::doc("_evict_oldest_bucket(self)", "Evict the least-recently-refilled bucket to bound memory use."),
            py::call_guard<cim::NativeRoad>())
        .def("get_wait_time", &get_wait_time, py::arg("key") = py::none(),
             cim::doc("get_wait_time(self, key=None)",
                      "Seconds until at least 1 token will be available.\nUseful for callers that want to back off."),
                      py::call_guard<cim::NativeRoad>())
        .def("get_stats", &get_stats, cim::doc("get_stats(self)", "Visibility into limiter state"),
             py::call_guard<cim::NativeRoad>())
        // The accessors wait for the buckets' lock and convert the caller's values: roads too.
        .def_property(
            "requests_per_minute", road_accessor([](Limiter &self) { return self.k->requests_per_minute(); }),
            road_accessor([](Limiter &self, py::object v) { self.k->set_requests_per_minute(checked_rpm(v)); }))
        .def_property_readonly("per_key", road_accessor([](Limiter &self) { return self.k->per_key(); }))
        .def_property(
            "max_keys", road_accessor([](Limiter &self) { return self.k->max_keys(); }),
            road_accessor([](Limiter &self, py::object v) { self.k->set_max_keys(to_int(v, "max_keys")); }))
        .def_property_readonly("_lock", road_accessor([](Limiter &self) { return self.lock; }))
        .def_property(
            "tokens", road_accessor([](Limiter &self) { return shared_mode(self, "tokens").shared().tokens; }),
            road_accessor([](Limiter &self, py::object v) {
                // The mode is checked before the value is converted, so on a per-key limiter any
                // assignment fails with the attribute error, whatever the value.
                shared_mode(self, "tokens").set_shared_tokens(to_float(v, "tokens"));
            }))
        .def_property(
            "last_refill",
            road_accessor([](Limiter &self) { return shared_mode(self, "last_refill").shared().last_refill; }),
            road_accessor([](Limiter &self, py::object v) {
                shared_mode(self, "last_refill").set_shared_last_refill(to_float(v, "last_refill"));
            }))
        .def_property_readonly("_buckets", road_accessor(&buckets_snapshot));
}

CIM_REGISTER(107, bind_rate_limiter);

}  // namespace
}  // namespace cim
