#include "core/aside.hpp"

#include <pythread.h>

#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/answers.hpp"
#include "core/pyutil.hpp"
#include "core/road.hpp"

namespace cim::aside {

// What another thread must not see change under it: the models, the maps that name their
// outputs, the settings a training moves and the rows it keeps for lessons (kept as they were
// when it started).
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
    // Each kept object and its copies by attribute name (absent(): it had no such attribute).
    std::vector<std::pair<py::object, py::dict>> owners;
    bool dropped = false;
};

namespace {

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// The value a kept attribute had when the object had no such attribute.
PyObject *absent() {
    static PyObject *marker = py::object(py::module_::import("builtins").attr("object")()).release().ptr();
    return marker;
}

// Everything below is read and changed with the GIL held.

// The outermost roads open on this thread, innermost last, with the copies each reads (none
// while no training of another thread kept any since it began).
struct Open {
    PyObject *pipeline;
    std::shared_ptr<Kept> kept;
};
thread_local std::vector<Open> open_roads;

// The copies in force now, by kept object (a pipeline, its ensemble): read by every thread but
// the training's.
std::unordered_map<PyObject *, Kept *> &owners_now() {
    static auto *m = new std::unordered_map<PyObject *, Kept *>();  // never destroyed: read at exit
    return *m;
}

// Per pipeline: the training's copies, and the roads that read the pipeline itself, by thread.
struct Entry {
    std::shared_ptr<Kept> kept;
    bool taking = false;  // a training is taking its copies
    std::unordered_map<unsigned long, long> plain_roads;
};
std::unordered_map<PyObject *, Entry> &entries() {
    static auto *m = new std::unordered_map<PyObject *, Entry>();  // never destroyed: read at exit
    return *m;
}

// Threads a training does not wait for: those waiting for a turn, or in a road's step that
// computes nothing.
std::unordered_map<unsigned long, long> &not_computing() {
    static auto *m = new std::unordered_map<unsigned long, long>();
    return *m;
}

// The classes whose attribute reads look in the copies now, with the look-up each had. The look
// is made only while some copies are in use (a training takes or keeps them, a road reads them):
// otherwise the classes read attributes as before, at no cost (CPython's own look-up also skips
// the AttributeError of a missing attribute read with a default, which a replaced one cannot).
struct Hooked {
    PyTypeObject *type;
    getattrofunc own;
};
std::vector<Hooked> &hooked() {
    static auto *v = new std::vector<Hooked>();  // never destroyed: read at exit
    return *v;
}
// Copies in use: trainings taking or keeping copies, and roads reading them. One count for both,
// so that no interleaving takes the look off while either needs it.
long g_in_use = 0;

getattrofunc own_getattro(PyTypeObject *t) {
    for (PyTypeObject *c = t; c; c = c->tp_base)
        for (const Hooked &h : hooked())
            if (h.type == c) return h.own;
    return PyObject_GenericGetAttr;
}

// The kept value of `name` for `obj` in `kept`: a new reference, or null with an AttributeError
// for an attribute the object did not have; `found` false when the name is not kept for it.
PyObject *kept_value(const Kept &kept, PyObject *obj, PyObject *name, bool &found) {
    found = false;
    for (const auto &[owner, values] : kept.owners) {
        if (owner.ptr() != obj) continue;
        PyObject *v = PyDict_GetItemWithError(values.ptr(), name);  // borrowed
        if (!v) return nullptr;  // not kept (or an error, which the caller sees set)
        found = true;
        if (v == absent()) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name, name);
            return nullptr;
        }
        return Py_NewRef(v);
    }
    return nullptr;
}

// This thread's open road of `pipeline` starts reading `kept` if it reads none yet.
void pin_open_road(const std::shared_ptr<Kept> &kept) {
    for (Open &o : open_roads)
        if (o.pipeline == kept->pipeline.ptr() && !o.kept) {
            o.kept = kept;
            ++g_in_use;
        }
}

