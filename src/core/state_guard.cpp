#include "core/state_guard.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/checks.hpp"
#include "core/pyutil.hpp"

namespace cim {
namespace {

// The package's own objects hold model state; anything else a model refers to (a module, a
// class, a caller's object) is not the model's to copy or put back, and neither is the
// pipeline a model may refer back to (it holds the shared memory lock): its memory and other
// models are written by other callers meanwhile.
bool package_object(py::handle v) {
    if (PyType_Check(v.ptr()) || PyModule_Check(v.ptr()) || PyCallable_Check(v.ptr())) return false;
    PyObject **dictptr = _PyObject_GetDictPtr(v.ptr());
    if (!dictptr || !*dictptr) return false;
    const int pipeline = PyDict_Contains(*dictptr, py::str("_memory_lock").ptr());
    if (pipeline < 0) throw py::error_already_set();
    if (pipeline) return false;
    // A caller's subclass of a package model (a replaced method, say) holds the model's state too.
    PyObject *mro = Py_TYPE(v.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    const std::string_view pkg(kPackage);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        py::object mod = py::getattr(PyTuple_GET_ITEM(mro, i), "__module__", py::none());
        std::string_view name;
        if (!PyUnicode_Check(mod.ptr()) || !utf8_view(mod, name)) continue;
        if (name.substr(0, pkg.size()) == pkg && (name.size() == pkg.size() || name[pkg.size()] == '.')) return true;
    }
    return false;
}

bool is_ndarray(py::handle v) { return py::isinstance<py::array>(v); }

bool float_kind(py::handle arr) {
    const char k = py::reinterpret_borrow<py::array>(arr).dtype().kind();
    return k == 'f' || k == 'c';
}

// The values of a contiguous float64 array (the models' own), read in place; null otherwise.
const double *plain_doubles(py::handle arr, py::ssize_t &n) {
    py::array a = py::reinterpret_borrow<py::array>(arr);
    if (!a.dtype().is(py::dtype::of<double>()) || !(a.flags() & py::array::c_style)) return nullptr;
    n = a.size();
    return static_cast<const double *>(a.data());
}

bool array_finite(py::handle arr) {
    if (!float_kind(arr) || py::reinterpret_borrow<py::array>(arr).size() == 0) return true;
    py::ssize_t n = 0;
    if (const double *p = plain_doubles(arr, n)) {
        // A NaN or an infinity has every exponent bit set; one pass without branches.
        constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
        std::uint64_t any = 0;
        for (py::ssize_t i = 0; i < n; ++i) {
            std::uint64_t bits;
            std::memcpy(&bits, p + i, sizeof bits);
            any |= std::uint64_t((bits & kExponent) == kExponent);
        }
        return any == 0;
    }
    return truthy(numpy().attr("isfinite")(arr).attr("all")());
}

// A float (Python's or NumPy's), and whether it is finite.
bool float_value(py::handle v, bool &finite) {
    if (PyFloat_Check(v.ptr())) {
        finite = std::isfinite(PyFloat_AS_DOUBLE(v.ptr()));
        return true;
    }
    if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr())) return false;
    // Looked up once: the walk asks it of every value a model holds.
    static PyObject *const floating = py::object(numpy().attr("floating")).release().ptr();
    const int is_floating = PyObject_IsInstance(v.ptr(), floating);
    if (is_floating < 0) throw py::error_already_set();
    if (is_floating) {
        finite = std::isfinite(PyFloat_AsDouble(v.ptr()));
        if (PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    return false;
}

// A layer's record of its last forward pass (input, pre-activation, activation, dropout mask)
// and a model's forward cache.
bool pass_record(const std::string &path) {
    static const char *const kNames[] = {".x", ".z", ".a", "._xmask"};
    for (const char *name : kNames) {
        const std::size_t n = std::char_traits<char>::length(name);
        if (path.size() >= n && path.compare(path.size() - n, n, name) == 0) return true;
        if (path.size() == n - 1 && path == name + 1) return true;
    }
    return path.rfind("cache[", 0) == 0 || path.find(".cache[") != std::string::npos;
}

// The arrays a save writes, by the name their object holds them under: the Transformer's
// archive, the MLP's layers (W, b), the LSTM's cell (W, b) and output layer (Wy, by). Their
// restore refuses a value beyond kWeightBound.
bool saved_weight(std::string_view name) {
    static const std::unordered_set<std::string_view> kNames{
        "W", "b", "Wy", "by", "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "input_proj",
        "input_proj_bias", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift",
        "ln2_scale", "ln2_shift", "output", "output_bias"};
    return kNames.count(name) > 0;
}

// The largest magnitude of a finite float array (0 for others and empty ones).
double peak_of(py::handle arr) {
    if (!float_kind(arr) || py::reinterpret_borrow<py::array>(arr).size() == 0 || !array_finite(arr)) return 0.0;
    py::ssize_t n = 0;
    if (const double *p = plain_doubles(arr, n)) {
        double peak = 0.0;
        for (py::ssize_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(p[i]));
        return peak;
    }
    return as_double(numpy().attr("max")(numpy().attr("abs")(arr)));
}

// A finite Python float: nothing of a walk's to record or flag (a list of them, such as a
// history of gradient norms, grows with every step), so it is passed by without a path.
bool finite_float(PyObject *v) { return PyFloat_CheckExact(v) && std::isfinite(PyFloat_AS_DOUBLE(v)); }

struct Walker {
    std::function<void(py::handle container, const std::string &path)> on_container;
    std::function<void(py::handle array, const std::string &path)> on_array;
    std::function<void(bool finite, const std::string &path)> on_float;
    // A weight a save stores, met under its name in a package object (also when the same
    // array was met before under another path).
    std::function<void(py::handle array, const std::string &path)> on_weight;
    std::unordered_set<PyObject *> seen;

    void walk(py::handle v, const std::string &path) {
        bool finite = true;
        if (float_value(v, finite)) {
            on_float(finite, path);
            return;
        }
        if (!seen.insert(v.ptr()).second) return;
        if (is_ndarray(v)) {
            on_array(v, path);
            return;
        }
        if (PyList_Check(v.ptr())) {
            on_container(v, path);
            py::list items = py::reinterpret_borrow<py::list>(v);
            for (py::ssize_t i = 0; i < py::ssize_t(py::len(items)); ++i)
                if (!finite_float(PyList_GET_ITEM(v.ptr(), i))) walk(items[i], path + "[" + std::to_string(i) + "]");
        } else if (PyTuple_Check(v.ptr())) {
            py::tuple items = py::reinterpret_borrow<py::tuple>(v);
            for (py::ssize_t i = 0; i < py::ssize_t(items.size()); ++i)
                if (!finite_float(PyTuple_GET_ITEM(v.ptr(), i))) walk(items[i], path + "[" + std::to_string(i) + "]");
        } else if (PyDict_Check(v.ptr())) {
            on_container(v, path);
            for (auto item : py::reinterpret_borrow<py::dict>(v)) walk(item.second, path + "[" + pyrepr(item.first) + "]");
        } else if (package_object(v)) {
            py::object d = py::reinterpret_borrow<py::object>(*_PyObject_GetDictPtr(v.ptr()));
            seen.insert(d.ptr());
            on_container(d, path);
            for (auto item : py::reinterpret_borrow<py::dict>(d)) {
                const std::string name = pystr(item.first);
                const std::string at = (path.empty() ? "" : path + ".") + name;
                if (on_weight && is_ndarray(item.second) && saved_weight(name)) on_weight(item.second, at);
                walk(item.second, at);
            }
        }
    }
};

}  // namespace

StateSnapshot::StateSnapshot(py::handle root) : root_(py::reinterpret_borrow<py::object>(root)) {
    Walker w;
    w.on_container = [&](py::handle c, const std::string &path) {
        py::object saved = py::reinterpret_steal<py::object>(PyList_Check(c.ptr()) ? PyList_GetSlice(c.ptr(), 0, PY_SSIZE_T_MAX)
                                                                                  : PyDict_Copy(c.ptr()));
        if (!saved) throw py::error_already_set();
        nodes_.push_back({py::reinterpret_borrow<py::object>(c), saved, path});
    };
    w.on_array = [&](py::handle a, const std::string &path) {
        // A record of the last forward pass is replaced by the next pass and read by nothing
        // else: the dictionaries keep the record itself, and no copy of it is made (on a large
        // training set it is the size of the activations).
        // Nor is it read for NaN now: a record the training did not replace is not its result,
        // and the scan passes it by.
        const bool record = pass_record(path);
        py::object saved = record ? py::object(py::none()) : numpy().attr("array")(a, py::arg("copy") = true);
        arrays_.push_back({py::reinterpret_borrow<py::object>(a), saved, path, record || array_finite(a)});
    };
    w.on_float = [&](bool finite, const std::string &path) {
        if (!finite) numbers_.emplace_back(path, finite);
    };
    w.on_weight = [&](py::handle a, const std::string &path) {
        if (peak_of(a) > kWeightBound) beyond_.push_back(path);
    };
    w.walk(root, "");
}

void StateSnapshot::restore() const {
    // Arrays come back in place, so every holder of one sees its old values; one whose shape or
    // type a training changed in place comes back as its copy wherever the state held it.
    std::unordered_map<PyObject *, PyObject *> replaced;
    std::vector<const Array *> in_place;
    for (const Array &a : arrays_) {
        if (a.saved.is_none()) continue;  // a pass record: its holders get it back as it is
        py::array live = py::reinterpret_borrow<py::array>(a.target), saved = py::reinterpret_borrow<py::array>(a.saved);
        const bool same = live.ndim() == saved.ndim() && live.dtype().equal(saved.dtype()) &&
                          std::equal(live.shape(), live.shape() + live.ndim(), saved.shape()) &&
                          truthy(a.target.attr("flags").attr("writeable"));
        if (same)
            in_place.push_back(&a);
        else
            replaced[a.target.ptr()] = a.saved.ptr();
    }
    auto as_kept = [&](PyObject *v) {
        auto it = replaced.find(v);
        return it == replaced.end() ? v : it->second;
    };
    for (const Node &n : nodes_) {
        if (PyList_Check(n.target.ptr())) {
            py::list items = py::reinterpret_borrow<py::list>(n.saved);
            py::list kept(items.size());
            for (std::size_t i = 0; i < items.size(); ++i)
                kept[i] = py::reinterpret_borrow<py::object>(as_kept(items[i].ptr()));
            if (PyList_SetSlice(n.target.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) != 0) throw py::error_already_set();
        } else {
            PyDict_Clear(n.target.ptr());
            for (auto item : py::reinterpret_borrow<py::dict>(n.saved))
                if (PyDict_SetItem(n.target.ptr(), item.first.ptr(), as_kept(item.second.ptr())) != 0)
                    throw py::error_already_set();
        }
    }
    for (const Array *a : in_place) numpy().attr("copyto")(a->target, a->saved);
}

StateSnapshot::Faults StateSnapshot::scan(bool bounds) const {
    std::unordered_set<std::string> before, beyond(beyond_.begin(), beyond_.end());
    std::unordered_set<PyObject *> kept_records;
    for (const Array &a : arrays_) {
        if (!a.was_finite) before.insert(a.path);
        if (a.saved.is_none()) kept_records.insert(a.target.ptr());
    }
    for (const auto &[path, finite] : numbers_)
        if (!finite) before.insert(path);
    Faults found;
    Walker w;
    w.on_container = [](py::handle, const std::string &) {};
    w.on_array = [&](py::handle a, const std::string &path) {
        if (found.non_finite.empty() && !before.count(path) && !kept_records.count(a.ptr()) && !array_finite(a))
            found.non_finite = path;
    };
    w.on_float = [&](bool finite, const std::string &path) {
        if (found.non_finite.empty() && !finite && !before.count(path)) found.non_finite = path;
    };
    if (bounds)
        w.on_weight = [&](py::handle a, const std::string &path) {
            if (!found.beyond.empty() || beyond.count(path)) return;
            const double peak = peak_of(a);
            if (peak > kWeightBound) {
                found.beyond = path;
                found.peak = peak;
            }
        };
    w.walk(root_, "");
    return found;
}

std::string StateSnapshot::new_non_finite() const { return scan(false).non_finite; }

void StateSnapshot::refuse_new_faults(const std::string &what) const {
    const Faults found = scan(true);
    if (found.non_finite.empty() && found.beyond.empty()) return;
    restore();
    if (!found.non_finite.empty()) raise_non_finite_training(what, found.non_finite);
    raise_beyond_bound_training(what, found.beyond, found.peak);
}

namespace {
thread_local std::unordered_set<PyObject *> guarded_models;
}

GuardedTraining::GuardedTraining(py::handle model) : model_(model.ptr()) { guarded_models.insert(model_); }
GuardedTraining::~GuardedTraining() { guarded_models.erase(model_); }
bool GuardedTraining::running(py::handle model) { return guarded_models.count(model.ptr()) > 0; }

namespace {
constexpr const char *kRefusalMark = "non_finite_training";

constexpr const char *kScaleAdvice =
    ", and nothing was changed: the data's scale is beyond what the model's arithmetic holds "
    "(rescale the features, or train on other rows)";
}  // namespace

void raise_training_refusal(const std::string &text) {
    py::object err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(text);
    py::setattr(err, kRefusalMark, py::bool_(true));
    PyErr_SetObject(PyExc_ValueError, err.ptr());
    throw py::error_already_set();
}

void raise_beyond_bound_training(const std::string &what, const std::string &where, double peak) {
    raise_training_refusal(what + " would leave a value beyond +/-" + pystr(py::float_(kWeightBound)) + " in " + where + " (" +
                  pystr(py::float_(peak)) + "), which a restore of its save refuses" + kScaleAdvice);
}

void raise_non_finite_training(const std::string &what, const std::string &where) {
    raise_training_refusal(what + " would leave a non-finite value in " + (where.empty() ? "the model" : where) + kScaleAdvice);
}

bool is_non_finite_refusal(py::handle err) {
    return err && PyObject_TypeCheck(err.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_ValueError)) &&
           truthy(py::getattr(err, kRefusalMark, py::bool_(false)));
}

}  // namespace cim
