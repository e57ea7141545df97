#include "core/aside.hpp"

#include <pythread.h>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/answers.hpp"
#include "core/model_lock.hpp"
#include "core/prediction_lock.hpp"
#include "core/pyutil.hpp"
#include "core/road.hpp"

namespace cim::aside {

// What a road of another thread must not see change under it: the models, the maps that name
// their outputs, and the settings a training moves (kept as they were when it started).
constexpr const char *kPipelineNames[] = {
    "model2", "model3", "network_model", "scrapper_model", "lstm_engine", "lstm_n_samples", "label_map",
    "reverse_map", "id_to_label", "label_names", "confidence_threshold", "unsuitable_tolerance",
    "unsuitable_conditions", "unsuitable_peer_request", "vocab", "vocab_size", "tfidf", "trained",
    "lesson_rehearsal", "mlp", "focused_mlp", "input_kind", "cache"};
// The ensemble's: the weights it blends its members by, measured by a training.
constexpr const char *kEnsembleNames[] = {"member_weights", "member_accuracy", "transformer_weight", "mlp_weight"};

struct Kept {
    py::object pipeline;
    unsigned long thread = 0;  // the training's
    py::object identity;
    // Each kept object and its copies by attribute name (kAbsent: it had no such attribute).
    std::vector<std::pair<py::object, py::dict>> owners;
    bool dropped = false;
};

namespace {

// The value a kept attribute had when the object had no such attribute.
PyObject *absent() {
    static PyObject *marker = py::object(py::module_::import("builtins").attr("object")()).release().ptr();
    return marker;
}

// The copies this thread's roads read, innermost last (their Reading scopes hold them).
thread_local std::vector<Kept *> reading;

PyObject *kept_getattro(PyObject *obj, PyObject *name) {
    for (auto it = reading.rbegin(); it != reading.rend(); ++it)
        for (auto &[owner, values] : (*it)->owners) {
            if (owner.ptr() != obj) continue;
            PyObject *v = PyDict_GetItemWithError(values.ptr(), name);  // borrowed
            if (v == absent()) {
                PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name,
                             name);
                return nullptr;
            }
            if (v) return Py_NewRef(v);
            if (PyErr_Occurred()) return nullptr;
        }
    return PyObject_GenericGetAttr(obj, name);
}

// The pipelines with a training keeping copies, and their roads that read none (both changed
// with the GIL held).
struct Entry {
    std::shared_ptr<Kept> kept;
    long plain_roads = 0;
};
std::unordered_map<PyObject *, Entry> &entries() {
    static auto *m = new std::unordered_map<PyObject *, Entry>();  // never destroyed: read at exit
    return *m;
}

// The classes whose attribute reads look in the copies now. The look is made only while some
// training keeps copies or some road reads them: otherwise the classes read attributes as
// every class does, at no cost (CPython's own look-up also skips the AttributeError of a
// missing attribute read with a default, which a replaced look-up cannot).
std::vector<PyTypeObject *> &hooked() {
    static auto *v = new std::vector<PyTypeObject *>();  // never destroyed: read at exit
    return *v;
}
long g_readers = 0;  // Reading scopes alive on every thread

void unhook_if_idle() {
    if (g_readers > 0 || hooked().empty()) return;
    for (const auto &e : entries())
        if (e.second.kept) return;
    for (PyTypeObject *t : hooked()) {
        if (t->tp_getattro == kept_getattro) {
            t->tp_getattro = PyObject_GenericGetAttr;
            PyType_Modified(t);
        }
        Py_DECREF(t);
    }
    hooked().clear();
}

void forget_if_idle(PyObject *pipeline) {
    auto it = entries().find(pipeline);
    if (it != entries().end() && !it->second.kept && it->second.plain_roads <= 0) entries().erase(it);
}

// A copy that the training cannot change: a dict, list or array copied; a model copied with
// all it holds, except what `memo` shares (the pipeline and its other parts, stores, locks);
// an object that cannot be copied whole is copied attribute by attribute, and one that cannot
// be copied at all is kept as it is (a training replaces such objects, it does not change them).
py::object detached(py::handle v, py::dict &memo) {
    if (v.is_none() || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
        PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()))
        return py::reinterpret_borrow<py::object>(v);
    py::module_ copy = py::module_::import("copy");
    py::object err;
    py::object out;
    if (guarded([&] { out = copy.attr("deepcopy")(v, memo); }, err)) return out;
    if (guarded([&] { out = copy.attr("copy")(v); }, err) && !out.is(v)) {
        memo[py::int_(reinterpret_cast<std::uintptr_t>(v.ptr()))] = out;  // later references share this copy
        py::object d = py::getattr(out, "__dict__", py::none());
        if (PyDict_Check(d.ptr())) {
            py::list keys(py::reinterpret_borrow<py::dict>(d).attr("keys")());
            for (py::handle k : keys) {
                py::object one;
                if (guarded([&] { one = copy.attr("deepcopy")(d[k], memo); }, err)) d[k] = one;
            }
        }
        return out;
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::dict kept_values(py::handle obj, const char *const *names, std::size_t n, py::dict &memo) {
    py::dict values;
    py::object d = py::getattr(obj, "__dict__", py::none());
    if (!PyDict_Check(d.ptr())) return values;
    for (std::size_t i = 0; i < n; ++i) {
        py::str key(names[i]);
        PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        values[key] = v ? detached(v, memo) : py::reinterpret_borrow<py::object>(absent());
    }
    return values;
}

bool answers_something(py::handle pipeline) {
    py::object d = py::getattr(pipeline, "__dict__", py::none());
    if (!PyDict_Check(d.ptr())) return false;
    py::dict dict = py::reinterpret_borrow<py::dict>(d);
    for (const char *name : {"model2", "model3", "network_model"})
        if (dict.contains(name) && !py::object(dict[name]).is_none()) return true;
    return false;
}

}  // namespace

bool follow_class(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (t->tp_getattro == kept_getattro) return true;
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    t->tp_getattro = kept_getattro;
    PyType_Modified(t);  // reads the interpreter specialised for the class look again
    Py_INCREF(t);
    hooked().push_back(t);
    return true;
}

std::shared_ptr<Kept> for_road(py::handle pipeline) {
    auto it = entries().find(pipeline.ptr());
    if (it == entries().end() || !it->second.kept || it->second.kept->thread == PyThread_get_thread_ident())
        return nullptr;
    return it->second.kept;
}

py::object kept_identity(const Kept &kept) { return kept.identity; }

bool dropped(const Kept &kept) { return kept.dropped; }

Reading::Reading(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {
    if (!kept_) return;
    reading.push_back(kept_.get());
    ++g_readers;
}

Reading::~Reading() {
    if (!kept_) return;
    for (auto it = reading.rbegin(); it != reading.rend(); ++it)
        if (*it == kept_.get()) {
            reading.erase(std::next(it).base());
            break;
        }
    --g_readers;
    kept_.reset();
    unhook_if_idle();
}

void road_begins(PyObject *pipeline) { ++entries()[pipeline].plain_roads; }

void road_ends(PyObject *pipeline) {
    auto it = entries().find(pipeline);
    if (it == entries().end()) return;
    --it->second.plain_roads;
    forget_if_idle(pipeline);
}

bool training_here(py::handle pipeline) {
    auto it = entries().find(pipeline.ptr());
    return it != entries().end() && it->second.kept && it->second.kept->thread == PyThread_get_thread_ident();
}

Training::Training(py::handle pipeline) {
    auto it = entries().find(pipeline.ptr());
    if (it != entries().end() && it->second.kept) return;  // a training already keeps them
    if (!answers_something(pipeline) || !follow_class(py::type::handle_of(pipeline))) return;
    py::object ensemble = py::getattr(pipeline, "ensemble", py::none());
    const bool with_ensemble = !ensemble.is_none() && follow_class(py::type::handle_of(ensemble));
    // A copy that fails leaves the classes' attribute reads as they were.
    struct Unhook {
        bool armed = true;
        ~Unhook() {
            if (armed) unhook_if_idle();
        }
    } unhook;
    auto kept = std::make_shared<Kept>();
    kept->pipeline = py::reinterpret_borrow<py::object>(pipeline);
    kept->thread = PyThread_get_thread_ident();
    kept->identity = answers::identity(pipeline);
    // Copies share the pipeline and every part of it that is not kept (the memory, the stores,
    // the link, the locks): a model that refers to one refers to the pipeline's own.
    py::dict memo;
    memo[py::int_(reinterpret_cast<std::uintptr_t>(pipeline.ptr()))] = pipeline;
    py::object d = py::getattr(pipeline, "__dict__", py::none());
    if (PyDict_Check(d.ptr())) {
        py::dict kept_names;
        for (const char *name : kPipelineNames) kept_names[py::str(name)] = py::none();
        for (auto item : py::reinterpret_borrow<py::dict>(d))
            if (!kept_names.contains(item.first))
                memo[py::int_(reinterpret_cast<std::uintptr_t>(item.second.ptr()))] = item.second;
    }
    kept->owners.emplace_back(kept->pipeline,
                              kept_values(pipeline, kPipelineNames, std::size(kPipelineNames), memo));
    if (with_ensemble)
        kept->owners.emplace_back(ensemble, kept_values(ensemble, kEnsembleNames, std::size(kEnsembleNames), memo));
    entries()[pipeline.ptr()].kept = kept;
    unhook.armed = false;
    pipeline_ = pipeline.inc_ref().ptr();
    // Roads that began before the copies were taken read the pipeline itself: the training
    // changes nothing until they have ended (bounded, so a road that waits on this thread
    // cannot hold the training).
    const long own = answers::plain_road_here(pipeline) ? 1 : 0;
    const auto start = std::chrono::steady_clock::now();
    while (entries()[pipeline.ptr()].plain_roads > own &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        leave_if_ending();
        MaybeRelease nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Training::drop() {
    auto it = entries().find(pipeline_);
    if (it != entries().end() && it->second.kept) {
        it->second.kept->dropped = true;
        it->second.kept.reset();
    }
    forget_if_idle(pipeline_);
    Py_CLEAR(pipeline_);
    unhook_if_idle();
}

void Training::publish() {
    if (!pipeline_) return;
    py::object held = py::reinterpret_borrow<py::object>(pipeline_);  // outlives the lock's scope
    ModelLock lock(prediction_mutex(held));
    drop();
}

Training::~Training() {
    if (pipeline_) drop();
}

}  // namespace cim::aside
