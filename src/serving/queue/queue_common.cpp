/*
 * Gives the queue folder's native cores their access to Python modules, strict argument
 * conversion, request-status comparison, UUID text and logging. Each mod_ accessor fills its own
 * static slot on first use and returns a borrowed handle to it; the clock, the log helpers and the
 * Statuses constructor go through these accessors. Functions such as time.time are looked up again
 * at each call, while statuses() keeps the enumeration members themselves. Two of the argument
 * checks are also bound for Python callers.
 */
#include "serving/queue/queue_common.hpp"

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include <pybind11/gil_safe_call_once.h>

#include "serving/gateway/secrets.hpp"

namespace cim::serving {

namespace {

// Each caller must pass its own static slot, since a shared one would keep returning the first
// module stored. If make throws, nothing is stored and the next call tries again.
template <class Make>
py::handle once(py::gil_safe_call_once_and_store<py::object> &slot, Make make) {
    return slot.call_once_and_store_result(make).get_stored();
}

}  // namespace

py::handle mod_time() {
    // Constant initialisation means the compiler needs no guard lock for this static; such a lock,
    // held while waiting for the GIL, could deadlock two threads.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
    return once(slot, [] { return py::object(py::module_::import("time")); });
}
py::handle mod_builtins() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
    return once(slot, [] { return py::object(cim::builtins_module()); });
}
py::handle mod_asyncio() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
    return once(slot, [] { return py::object(py::module_::import("asyncio")); });
}
py::handle mod_records() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
    return once(slot, [] { return py::object(py::module_::import("CorvantisIntegratedModule._records")); });
}
py::handle mod_package() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
    return once(slot, [] { return py::object(package()); });
}

// This is wall-clock time, so it can jump when the system clock is set, and differences between
// two readings can be negative.
double wall_now() { return as_double(mod_time().attr("time")()); }

void exact_str(py::handle v, const char *name, bool allow_none) {
    // The exact check refuses subclasses of str too.
    if (PyUnicode_CheckExact(v.ptr()) || (allow_none && v.is_none())) return;
    raise_arg_type(name, "str", v);
}

void exact_dict(py::handle v, const char *name) {
    if (!PyDict_CheckExact(v.ptr())) raise_arg_type(name, "dict", v);
}

std::string uuid4_text() {
    const gateway::Salt random = gateway::random_salt();
    unsigned char b[16];
    for (int i = 0; i < 16; ++i) b[i] = random[static_cast<std::size_t>(i)];
    // A random 0xFF becomes 0x4F here and 0xBF in b[8] below; six bits are fixed and the other 122
    // stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits and 4
        // dashes fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

// The members are fetched on the first call and kept, so a RequestStatus rebound on the module
// later is not picked up.
const Statuses &statuses() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Statuses> slot;
    return slot.call_once_and_store_result([] { return Statuses(); }).get_stored();
}

py::object int_arg(py::handle v, const char *name) {
    PyObject *o = v.ptr();
    // Complex numbers are numbers without an integer form: refused like texts.
    if (PyLong_Check(o) || (PyNumber_Check(o) && !PyComplex_Check(o))) {
        // 3.9 becomes 3 and -3.9 becomes -3; True passes the check above as an int and becomes 1.
        // NaN and infinity make Python raise, and that error is passed on.
        PyObject *n = PyNumber_Long(o);
        if (!n) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(n);
    }
    raise_arg_type(name, "int", v);
}

Statuses::Statuses() {
    py::object cls = mod_records().attr("RequestStatus");
    pending = cls.attr("PENDING");
    processing = cls.attr("PROCESSING");
    completed = cls.attr("COMPLETED");
    failed = cls.attr("FAILED");
    timeout = cls.attr("TIMEOUT");
}

// The pointer test comes first, so the usual case of one shared member costs no Python comparison.
bool same(py::handle a, py::handle b) { return a.ptr() == b.ptr() || a.equal(b); }

bool Statuses::finished(py::handle s) const { return same(s, completed) || same(s, failed) || same(s, timeout); }

bool log_enabled(int level) { return truthy(mod_package().attr("logger").attr("isEnabledFor")(level)); }

// The text goes in as the sole argument, so logging applies no % formatting and a percent sign in
// it is harmless.
void log_at(const char *method, const std::string &text) { mod_package().attr("logger").attr(method)(text); }

namespace {

void exact_arg(py::handle value, const std::string &type_name, const std::string &name, bool allow_none) {
    check_exact_builtin(value, type_name.c_str(), name.c_str(), allow_none);
}

void bind_queue_common(py::module_ &m) {
    m.def("_exact_arg", &exact_arg, py::arg("value"), py::arg("type_name"), py::arg("name"),
          py::arg("allow_none") = false,
          cim::doc("_exact_arg(value, type_name, name, allow_none=False)",
                   "TypeError with the house message unless value is exactly of the named builtin type."),
                   py::call_guard<cim::NativeRoad>());
    m.def("_int_arg", [](py::handle v, const std::string &name) { return int_arg(v, name.c_str()); },
          py::arg("value"), py::arg("name"),
          cim::doc("_int_arg(value, name)", "An integer argument: numbers truncated toward zero, others refused."),
          py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(2700, bind_queue_common);

}  // namespace cim::serving
