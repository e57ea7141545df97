#include "core/pyutil.hpp"

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/console.hpp"
#include "core/registry.hpp"
#include "core/road.hpp"
#include "core/signature.hpp"
#include "core/texts.hpp"

namespace cim {

py::module_ package() { return loaded_module(kPackage); }

py::object pkg_attr(const char *name) { return package().attr(name); }

py::object logger() { return pkg_attr("logger"); }

namespace {
// The calling thread's innermost KeptLines (the others are reached through outer_).
thread_local KeptLines *t_kept = nullptr;
}  // namespace

KeptLines::KeptLines() : outer_(t_kept) { t_kept = this; }

KeptLines::~KeptLines() { finish(); }

std::string KeptLines::finish() {
    if (open_) {
        open_ = false;
        // Unlinked wherever it is in the chain, so that an end out of order leaves no dangling keep.
        for (KeptLines **at = &t_kept; *at; at = &(*at)->outer_)
            if (*at == this) {
                *at = outer_;
                break;
            }
    }
    return std::move(text_);
}

namespace {
// Whether the package's last write to the console left its line open (a progress mark with no
// line end), so that a line another thread must show whole starts on a line of its own.
std::atomic<bool> g_line_open{false};

void write_console(const std::string &text, bool flush) {
    if (text.empty() && !flush) return;
    // The interpreter's sys.stdout as print reads it (a redirection included); without one, the
    // module's attribute error.
    PyObject *raw = PySys_GetObject("stdout");
    py::object out = raw ? py::reinterpret_borrow<py::object>(raw) : py::module_::import("sys").attr("stdout");
    if (out.is_none()) return;  // no console (as print does then)
    // One write: the text and its line end cannot be split by another thread's write. The
    // mark is set before it, so a thread that looks meanwhile sees the line as open.
    if (!text.empty()) g_line_open.store(text.back() != '\n');
    out.attr("write")(py::str(text));
    if (flush) out.attr("flush")();
}
}  // namespace

void print_text(const std::string &text, const char *end, bool flush) {
    if (KeptLines *kept = t_kept) {
        kept->text_ += text;
        kept->text_ += end;
        return;
    }
    write_console(text + end, flush);
}

void print_line(const std::string &text) { print_text(text, "\n"); }

void print_own_line(const std::string &text) {
    if (t_kept || !g_line_open.load()) return print_line(text);
    write_console("\n" + text + "\n", false);
}

std::string pyformat(py::handle value, const char *format_spec) {
    return utf8_text(py::str(builtin("format")(value, format_spec)));
}

std::string pystr(py::handle value) { return utf8_text(py::str(value)); }

std::string pyrepr(py::handle value) { return utf8_text(py::repr(value)); }

void raise_arg_type(const char *name, const char *expected, py::handle got) {
    std::string got_name = py::str(py::type::handle_of(got).attr("__name__")).cast<std::string>();
    std::string msg = std::string("Argument '") + name + "' has incorrect type (expected " + expected +
                      ", got " + got_name + ")";
    throw py::type_error(msg);
}

void check_exact(py::handle obj, py::handle type, const char *name, bool allow_none) {
    if (allow_none && obj.is_none()) return;
    if (py::type::handle_of(obj).ptr() != type.ptr()) {
        std::string expected = py::str(type.attr("__name__")).cast<std::string>();
        raise_arg_type(name, expected.c_str(), obj);
    }
}

void check_exact_builtin(py::handle obj, const char *type_name, const char *name, bool allow_none) {
    py::object t = builtin(type_name);
    check_exact(obj, t, name, allow_none);
}

// Read from this interpreter's own sys.modules, so each sub-interpreter and a forked child see
// their own module objects.
py::module_ loaded_module(const char *name) {
    PyObject *m = PyImport_GetModule(py::str(name).ptr());
    if (m) return py::reinterpret_steal<py::module_>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import(name);
}

py::module_ numpy() { return loaded_module("numpy"); }

py::module_ builtins_module() { return loaded_module("builtins"); }

py::object builtin(const char *name) {
    // The running code's builtins (the interpreter's when no Python frame runs): a dict look-up.
    PyObject *found = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
    if (found) return py::reinterpret_borrow<py::object>(found);
    return builtins_module().attr(name);
}

py::object mean_or_nan(py::handle values) {
    if (py::len(values) == 0) return py::float_(std::numeric_limits<double>::quiet_NaN());
    return numpy().attr("mean")(values);
}

py::module_ np_random() { return loaded_module("numpy.random"); }

py::object default_rng(py::handle seed) { return np_random().attr("default_rng")(seed); }

py::object kernel(const char *name) {
    py::module_ pkg = package();
    if (!py::hasattr(pkg, "_OPT_AVAILABLE") || !py::bool_(pkg.attr("_OPT_AVAILABLE"))) return py::none();
    if (!py::hasattr(pkg, name)) return py::none();
    return pkg.attr(name);
}

void raise_security_error(const std::string &msg) {
    py::object cls = pkg_attr("SecurityError");
    PyErr_SetObject(cls.ptr(), py::str(msg).ptr());
    throw py::error_already_set();
}

namespace {
// The thread that finalises the interpreter: the one that runs the exit functions (the main
// thread until they run). It alone may take the GIL back during finalisation.
std::atomic<unsigned long> g_finaliser{0};
// Set by the exit function: the program is ending, native roads entered from now on park.
std::atomic<bool> g_ending{false};
// Set by the first of the package's exit hooks to run (see exit_begins).
std::atomic<bool> g_exit_begun{false};
// Native roads in flight (outermost entries only) and the depth of this thread's; the
// exceptions already in flight when this thread's outermost road began.
std::atomic<int> g_roads_in_flight{0};
// Work inside OpenSSL without the GIL, in flight (CryptoRelease).
std::atomic<int> g_crypto_in_flight{0};
thread_local int t_road_depth = 0;
thread_local int t_road_uncaught = 0;
// The entries called through their guard while the run-time census is on (GIL held).
std::unordered_set<const void *> *g_roads_entered = nullptr;
// How long the exit waits for the roads in flight to return.
constexpr auto kExitWait = std::chrono::seconds(2);

// Taking the GIL back. Once the interpreter finalises, it ends any other thread that asks for
// the GIL by unwinding its stack, which native frames cannot survive (a destructor on the way
// ends the process; cleanups would touch Python objects without the GIL). Such a thread is
// parked instead: it sleeps, touching nothing, until the process ends. Every release of the
// GIL goes through MaybeRelease, so this is the one place the GIL is taken back.
[[noreturn]] void park_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void reacquire_gil(PyThreadState *state) noexcept {
    if (_Py_IsFinalizing() && PyThread_get_thread_ident() != g_finaliser.load()) park_thread();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        // Finalisation began while this thread waited for the GIL: the forced unwind is its
        // only exception here. The handler never leaves, so nothing is swallowed; binding
        // abi::__forced_unwind & would bind a reference to an exception with no object.
        park_thread();
    }
}

// The exit function (registered at import, so it runs after those registered later, while
// daemon threads still run). A road also ends a daemon thread's stack through the Python code
// it calls (callbacks, collaborators, logging): the eval loop drops the GIL now and then, and
// once the interpreter finalises it unwinds a thread there through every native frame above,
// whose cleanups then run without the GIL. So the exit marks the program as ending (a road
// entered from now on parks at its door) and waits, bounded and with the GIL released, for
// the roads in flight to return: no daemon thread is then inside native frames.
void on_exit() {
    g_finaliser.store(PyThread_get_thread_ident());
    g_exit_begun.store(true);
    g_ending.store(true);
    if (g_roads_in_flight.load() == 0 && g_crypto_in_flight.load() == 0) return;
    MaybeRelease nogil;
    auto until = std::chrono::steady_clock::now() + kExitWait;
    while (g_roads_in_flight.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A road still in flight may be inside OpenSSL (a frame's seal): that work ends on its own,
    // and must end before the C library's exit frees OpenSSL's tables.
    until = std::chrono::steady_clock::now() + kExitWait;
    while (g_crypto_in_flight.load() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool ending_here() { return g_ending.load() && PyThread_get_thread_ident() != g_finaliser.load(); }

// Parks a thread that leaves (or would enter) a road while the program ends, the GIL released.
[[noreturn]] void park_at_door() noexcept {
    if (PyGILState_Check()) PyEval_SaveThread();
    park_thread();
}

// The Python face of ProgramEnding where it crosses a nested road's binding: a BaseException,
// so no handler of the Exception family (Python's or `guarded`) stops it on its way out.
PyObject *g_ending_type = nullptr;

// The road census: class -> names of the methods bound as roads.
py::dict *g_roads = nullptr;

void watch_exit(py::module_ &m) {
    g_finaliser.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    // The exit hook itself is no road: it is what waits for the roads in flight.
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_exit));
    g_ending_type = PyErr_NewException("CorvantisIntegratedModule._core._ProgramEnding", PyExc_BaseException, nullptr);
    if (!g_ending_type) throw py::error_already_set();
    m.attr("_ProgramEnding") = py::handle(g_ending_type);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ProgramEnding &) {
            PyErr_SetString(g_ending_type, "the program is ending");
        }
    });
    m.def("_native_roads", [](py::handle cls) {
        py::object names = g_roads ? g_roads->attr("get")(cls, py::tuple()) : py::tuple();
        return py::frozenset(names);
    }, py::arg("cls"), py::call_guard<cim::NativeRoad>());
    // The run-time census (tests only): on or off, it forgets what was noted; entered(f) says
    // whether a call of every overload of f went through the guard since.
    m.def("_road_trace", [](bool on) {
        g_road_trace = on;
        if (g_roads_entered) g_roads_entered->clear();
    }, py::arg("on"), py::call_guard<NativeRoad>());
    m.def("_road_entered", [](py::handle fn) {
        py::handle f = py::detail::get_function(fn);
        if (!f || !PyCFunction_Check(f.ptr()) || !g_roads_entered) return false;
        const py::detail::function_record *rec =
            py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(f.ptr()));
        if (!rec) return false;
        for (; rec; rec = rec->next)
            if (!g_roads_entered->count(rec)) return false;
        return true;
    }, py::arg("fn"), py::call_guard<NativeRoad>());
    m.def("_program_ending", &shutdown_begun,
          doc("_program_ending()", "True once the program's exit has begun (its executors refuse new work)."),
          py::call_guard<NativeRoad>());
}
}  // namespace

