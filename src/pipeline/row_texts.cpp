#include "pipeline/row_texts.hpp"

#include "core/pyutil.hpp"

namespace cim::pipeline {
namespace {
constexpr const char *kName = "_row_texts";

// The pipeline's texts of the call's n rows, or None.
py::object texts_of_rows(py::handle pipeline, py::ssize_t n) {
    for (const char *name : {kName, "texts"}) {
        py::object texts = py::getattr(pipeline, name, py::none());
        if ((PyList_Check(texts.ptr()) || PyTuple_Check(texts.ptr())) && py::len(texts) == size_t(n)) return texts;
    }
    return py::none();
}
}  // namespace

RowTextsScope::RowTextsScope(py::handle pipeline, py::object texts) {
    if (!PyList_Check(texts.ptr()) || py::len(texts) == 0) return;
    pipeline_ = py::reinterpret_borrow<py::object>(pipeline);
    had_ = py::hasattr(pipeline_, kName);
    if (had_) saved_ = pipeline_.attr(kName);
    pipeline_.attr(kName) = texts;
}

RowTextsScope::~RowTextsScope() {
    if (!pipeline_) return;
    // Runs during unwinding too: keep any error in flight, and a pipeline that refuses the
    // attribute keeps what it has.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        if (had_)
            pipeline_.attr(kName) = saved_;
        else
            py::delattr(pipeline_, kName);
    } catch (py::error_already_set &) {
    }
    PyErr_Restore(type, value, trace);
}

py::object row_texts_subset(py::handle pipeline, py::ssize_t n, py::handle rows) {
    py::object texts = texts_of_rows(pipeline, n);
    if (texts.is_none()) return texts;
    if (PySlice_Check(rows.ptr())) return py::list(texts[py::reinterpret_borrow<py::object>(rows)]);
    py::list out;
    for (py::handle r : rows) {
        const py::ssize_t i = py::cast<py::ssize_t>(r);
        if (i < 0 || i >= n) return py::none();
        out.append(texts[py::int_(i)]);
    }
    return out;
}

}  // namespace cim::pipeline
