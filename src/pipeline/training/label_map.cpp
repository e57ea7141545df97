// Label maps of the training entries. A map names the model's outputs: one index per output,
// counted from 0, so every answer a model gives has a name and every name has an output.
// Entries train on their own copy; the caller's dictionary stays as it was.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "core/console.hpp"
#include "core/pyutil.hpp"
#include "models/mlp/mlp.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {

namespace {

// Keeps class names and model outputs in step around a training. Label maps and targets are
// checked before anything trains, and what cannot be matched is refused with a ValueError that
// shows the caller a usable map. When a pipeline already holds trained models, their old numbering
// is compared with the new one: the output columns are moved by name where the names agree, or the
// MLP is replaced by an untrained one. Moving columns relies on maps numbered 0..n-1 without gaps,
// which is the rule training_label_map enforces.
std::string repr_of(py::handle v) { return pystr(py::repr(v)); }

// The map renumbered 0..n-1 in the order of its indices (insertion order where they cannot be
// ordered): what the caller most likely meant.
py::dict renumbered(py::handle label_map) {
    py::list keys(py::reinterpret_borrow<py::object>(label_map));
    py::object order = keys;
    py::object err;
    // Sorts the names by their index, so {"a": 3, "b": 1} gives {"b": 0, "a": 1}. If the indices
    // cannot be compared, such as 1 and "x", the error is held in err and the insertion order
    // stays.
    guarded([&] { order = builtin("sorted")(keys, py::arg("key") = label_map.attr("__getitem__")); }, err);
    py::dict out;
    long i = 0;
    for (py::handle k : order) out[k] = py::int_(i++);
    return out;
}

}  // namespace

// Returns a checked copy of a dict and hands anything else back unchanged. With n entries, all
// within 0..n-1 and none repeated, every index must be taken, so no separate test for gaps is
// needed. An empty dict passes as an empty copy.
py::object training_label_map(py::handle label_map) {
    if (!PyDict_Check(label_map.ptr())) return py::reinterpret_borrow<py::object>(label_map);
    py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(label_map.ptr()));
    if (!copy) throw py::error_already_set();
    const py::ssize_t n = py::len(copy);
    std::vector<char> seen(std::size_t(n), 0);
    std::string problem;
    for (auto item : copy) {
        py::handle v = item.second;
        // A bool is refused by name because Python counts it as an integer, and True would pass as
        // 1. The index check still lets NumPy integers through.
        if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
            problem = "it gives " + repr_of(item.first) + " the index " + repr_of(v) + ", not a whole number";
            break;
        }
        const long long i = py::int_(py::reinterpret_borrow<py::object>(v)).cast<long long>();
        // The range tests must come before the look into seen, which has only n slots. For {"cat":
        // 1, "dog": 2}, n is 2 and index 2 is out of range, so the message reports [1, 2] and
        // suggests {"cat": 0, "dog": 1}.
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

// Relies on dicts keeping insertion order: the first known keys are taken as the caller's and
// later ones as labels added from the titles. With known 2 and {"a": 0, "b": 1, "c": 2}, "c" is
// reported as missing and numbering is said to go on from 2. A known of 0 means there is no map to
// hold the labels against.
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
    // The result is either y itself, untouched, or a new int64 array of indices; only a
    // one-dimensional array of text or objects is looked at further.
    if (y.is_none() || PyUnicode_Check(y.ptr()) || PyBytes_Check(y.ptr())) return py::reinterpret_borrow<py::object>(y);
    py::object a;
    py::object ignored;
    // Input that NumPy cannot turn into an array is not judged here and goes on unchanged.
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
        // The map is asked before the text is tried as a number, so digits used as names work:
        // with {"1": 0, "2": 1}, the labels ["2", "1"] become [1, 0].
        if (map.contains(e)) {
            any_name = true;
            indices.append(map[e]);
            continue;
        }
        py::object err;
        const bool number = pystr(e) == "..." || guarded([&] { to_float(e); }, err);
        if (!number) any_name = true;
        // Number texts the map lacks are collected too, because one real name makes the whole list
        // names. With {"cat": 0}, ["cat", "3"] is refused for "3", whereas ["1", "3"] alone holds
        // no name and is returned as it is.
        if (!unnamed.contains(e)) unnamed.append(e);
    }
    if (!any_name) return py::reinterpret_borrow<py::object>(y);
    // Every label was found in the map, so indices has one entry per sample, in the order of y.
    if (py::len(unnamed) == 0) return np().attr("asarray")(indices, py::arg("dtype") = np().attr("int64"));
    if (!have_map) {
        // Sorting cannot fail on mixed types here: the loop has returned early if an element was
        // not text.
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
    // Fractional values such as 0.5 are taken as regression targets, not class indices. NaN and
    // infinity leave here as well, since their remainder is NaN and not 0, so the minimum and
    // maximum below are finite whole numbers.
    if (kind == "f" && !truthy(np().attr("all")(np().attr("equal")(np().attr("mod")(a, 1), 0)))) return;  // not indices
    const double low = as_double(a.attr("min")()), high = as_double(a.attr("max")());
    const long n = long(py::len(label_map));
    // With three names 0, 1 and 2 are allowed. A negative index is reported ahead of one that is
    // too high.
    if (low < 0 || high >= double(n))
        throw py::value_error("y holds class index " + pystr(py::float_(low < 0 ? low : high).attr("__int__")()) +
                              ", outside the label map's 0.." + std::to_string(n - 1));
}

