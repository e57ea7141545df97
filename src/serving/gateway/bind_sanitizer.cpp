// InputSanitizer: refuses what is not text or is too long, reads surrogates as every title
// reader does, removes control characters, neutralises escape sequences written out as text,
// and strips the ends. One pass per step over the code points, no regular expression at run
// time.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/texts.hpp"
#include "core/signature.hpp"

namespace cim::gateway {
namespace {
namespace py = pybind11;

struct InputSanitizer {};

bool is_hex(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Replaces every backslash + `letter` + `digits` hexadecimal digits by "?", left to right
// without overlap; true when at least one was replaced.
bool neutralise(std::vector<Py_UCS4> &t, Py_UCS4 letter, std::size_t digits) {
    std::vector<Py_UCS4> out;
    out.reserve(t.size());
    bool found = false;
    const std::size_t need = 2 + digits;
    for (std::size_t i = 0; i < t.size();) {
        if (t[i] == '\\' && i + need <= t.size() && t[i + 1] == letter) {
            bool ok = true;
            for (std::size_t k = 0; k < digits && ok; ++k) ok = is_hex(t[i + 2 + k]);
            if (ok) {
                out.push_back('?');
                i += need;
                found = true;
                continue;
            }
        }
        out.push_back(t[i++]);
    }
    t.swap(out);
    return found;
}

py::object sanitize_text(py::object text, py::object max_length, py::object allow_newlines) {
    if (!PyUnicode_Check(text.ptr())) raise_security_error("[-] Input must be a string");
    // The text as every reader of a title reads it: a surrogate no UTF-8 text can carry would
    // otherwise pass the check and fail the answer, or the records, further on.
    text = readable_text(text);
    py::int_ length(PyUnicode_GET_LENGTH(text.ptr()));
    int over = PyObject_RichCompareBool(length.ptr(), max_length.ptr(), Py_GT);
    if (over < 0) throw py::error_already_set();
    if (over) raise_security_error("[-] Text exceeds maximum length of " + pystr(max_length));
    const bool keep_whitespace = truthy(allow_newlines);

    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::vector<Py_UCS4> t;
    t.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool control = c <= 0x1f || c == 0x7f;
        if (control && !(keep_whitespace && (c == '\t' || c == '\n' || c == '\r'))) continue;
        t.push_back(c);
    }
    if (neutralise(t, 'x', 2))
        logger().attr("warning")(
            "[!] sanitize_text: literal escape sequence pattern detected and neutralized (pattern=\\\\x[0-9a-fA-F]{2})");
    if (neutralise(t, 'u', 4))
        logger().attr("warning")(
            "[!] sanitize_text: literal escape sequence pattern detected and neutralized (pattern=\\\\u[0-9a-fA-F]{4})");
    std::size_t lo = 0, hi = t.size();
    while (lo < hi && Py_UNICODE_ISSPACE(t[lo])) ++lo;
    while (hi > lo && Py_UNICODE_ISSPACE(t[hi - 1])) --hi;
    PyObject *r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, t.data() + lo, static_cast<Py_ssize_t>(hi - lo));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object validate_batch_size(py::object size, py::object max_batch) {
    if (!PyLong_Check(size.ptr()))
        raise_security_error("[-] Batch size must be an integer, got " +
                             pystr(py::type::handle_of(size).attr("__name__")));
    py::int_ zero(0);
    int low = PyObject_RichCompareBool(size.ptr(), zero.ptr(), Py_LE);
    if (low < 0) throw py::error_already_set();
    int high = low ? 0 : PyObject_RichCompareBool(size.ptr(), max_batch.ptr(), Py_GT);
    if (high < 0) throw py::error_already_set();
    if (low || high) raise_security_error("[-] Batch size must be between 1 and " + pystr(max_batch));
    return py::bool_(true);
}

void bind_sanitizer(py::module_ &m) {
    py::class_<InputSanitizer> cls(m, "InputSanitizer", "Sanitize and validate inputs.", py::dynamic_attr());
    cls.def(py::init<>(), cim::doc("__init__(self)"), py::call_guard<cim::NativeRoad>());
    py::object re = py::module_::import("re");
    cls.attr("_CONTROL_CHARS_PATTERN") = re.attr("compile")("[\\x00-\\x1f\\x7f]");
    cls.attr("_CONTROL_CHARS_ALLOW_WHITESPACE") = re.attr("compile")("[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]");
    cls.def_static("sanitize_text", &sanitize_text, py::arg("text"), py::arg("max_length") = 10000,
                   py::arg("allow_newlines") = false,
                   cim::doc("sanitize_text(text, max_length=10000, allow_newlines=False)"),
                   py::call_guard<cim::NativeRoad>());
    cls.def_static("validate_batch_size", &validate_batch_size, py::arg("size"), py::arg("max_batch") = 100,
                   cim::doc("validate_batch_size(size, max_batch=100)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2601, bind_sanitizer);

}  // namespace
}  // namespace cim::gateway
