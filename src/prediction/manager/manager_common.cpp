/*
 * Small wrappers over the Python C API and NumPy, shared by the manager's method files; a
 * comparison that fails in Python leaves here as py::error_already_set, so callers need not check
 * for an error value.
 */
#include "prediction/manager/manager.hpp"

namespace cim::manager {

py::object pipeline_of(py::handle self) { return attr_of(self, "pipeline"); }

bool py_eq(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool py_eq(py::handle a, const char *text) { return py_eq(a, py::str(text)); }

py::object asarray(py::handle v) { return numpy().attr("asarray")(v); }

void raise_warning(const std::string &msg) {
    PyErr_SetObject(PyExc_Warning, py::str(msg).ptr());
    throw py::error_already_set();
}

void report_with_traceback(const std::string &prefix, py::handle err) {
    print_line(prefix + pystr(err));
    print_traceback(err);
}

}  // namespace cim::manager