// Gives the numbering that the present models answer by, or None when there is no map or no
// trained model. An MLP counts only once it is no longer marked untrained, while a model2 counts
// as soon as it exists. The copy keeps the answer stable if the pipeline's map is later changed in
// place.
py::object models_label_map(py::handle self) {
    py::object map = py::getattr(self, "label_map", py::none());
    if (!PyDict_Check(map.ptr()) || py::len(map) == 0) return py::none();
    py::object mlp = py::getattr(self, "model3", py::none());
    const bool mlp_trained = !mlp.is_none() && !mlp::built_untrained(mlp);
    if (!mlp_trained && py::getattr(self, "model2", py::none()).is_none()) return py::none();
    return py::reinterpret_steal<py::object>(PyDict_Copy(map.ptr()));
}

// False also when either side is not a dict: with no two maps to compare, no difference is
// claimed.
bool numbers_otherwise(py::handle models_map, py::handle label_map) {
    if (!PyDict_Check(models_map.ptr()) || !PyDict_Check(label_map.ptr())) return false;
    return !models_map.equal(label_map);  // dict equality: the same name at the same index, order aside
}

// Equal length plus every key of b found in a proves the key sets equal; the indices are not
// compared.
bool same_names(py::handle a, py::handle b) {
    if (!PyDict_Check(a.ptr()) || !PyDict_Check(b.ptr()) || py::len(a) != py::len(b)) return false;
    for (auto item : py::reinterpret_borrow<py::dict>(b))
        if (!py::reinterpret_borrow<py::dict>(a).contains(item.first)) return false;
    return true;
}

namespace {

// For each index of `to`, the index `from` gives the same name.
py::list by_name(py::handle from, py::handle to) {
    // The list starts with empty slots, so `to` must number 0..n-1 without gaps to fill them all.
    // From {"a": 0, "b": 1, "c": 2} to {"c": 0, "a": 1, "b": 2} the order is [2, 0, 1].
    py::list order(py::len(to));
    for (auto item : py::reinterpret_borrow<py::dict>(to))
        order[item.second.cast<std::size_t>()] = py::reinterpret_borrow<py::dict>(from)[item.first];
    return order;
}

// The columns of `weights` (their last axis) in the order `order` gives.
py::object columns(py::handle weights, py::handle order) {
    py::object a = np().attr("asarray")(weights, py::arg("dtype") = "float64");
    py::object idx = np().attr("asarray")(order, py::arg("dtype") = "intp");
    // Column k of the result is old column order[k]. Using the last axis lets one function serve
    // both a weight matrix and a one-dimensional bias. take builds a new array, so the old one is
    // left as it was.
    return np().attr("ascontiguousarray")(np().attr("take")(a, idx, py::arg("axis") = -1));
}

// The class count the outputs `weights` (their last axis) answer, or -1.
long output_count(py::handle weights) {
    if (weights.is_none() || !py::hasattr(weights, "shape") || ndim_of(weights) < 1) return -1;
    return shape_of(weights)[py::len(shape_of(weights)) - 1].cast<long>();
}

}  // namespace

