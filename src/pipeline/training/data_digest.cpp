// The digest of the data a training call learns: the titles, the labels or targets, the rows
// a caller gave, and the label map. A whole-pipeline save records it beside the models that
// learned it, and a training call restores a save instead of training only when the save's
// digest is its own: a call on other data trains.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "core/pyutil.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {

// An array's type, shape and bytes in C order; false for arrays of objects, whose bytes are
// addresses rather than values.
bool add_array(digest::Sha256 &h, py::handle v) {
    py::array a = py::reinterpret_steal<py::array>(np().attr("ascontiguousarray")(v).release());
    if (a.dtype().kind() == 'O') return false;
    h.part(pystr(a.dtype().attr("str")));
    h.part(pystr(py::str(a.attr("shape"))));
    const auto *bytes = static_cast<const char *>(a.data());
    const std::size_t n = static_cast<std::size_t>(a.nbytes());
    {
        CryptoRelease nogil;
        h.part(std::string_view(bytes, n));
    }
    return true;
}

bool add_text(digest::Sha256 &h, py::handle v) {
    std::string_view s;
    if (!utf8_view(v, s)) return false;
    h.part(s);
    return true;
}

}  // namespace

std::string training_data_digest(py::handle titles, py::handle X, py::handle y, py::handle label_map) {
    digest::Sha256 h;
    h.part("training data 1");
    // The map's entries in index order: the same classes numbered otherwise are other data.
    if (!PyDict_Check(label_map.ptr())) return {};
    py::list entries(builtin("sorted")(py::reinterpret_borrow<py::dict>(label_map).attr("items")(),
                                       py::arg("key") = py::module_::import("operator").attr("itemgetter")(1)));
    h.part("label_map " + std::to_string(py::len(entries)));
    for (py::handle entry : entries) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(entry);
        h.part(pystr(py::repr(kv[0])));
        h.part(pystr(py::int_(py::object(kv[1]))));
    }
    if (!titles.is_none()) {
        h.part("titles " + std::to_string(py::len(titles)));
        for (py::handle title : titles)
            if (!add_text(h, title)) return {};
    }
    if (!X.is_none()) {
        h.part("rows");
        if (!add_array(h, X)) return {};
    }
    h.part("targets");
    if (y.is_none() || !add_array(h, y)) return {};
    return h.hex();
}

}  // namespace cim::training
