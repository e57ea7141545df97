/*
 * Gives the explainer's methods their common road to Python objects: text building, comparisons,
 * lookups and class names. Pipeline values are fetched from self at each call and nothing is
 * cached, so a replaced pipeline or a changed threshold counts from the next call. Errors raised
 * by Python travel on as C++ exceptions.
 */
#include "pipeline/facade/records.hpp"
#include "prediction/explainer/explainer.hpp"
#include "prediction/explainer/explainer_kernels.hpp"

namespace cim::explain {

// Strict UTF-8 encoding would raise on a lone surrogate; backslashreplace writes it as an escape
// instead. The bytes object must stay alive while show_controls reads the view into it.
std::string shown(py::handle v) {
    py::str s(v);
    PyObject *bytes = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace");
    if (!bytes) throw py::error_already_set();
    py::bytes b = py::reinterpret_steal<py::bytes>(bytes);
    return show_controls(std::string_view(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))));
}

Text &Text::operator<<(const std::string &literal) {
    parts_.append(py::str(literal));
    return *this;
}

Text &Text::operator<<(const char *literal) {
    parts_.append(py::str(literal));
    return *this;
}

Text &Text::operator<<(py::handle value) {
    parts_.append(py::str(value));
    return *this;
}

py::str Text::str() const { return py::str("").attr("join")(parts_); }

py::str join_lines(const py::list &lines) { return py::str("\n").attr("join")(lines); }

py::object pipeline_of(py::handle self) { return self.attr("pipeline"); }

py::object threshold_of(py::handle self) { return pipeline_of(self).attr("confidence_threshold"); }

py::object f64(double v) { return numpy().attr("float64")(v); }

namespace {
// Uses PyObject_RichCompare rather than its Bool variant, which takes an object as equal to itself
// without asking; this way NaN stays unequal to NaN.
bool compare(py::handle a, py::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}
}  // namespace

bool py_lt(py::handle a, py::handle b) { return compare(a, b, Py_LT); }
bool py_gt(py::handle a, py::handle b) { return compare(a, b, Py_GT); }
bool py_eq(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }
bool py_lt(py::handle a, double b) { return compare(a, py::float_(b), Py_LT); }
bool py_gt(py::handle a, double b) { return compare(a, py::float_(b), Py_GT); }

py::object item(py::handle mapping, const char *key) { return mapping[py::str(key)]; }

py::object get_or(py::handle mapping, const char *key, py::handle fallback) {
    return mapping.attr("get")(py::str(key), fallback);
}

// Class 3 without an entry becomes "class_3". The index check guards as_index: a class that is no
// integer, such as a float, skips the label map and takes the fallback.
py::object class_name(py::handle pipeline, py::handle cls) {
    py::str fallback((Text() << "class_" << cls).str());
    py::object reverse_map = pipeline.attr("reverse_map");
    if (!reverse_map.is_none()) return reverse_map.attr("get")(cls, fallback);
    py::object name = PyIndex_Check(cls.ptr()) ? pipeline::class_label(pipeline, as_index(cls)) : py::object(py::none());
    return name.is_none() ? py::object(fallback) : name;
}

py::object now() { return pkg_attr("datetime").attr("now")(); }

bool is_ndarray(py::handle v) { return py::isinstance<py::array>(v); }

}  // namespace cim::explain