PyObject *kept_getattro(PyObject *obj, PyObject *name) {
    bool found = false;
    for (auto it = open_roads.rbegin(); it != open_roads.rend(); ++it) {
        if (!it->kept) continue;
        PyObject *v = kept_value(*it->kept, obj, name, found);
        if (found || PyErr_Occurred()) return v;
    }
    if (!owners_now().empty()) {
        auto at = owners_now().find(obj);
        if (at != owners_now().end() && at->second->thread != this_thread()) {
            Kept *kept = at->second;
            auto e = entries().find(kept->pipeline.ptr());
            if (e != entries().end() && e->second.kept.get() == kept) pin_open_road(e->second.kept);
            PyObject *v = kept_value(*kept, obj, name, found);
            if (found || PyErr_Occurred()) return v;
        }
    }
    return own_getattro(Py_TYPE(obj))(obj, name);
}

// Makes the attribute reads of `cls`'s instances look in the copies (its own look-up after).
bool follow_class(py::handle cls) {
    if (!PyType_Check(cls.ptr())) return false;
    auto *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (t->tp_getattro == kept_getattro) return true;
    hooked().push_back({t, t->tp_getattro ? t->tp_getattro : PyObject_GenericGetAttr});
    Py_INCREF(t);
    t->tp_getattro = kept_getattro;
    PyType_Modified(t);  // reads the interpreter specialised for the class look again
    return true;
}

void unhook_if_idle() {
    if (g_in_use > 0 || hooked().empty()) return;
    for (const Hooked &h : hooked()) {
        if (h.type->tp_getattro == kept_getattro) {
            h.type->tp_getattro = h.own;
            PyType_Modified(h.type);
        }
        Py_DECREF(h.type);
    }
    hooked().clear();
}

void forget_if_idle(PyObject *pipeline) {
    auto it = entries().find(pipeline);
    if (it != entries().end() && !it->second.kept && !it->second.taking && it->second.plain_roads.empty())
        entries().erase(it);
}

// Roads of other threads that began on the pipeline itself and are computing now.
bool plain_roads_computing(PyObject *pipeline) {
    auto it = entries().find(pipeline);
    if (it == entries().end()) return false;
    const unsigned long me = this_thread();
    for (const auto &[thread, n] : it->second.plain_roads)
        if (n > 0 && thread != me && !not_computing().count(thread)) return true;
    return false;
}

