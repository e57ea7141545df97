// Label maps of the training entries. A map names the model's outputs: one index per output,
// counted from 0, so every answer a model gives has a name and every name has an output.
// Entries train on their own copy; the caller's dictionary stays as it was.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/pyutil.hpp"
#include "models/mlp/mlp.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {

namespace {

std::string repr_of(py::handle v) { return pystr(py::repr(v)); }

// The map renumbered 0..n-1 in the order of its indices (insertion order where they cannot be
// ordered): what the caller most likely meant.
py::dict renumbered(py::handle label_map) {
    py::list keys(py::reinterpret_borrow<py::object>(label_map));
    py::object order = keys;
    py::object err;
    guarded([&] { order = builtin("sorted")(keys, py::arg("key") = label_map.attr("__getitem__")); }, err);
    py::dict out;
    long i = 0;
    for (py::handle k : order) out[k] = py::int_(i++);
    return out;
}

}  // namespace

py::object training_label_map(py::handle label_map) {
    if (!PyDict_Check(label_map.ptr())) return py::reinterpret_borrow<py::object>(label_map);
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(label_map.ptr()));
    if (!copy) throw py::error_already_set();
    const py::ssize_t n = py::len(copy);
    std::vector<char> seen(std::size_t(n), 0);
    std::string problem;
    for (auto item : copy) {
        py::handle v = item.second;
        if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
            problem = "it gives " + repr_of(item.first) + " the index " + repr_of(v) + ", not a whole number";
            break;
        }
        const long long i = py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>();
        if (i < 0 || i >= n || seen[std::size_t(i)]) {
            py::list indices(copy.attr("values")());
            py::object sorted = indices;
            py::object ignored;
            guarded([&] { sorted = builtin("sorted")(indices); }, ignored);
            problem = "its indices are " + repr_of(sorted);
            break;
        }
        seen[std::size_t(i)] = 1;
    }
    if (!problem.empty())
        throw py::value_error("label_map " + repr_of(label_map) + " must number its " + std::to_string(n) +
                              " classes 0.." + std::to_string(n - 1) +
                              ", each index once (the models answer one output per index, and every output needs "
                              "a name), but " + problem + "; for example " + repr_of(renumbered(label_map)));
    return copy;
}

void refuse_unnamed_labels(py::handle used, py::ssize_t known) {
    if (known == 0 || !PyDict_Check(used.ptr()) || py::ssize_t(py::len(used)) <= known) return;
    py::list keys(py::reinterpret_borrow<py::object>(used));
    py::list missing;
    for (py::ssize_t i = known; i < py::ssize_t(py::len(keys)); ++i) missing.append(keys[std::size_t(i)]);
    py::dict given;
    py::dict all = py::reinterpret_borrow<py::dict>(used);
    for (py::ssize_t i = 0; i < known; ++i) given[keys[std::size_t(i)]] = all[keys[std::size_t(i)]];
    throw py::value_error("labels " + repr_of(missing) + " of the titles are not in label_map " + repr_of(given) +
                          ": add them to the map (numbered on from " + std::to_string(known) + ")");
}

