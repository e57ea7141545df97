/*
 * Tells labelled pairs from other items by type and shape, so title_of accepts either.
 */
#include "core/pairs.hpp"

namespace cim {

bool is_labelled_pair(py::handle item) {
    if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) return false;
    // The length is tested first, so an empty tuple or list is not indexed.
    return py::len(item) == 2 && PyUnicode_Check(py::reinterpret_borrow<py::object>(item)[py::int_(0)].ptr());
}

py::object title_of(py::handle item) {
    if (is_labelled_pair(item)) return py::reinterpret_borrow<py::object>(item)[py::int_(0)];
    return py::reinterpret_borrow<py::object>(item);
}

}  // namespace cim