// The pipeline's turns: who holds it, how deep.
struct TurnState {
    unsigned long owner = 0;
    long depth = 0;
};
std::unordered_map<PyObject *, TurnState> &turns() {
    static auto *m = new std::unordered_map<PyObject *, TurnState>();
    return *m;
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

Turn::Turn(py::handle pipeline, bool try_only) {
    if (pipeline.is_none()) {
        none_ = true;
        return;
    }
    const unsigned long me = this_thread();
    PyObject *key = pipeline.ptr();
    auto it = turns().find(key);
    if (it != turns().end() && it->second.owner != me) {
        if (try_only) return;
        // Waiting for a turn, this thread computes nothing a training would wait for.
        const NotComputing waiting;
        while ((it = turns().find(key)) != turns().end() && it->second.owner != me) {
            leave_if_ending();
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            MaybeRelease nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    TurnState &t = turns()[key];
    t.owner = me;
    ++t.depth;
    pipeline_ = pipeline.inc_ref().ptr();
}

Turn::~Turn() {
    if (!pipeline_) return;
    auto it = turns().find(pipeline_);
    if (it != turns().end() && --it->second.depth <= 0) turns().erase(it);
    Py_CLEAR(pipeline_);
}

Reading::Reading(py::handle pipeline) {
    slot_ = open_roads.size();
    open_roads.push_back({pipeline.ptr(), nullptr});
    auto it = entries().find(pipeline.ptr());
    if (it != entries().end() && it->second.kept && it->second.kept->thread != this_thread()) {
        open_roads.back().kept = it->second.kept;
        ++g_in_use;
        began_on_copies_ = true;
    }
}

Reading::~Reading() {
    if (slot_ >= open_roads.size()) return;
    const bool read = static_cast<bool>(open_roads[slot_].kept);
    open_roads.erase(open_roads.begin() + static_cast<std::ptrdiff_t>(slot_));
    if (read) {
        --g_in_use;
        unhook_if_idle();
    }
}

py::object Reading::kept_identity() const {
    if (slot_ < open_roads.size() && open_roads[slot_].kept) return open_roads[slot_].kept->identity;
    return py::none();
}

bool Reading::dropped() const {
    return slot_ < open_roads.size() && open_roads[slot_].kept && open_roads[slot_].kept->dropped;
}

void road_begins(PyObject *pipeline) { ++entries()[pipeline].plain_roads[this_thread()]; }

void road_ends(PyObject *pipeline) {
    auto it = entries().find(pipeline);
    if (it == entries().end()) return;
    auto &roads = it->second.plain_roads;
    auto r = roads.find(this_thread());
    if (r != roads.end() && --r->second <= 0) roads.erase(r);
    forget_if_idle(pipeline);
}

NotComputing::NotComputing() { ++not_computing()[this_thread()]; }

NotComputing::~NotComputing() {
    auto it = not_computing().find(this_thread());
    if (it != not_computing().end() && --it->second <= 0) not_computing().erase(it);
}

bool training_here(py::handle pipeline) {
    auto it = entries().find(pipeline.ptr());
    return it != entries().end() && it->second.kept && it->second.kept->thread == this_thread();
}

Training::Training(py::handle pipeline) : turn_(pipeline) {
    auto found = entries().find(pipeline.ptr());
    if (found != entries().end() && (found->second.kept || found->second.taking)) return;  // an outer training keeps them
    if (!answers_something(pipeline)) return;
    py::object ensemble = py::getattr(pipeline, "ensemble", py::none());
    // From here the copies are in use: no road that ends meanwhile takes the look off.
    ++g_in_use;
    entries()[pipeline.ptr()].taking = true;
    struct Taking {
        PyObject *pipeline;
        bool done = false;
        ~Taking() {
            auto it = entries().find(pipeline);
            if (it != entries().end()) it->second.taking = false;
            if (done) return;
            // A copy that failed leaves the classes' attribute reads as they were.
            --g_in_use;
            forget_if_idle(pipeline);
            unhook_if_idle();
        }
    } taking{pipeline.ptr()};
    follow_class(py::type::handle_of(pipeline));
    if (!ensemble.is_none()) follow_class(py::type::handle_of(ensemble));
    auto kept = std::make_shared<Kept>();
    kept->pipeline = py::reinterpret_borrow<py::object>(pipeline);
    kept->thread = this_thread();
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
    kept->owners.emplace_back(kept->pipeline, kept_values(pipeline, kPipelineNames, std::size(kPipelineNames), memo));
    if (!ensemble.is_none())
        kept->owners.emplace_back(ensemble, kept_values(ensemble, kEnsembleNames, std::size(kEnsembleNames), memo));
    // In force in one step, for every other thread.
    entries()[pipeline.ptr()].kept = kept;
    for (const auto &owner : kept->owners) owners_now()[owner.first.ptr()] = kept.get();
    taking.done = true;
    pipeline_ = pipeline.inc_ref().ptr();
    // Roads that began before the copies were taken may hold the pipeline's own models: the
    // training changes nothing until those still computing have ended. Bounded, and a road in a
    // step that computes nothing (its store step) or waiting for a turn is not waited for, so a
    // road that waits for this training cannot hold it; a road past the bound reads the copies
    // from its next read on.
    const auto start = std::chrono::steady_clock::now();
    while (plain_roads_computing(pipeline.ptr()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        leave_if_ending();
        MaybeRelease nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Training::drop() {
    auto it = entries().find(pipeline_);
    if (it != entries().end() && it->second.kept) {
        Kept &kept = *it->second.kept;
        kept.dropped = true;
        for (const auto &owner : kept.owners) {
            auto at = owners_now().find(owner.first.ptr());
            if (at != owners_now().end() && at->second == &kept) owners_now().erase(at);
        }
        it->second.kept.reset();
        --g_in_use;
    }
    forget_if_idle(pipeline_);
    Py_CLEAR(pipeline_);
    unhook_if_idle();
}

void Training::publish() {
    if (pipeline_) drop();
}

Training::~Training() {
    if (pipeline_) drop();
}

}  // namespace cim::aside