// All checks are made before the first write, so false means that no model was changed. True means
// the outputs follow the new numbering, or that there was no output to move.
bool carry_outputs_by_name(py::handle self, py::handle from, py::handle to) {
    if (!same_names(from, to)) return false;
    const long n = long(py::len(to));
    py::list order = by_name(from, to);
    py::object mlp = py::getattr(self, "model3", py::none());
    py::object layers = mlp.is_none() ? py::object(py::none()) : py::getattr(mlp, "layers", py::none());
    py::object last = PyList_Check(layers.ptr()) && py::len(layers) > 0
                          ? py::object(py::reinterpret_borrow<py::list>(layers)[py::len(layers) - 1])
                          : py::object(py::none());
    py::object W = last.is_none() ? py::object(py::none()) : py::getattr(last, "W", py::none());
    py::object model = py::getattr(self, "model2", py::none());
    py::object out = model.is_none() ? py::object(py::none()) : py::getattr(model, "output", py::none());
    py::object bias = model.is_none() ? py::object(py::none()) : py::getattr(model, "output_bias", py::none());
    // Every model is carried or none is: a model of another width answers other classes.
    const bool mlp_fits = W.is_none() || (output_count(W) == n && py::hasattr(last, "_init_optimizer"));
    // A Transformer output without a bias is refused, since output_count gives -1 for None.
    const bool tf_fits = out.is_none() || (output_count(out) == n && output_count(bias) == n);
    if (!mlp_fits || !tf_fits) return false;
    std::string carried;
    if (!W.is_none()) {
        carried = "MLP";
        py::setattr(last, "W", columns(W, order));
        // Weights and bias must be moved by the same order, or a class would be scored with
        // another one's bias.
        py::setattr(last, "b", columns(last.attr("b"), order));
        last.attr("_init_optimizer")();  // its moments were of the columns' old places
        // Cleared instead of reordered, and only where the attribute already exists, so a model
        // without it does not gain one.
        for (const char *counts : {"error_counts", "pred_counts"})
            if (py::hasattr(mlp, counts)) py::setattr(mlp, counts, py::none());
    }
    if (!out.is_none()) {
        carried += carried.empty() ? "Transformer" : " and the Transformer";
        py::setattr(model, "output", columns(out, order));
        py::setattr(model, "output_bias", columns(bias, order));
    }
    if (!carried.empty())
        print_line("[>] The " + carried + " answered the classes numbered " + repr_of(from) +
                   "; their outputs are carried over by name to this training's numbering " + repr_of(to) + ".");
    return true;
}

// Builds an untrained net of the same type and layer settings, with only the last width changed:
// layers 4 to 16 to 3 with classes 5 become 4 to 16 to 5. None means it could not be done; net
// itself is not altered in either case.
py::object renewed_mlp(py::handle net, long classes) {
    if (net.is_none() || classes <= 0) return py::none();
    py::object layers = py::getattr(net, "layers", py::none());
    if (!PyList_Check(layers.ptr()) || py::len(layers) == 0) return py::none();
    py::object dense = pkg_attr("Dense"), qat = pkg_attr("QATDense");
    py::object fresh = py::type::handle_of(net)();
    const py::ssize_t n = py::len(layers);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object layer = py::reinterpret_borrow<py::list>(layers)[std::size_t(i)];
        // The exact type is compared, so a subclass is refused too: its constructor may need
        // arguments not gathered here.
        py::handle kind = py::type::handle_of(layer);
        // Only layers of the package's kinds are built again from their settings.
        if (!kind.is(dense) && !kind.is(qat)) return py::none();
        py::dict settings;
        settings["seed"] = layer.attr("seed");
        settings["activation"] = layer.attr("activation_name");
        settings["init"] = layer.attr("init");
        settings["lr"] = layer.attr("lr");
        if (kind.is(qat)) settings["qcfg"] = py::getattr(layer, "qcfg", py::none());
        py::object width = i + 1 == n ? py::object(py::int_(classes)) : py::object(layer.attr("output_size"));
        fresh.attr("add")(py::reinterpret_borrow<py::object>(kind)(layer.attr("input_size"), width, **settings));
    }
    // Without this mark models_label_map and start_mlp_anew would take the fresh net for a trained
    // one that answers an older numbering.
    mlp::mark_untrained(fresh);
    return fresh;
}

// True means model3 was replaced or set to None. False means it was left alone: there is no MLP,
// it is still untrained, or it cannot be rebuilt and or_drop is false. The length of `to` is taken
// for the message, so pass an empty dict, not None, when there is no map.
bool start_mlp_anew(py::handle self, py::handle from, py::handle to, long classes, bool or_drop) {
    py::object net = py::getattr(self, "model3", py::none());
    if (net.is_none() || mlp::built_untrained(net)) return false;
    const std::string numbering = "The MLP answered the classes numbered " + repr_of(from) +
                                  " and this training numbers them " +
                                  (py::len(to) ? repr_of(to) : std::string("by its data alone"));
    py::object fresh = renewed_mlp(net, classes);
    if (fresh.is_none()) {
        if (!or_drop) return false;
        print_line("[>] " + numbering + "; its layers cannot be built again as they were, so a new MLP is built "
                   "for this numbering.");
        py::setattr(self, "model3", py::none());
        return true;
    }
    py::setattr(self, "model3", fresh);
    print_line("[>] " + numbering + ": the MLP starts anew, built as before with " + std::to_string(classes) +
               " outputs, and learns this numbering.");
    return true;
}

// Refuses only when both counts are known and positive; a None or non-integer n_classes passes
// without a check. An MLP with 3 outputs given 5 classes raises, and for memory name "m" the
// message proposes "m_5_classes".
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