// Label names are class names only through a map: a name the map holds is its index; a
// name it lacks (or a name with no map) is refused before anything trains, naming the labels.
// Numbers, also written as text, are left for the text-number reading.
py::object targets_through_map(py::handle y, py::handle label_map) {
    if (y.is_none() || PyUnicode_Check(y.ptr()) || PyBytes_Check(y.ptr())) return py::reinterpret_borrow<py::object>(y);
    py::object a;
    py::object ignored;
    if (!guarded([&] { a = np().attr("asarray")(y); }, ignored)) return py::reinterpret_borrow<py::object>(y);
    const std::string kind = pystr(a.attr("dtype").attr("kind"));
    if ((kind != "U" && kind != "O") || ndim_of(a) != 1) return py::reinterpret_borrow<py::object>(y);
    const bool have_map = PyDict_Check(label_map.ptr()) && py::len(label_map) > 0;
    py::dict map = have_map ? py::reinterpret_borrow<py::dict>(label_map) : py::dict();
    py::object to_float = builtin("float");
    py::list indices, unnamed;
    bool any_name = false;
    for (py::handle e : a) {
        if (!PyUnicode_Check(e.ptr())) {
            if (kind == "O") return py::reinterpret_borrow<py::object>(y);  // numbers of mixed types
            continue;
        }
        if (map.contains(e)) {
            any_name = true;
            indices.append(map[e]);
            continue;
        }
        py::object err;
        const bool number = pystr(e) == "..." || guarded([&] { to_float(e); }, err);
        if (!number) any_name = true;
        if (!unnamed.contains(e)) unnamed.append(e);
    }
    if (!any_name) return py::reinterpret_borrow<py::object>(y);
    if (py::len(unnamed) == 0) return np().attr("asarray")(indices, py::arg("dtype") = np().attr("int64"));
    if (!have_map) {
        py::list names = builtin("sorted")(builtin("set")(a.attr("tolist")()));
        py::dict example;
        for (std::size_t i = 0; i < py::len(names) && i < 8; ++i) example[names[i]] = py::int_(i);
        throw py::value_error("y holds label names (" + repr_of(py::list(names[py::slice(0, 8, 1)])) +
                              ") and no label_map numbers them: pass label_map, e.g. " + repr_of(example) +
                              ", or give y as class indices");
    }
    const std::string more = py::len(unnamed) > 8 ? " (and " + std::to_string(py::len(unnamed) - 8) + " more)" : "";
    throw py::value_error("y holds labels " + repr_of(py::list(unnamed[py::slice(0, 8, 1)])) + more +
                          " that label_map " + repr_of(label_map) +
                          " does not name: add them to the map, or leave those samples out");
}

// Class indices must name a class of the map: a negative index would silently become the last
// class of a one-hot table, and one past the map has no name.
void check_class_indices(py::handle y, py::handle label_map) {
    if (y.is_none() || !PyDict_Check(label_map.ptr()) || py::len(label_map) == 0) return;
    py::object a = np().attr("asarray")(y);
    if (ndim_of(a) != 1 || py::len(a) == 0) return;
    const std::string kind = pystr(a.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return;
    if (kind == "f" && !truthy(np().attr("all")(np().attr("equal")(np().attr("mod")(a, 1), 0)))) return;  // not indices
    const double low = as_double(a.attr("min")()), high = as_double(a.attr("max")());
    const long n = long(py::len(label_map));
    if (low < 0 || high >= double(n))
        throw py::value_error("y holds class index " + pystr(py::float_(low < 0 ? low : high).attr("__int__")()) +
                              ", outside the label map's 0.." + std::to_string(n - 1));
}

void refuse_other_class_count(py::handle self, py::handle n_classes_h, py::handle label_map) {
    if (n_classes_h.is_none() || !PyLong_Check(n_classes_h.ptr())) return;
    const long n_classes = n_classes_h.cast<long>();
    const long width = long(mlp::answered_classes(py::getattr(self, "model3", py::none())));
    if (width <= 0 || n_classes <= 0 || width == n_classes) return;
    py::object name = py::getattr(self, "memory_name", py::none());
    const std::string what = PyDict_Check(label_map.ptr()) && py::len(label_map) > 0
                                 ? "the label map names " + std::to_string(n_classes) + " (" + repr_of(label_map) + ")"
                                 : "the data holds " + std::to_string(n_classes);
    throw py::value_error("this pipeline's MLP answers " + std::to_string(width) + " classes and " + what +
                          "; the MLP is built once per pipeline and keeps its classes. To train this class set, "
                          "build a new pipeline under a new memory name, e.g. IntegratedPipeline(memory_name=" +
                          repr_of(py::str(pystr(name) + "_" + std::to_string(n_classes) + "_classes")) + ")");
}

}  // namespace cim::training