CIM_REGISTER(1, watch_exit);

bool g_road_trace = false;

void road_called(const void *entry) {
    if (!g_roads_entered) g_roads_entered = new std::unordered_set<const void *>();  // lives with the interpreter
    g_roads_entered->insert(entry);
}

void note_road(py::handle cls, const char *name) {
    if (!g_roads) g_roads = new py::dict();  // lives with the interpreter
    py::list names = g_roads->attr("setdefault")(cls, py::list());
    names.append(py::str(name));
}

bool program_ending() { return ending_here(); }

bool shutdown_begun() {
    // Read from the loaded module (no import machinery, which may already be going away).
    static PyObject *name = PyUnicode_InternFromString("threading");
    PyObject *threading = PyImport_GetModule(name);
    if (!threading) {
        PyErr_Clear();
        return false;
    }
    py::object mod = py::reinterpret_steal<py::object>(threading);
    return py::bool_(py::getattr(mod, "_SHUTTING_DOWN", py::bool_(false))).cast<bool>();
}

const char *const kEnding = "[-] The program is ending: ";

void raise_ending(const std::string &what) {
    PyErr_SetString(PyExc_RuntimeError, (std::string(kEnding) + what).c_str());
    throw py::error_already_set();
}

void print_traceback(py::handle err) {
    if (ending_here() || exit_under_way() || shutdown_begun()) return;
    py::object ignored;
    guarded([&] {
        py::object out = py::module_::import("sys").attr("stderr");
        py::module_::import("traceback").attr("print_exception")(err, py::arg("file") = out);
    }, ignored);
}

