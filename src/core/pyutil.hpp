// Helpers shared by every binding file: the package namespace, console output through
// sys.stdout, Python text forms, exact-type argument checks, NumPy's generators, the
// per-call kernel lookup and the package's own exceptions.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cim {
namespace py = pybind11;

// Float64 C-contiguous view of any array-like (converted when needed).
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using farr = py::array_t<float, py::array::c_style | py::array::forcecast>;

inline constexpr const char *kPackage = "CorvantisIntegratedModule";

// The package module object (already imported whenever native code runs).
py::module_ package();
// A name of the package namespace, read now (callers and tests may rebind it).
py::object pkg_attr(const char *name);
// The module logger, read from the package namespace at each call.
py::object logger();

// Console: one line through Python's print (so capture and ordering hold).
void print_line(const std::string &text);
// Python's format(value, format_spec) and str(value).
std::string pyformat(py::handle value, const char *format_spec);
std::string pystr(py::handle value);
std::string pyrepr(py::handle value);

// Exact type checks with the house message
// "Argument 'NAME' has incorrect type (expected TYPE, got TYPE)".
[[noreturn]] void raise_arg_type(const char *name, const char *expected, py::handle got);
// obj must be exactly of `type` (subclasses refused); None allowed when allow_none.
void check_exact(py::handle obj, py::handle type, const char *name, bool allow_none = false);
// Convenience for the builtins by name: "str", "int", "float", "bool", "dict", "list".
void check_exact_builtin(py::handle obj, const char *type_name, const char *name, bool allow_none = false);

// NumPy randomness: the process-wide generator (the numpy.random module functions)
// and default_rng(seed) generators (seed may be None).
py::module_ np_random();
py::object default_rng(py::handle seed);
py::module_ numpy();
// A module as sys.modules holds it (a dict look-up: the import machinery costs microseconds on
// every console line and clock read), imported the first time only.
py::module_ loaded_module(const char *name);
// The builtins module (from sys.modules) and one of its names (a look-up in the builtins dict:
// importing the module again costs microseconds in every question that checks a type).
py::module_ builtins_module();
py::object builtin(const char *name);
// numpy.mean(values), except that no values give NaN without NumPy's empty-mean warning: a
// counter that has recorded nothing yet is undefined, not an error to print.
py::object mean_or_nan(py::handle values);

// Accelerated-kernel road: the kernel object when the package flag _OPT_AVAILABLE
// is true and the name is bound, else None. Read at every call so tests can inject.
py::object kernel(const char *name);

// Conversions that raise the interpreter's own errors: float(v) of a number, the truth of
// v, operator.index(v) as a 64-bit int; and repr(v) cut to `limit` characters for
// messages ("<unprintable>" when repr itself fails).
double as_double(py::handle v);
bool truthy(py::handle v);
// v is a str (or subclass) equal to text.
bool is_text(py::handle v, const char *text);
// The UTF-8 text of a str, viewed in place (valid while the str lives); false for anything
// else or a str that cannot be encoded (no error left set).
bool utf8_view(py::handle v, std::string_view &out);
std::int64_t as_index(py::handle v);
std::string short_repr(py::handle v, std::size_t limit = 80);

// Tuple unpacking as the interpreter does it: the ValueError for `got` values unpacked
// into `expected` names (they differ), and a result as a tuple of exactly n items.
[[noreturn]] void raise_unpack_error(long expected, long got);
py::tuple unpack(py::handle result, std::size_t n);

// Run fn; an exception of the Exception family (raised in Python, or a pybind11 builtin
// exception) is handed back in err and false returned, any other propagates. With
// keep_traceback the exception keeps the traceback it was raised with, for a later re-raise.
bool guarded(const std::function<void()> &fn, py::object &err, bool keep_traceback = false);

// Package exceptions.
[[noreturn]] void raise_security_error(const std::string &msg);

// The GIL release guard: released when held, taken back by reacquire_gil (which may park).
struct MaybeRelease {
    MaybeRelease();
    ~MaybeRelease();
    MaybeRelease(const MaybeRelease &) = delete;
    MaybeRelease &operator=(const MaybeRelease &) = delete;

private:
    PyThreadState *state_ = nullptr;
};

// The GIL release for work inside OpenSSL (a digest, an HMAC): the C library's exit tears
// OpenSSL's tables down once the interpreter has finalised, so the program's exit waits (at most
// 2 s more) for such work in flight, and a thread that would begin it once the program is ending
// parks instead. Only for work that cannot wait on anything: it is waited for.
struct CryptoRelease {
    CryptoRelease();
    ~CryptoRelease();
    CryptoRelease(const CryptoRelease &) = delete;
    CryptoRelease &operator=(const CryptoRelease &) = delete;

private:
    PyThreadState *state_ = nullptr;
};

// The door of a native road (a pipeline method, a store's, a link's): counts the roads in flight
// so that the program's exit can wait for them to return, and parks (GIL released, for good) a
// thread that enters, or leaves, once the program is ending (core/road.hpp). Nested roads count
// once. Used as a pybind11 call_guard; constructed with the GIL held.
struct NativeRoad {
    NativeRoad();
    ~NativeRoad();
    NativeRoad(const NativeRoad &) = delete;
    NativeRoad &operator=(const NativeRoad &) = delete;
};

// The run-time census of roads (`_core._road_trace`, tests only): while it is on, every call of
// an entry bound with the door is noted by the guard's own attribute (below), before the
// arguments are converted, so a test tells an entry that has the door from one that has not by
// calling it, even with arguments it refuses. Off, a call pays one load and one branch.
extern bool g_road_trace;
void road_called(const void *entry);
}  // namespace cim

namespace pybind11::detail {
// call_guard<cim::NativeRoad>'s own attribute: it is compiled into exactly the entries that build
// the guard around their call, and notes the entry (its function record) while the trace is on.
template <>
struct process_attribute<call_guard<cim::NativeRoad>> : process_attribute_default<call_guard<cim::NativeRoad>> {
    static void precall(function_call &call) {
        if (cim::g_road_trace) cim::road_called(&call.func);
    }
};
}  // namespace pybind11::detail

namespace cim {

// The interpreter's shutdown has begun (threading._SHUTTING_DOWN): it joins the non-daemon threads
// and has shut its executors down, before any exit hook runs. A request that fails from then on
// fails because of the exit; it says so in one line, without a traceback or another attempt.
// Python code reads it as `_core._program_ending()`.
bool shutdown_begun();
// traceback.print_exception(err) on sys.stderr, unless the program is ending (its shutdown has
// begun, or its exit hooks run on another thread): a failure then is the exit's doing (it stopped
// the servers, shut the executors, woke the sockets), and the program's last words stay its own.
// Never raises.
void print_traceback(py::handle err);

// Copy a float64 result buffer into a new NumPy array of the given shape.
darr new_array(std::initializer_list<py::ssize_t> shape);

}  // namespace cim