void exit_begins() {
    g_finaliser.store(PyThread_get_thread_ident());
    g_exit_begun.store(true);
}

bool exit_under_way() { return g_exit_begun.load() && PyThread_get_thread_ident() != g_finaliser.load(); }

void leave_if_ending() {
    if (!ending_here()) return;
    if (t_road_depth == 0) park_at_door();  // no road to unwind to
    throw ProgramEnding{};
}

NativeRoad::NativeRoad() {
    if (t_road_depth++ > 0) return;  // a road inside a road: the outer one counts
    if (ending_here()) park_at_door();
    t_road_uncaught = std::uncaught_exceptions();
    g_roads_in_flight.fetch_add(1);
}

NativeRoad::~NativeRoad() {
    if (--t_road_depth > 0) return;
    g_roads_in_flight.fetch_sub(1);
    const bool raising = std::uncaught_exceptions() > t_road_uncaught;
    if (ending_here() || (raising && exit_under_way())) park_at_door();
}

CryptoRelease::CryptoRelease() {
    // Counted before the program's state is read, as the exit marks it before it reads the count:
    // either this thread sees the exit and parks, or the exit sees this work and waits for it.
    g_crypto_in_flight.fetch_add(1);
    if (ending_here()) {
        g_crypto_in_flight.fetch_sub(1);
        park_at_door();
    }
    if (PyGILState_Check()) state_ = PyEval_SaveThread();
}

CryptoRelease::~CryptoRelease() {
    g_crypto_in_flight.fetch_sub(1);
    if (state_) reacquire_gil(state_);
}

MaybeRelease::MaybeRelease() {
    if (PyGILState_Check()) state_ = PyEval_SaveThread();
}

MaybeRelease::~MaybeRelease() {
    if (state_) reacquire_gil(state_);
}

double as_double(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

bool is_text(py::handle v, const char *text) {
    return PyUnicode_Check(v.ptr()) && py::reinterpret_borrow<py::str>(v).equal(py::str(text));
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

std::int64_t as_index(py::handle v) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(i).cast<std::int64_t>();
}

bool utf8_view(py::handle v, std::string_view &out) {
    if (!PyUnicode_Check(v.ptr())) return false;
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(v.ptr(), &n);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
}

namespace {
bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }
bool is_high_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(Py_UCS4 c) { return c >= 0xDC00 && c <= 0xDFFF; }
}  // namespace

py::object readable_text(py::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) return py::reinterpret_borrow<py::object>(text);
    const int kind = PyUnicode_KIND(s);
    // Surrogates lie above U+00FF: a one-byte str holds none.
    if (kind == PyUnicode_1BYTE_KIND) return py::reinterpret_borrow<py::object>(text);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t first = 0;
    while (first < n && !is_surrogate(PyUnicode_READ(kind, data, first))) ++first;
    if (first == n) return py::reinterpret_borrow<py::object>(text);
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < first; ++i) out.push_back(PyUnicode_READ(kind, data, i));
    for (Py_ssize_t i = first; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!is_surrogate(c)) {
            out.push_back(c);
        } else if (is_high_surrogate(c) && i + 1 < n && is_low_surrogate(PyUnicode_READ(kind, data, i + 1))) {
            const Py_UCS4 low = PyUnicode_READ(kind, data, i + 1);
            out.push_back(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
            ++i;
        } else {
            out.push_back(0xFFFD);
        }
    }
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

std::string utf8_text(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise_arg_type("text", "str", text);
    std::string_view view;
    if (utf8_view(text, view)) return std::string(view);
    py::object read = readable_text(text);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(read.ptr(), &n);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(n));
}

std::string short_repr(py::handle v, std::size_t limit) {
    std::string r;
    try {
        r = utf8_text(py::repr(v));
    } catch (py::error_already_set &) {
        r = "<unprintable>";
    }
    if (r.size() > limit) {
        // Cut at a character's start, so the text stays UTF-8.
        std::size_t cut = limit;
        while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;
        r = r.substr(0, cut) + "...";
    }
    return r;
}

void raise_unpack_error(long expected, long got) {
    if (got > expected)
        throw py::value_error("too many values to unpack (expected " + std::to_string(expected) + ")");
    throw py::value_error("not enough values to unpack (expected " + std::to_string(expected) + ", got " +
                          std::to_string(got) + ")");
}

py::tuple unpack(py::handle result, std::size_t n) {
    py::tuple t(py::reinterpret_borrow<py::object>(result));
    if (t.size() != n) raise_unpack_error(static_cast<long>(n), static_cast<long>(t.size()));
    return t;
}

bool guarded(const std::function<void()> &fn, py::object &err, bool keep_traceback) {
    try {
        fn();
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        err = e.value();
        if (keep_traceback) {
            PyObject *tb = PyException_GetTraceback(err.ptr());
            if (!tb && e.trace()) PyException_SetTraceback(err.ptr(), e.trace().ptr());
            Py_XDECREF(tb);
        }
        return false;
    } catch (py::builtin_exception &e) {
        e.set_error();
        py::error_already_set fetched;
        err = fetched.value();
        return false;
    }
}

darr new_array(std::initializer_list<py::ssize_t> shape) { return darr(std::vector<py::ssize_t>(shape)); }

}  // namespace cim
