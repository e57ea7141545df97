#include "core/answers.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/lessons.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"

namespace cim::answers {
namespace {

constexpr const char *kAttr = "_answer_models";
constexpr const char *kTrainedAttr = "_trained_on";

py::object fresh_identity() { return py::module_::import("uuid").attr("uuid4")().attr("hex"); }

void set_attr(py::handle pipeline, const char *name, py::handle value) {
    try {
        py::setattr(pipeline, name, value);
    } catch (py::error_already_set &e) {
        // A stand-in that takes no attributes has no stored answers to vouch for either.
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    }
}

void set_identity(py::handle pipeline, py::handle value) { set_attr(pipeline, kAttr, value); }

bool is_hex(py::handle value, std::size_t length) {
    std::string_view s;
    if (!utf8_view(value, s) || s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The record's own copy when it names an identity and a SHA-256 digest, else None.
py::object checked_training_record(py::handle record) {
    if (!PyDict_Check(record.ptr())) return py::none();
    py::dict d = py::reinterpret_borrow<py::dict>(record);
    py::object models = d.attr("get")("models"), data = d.attr("get")("data");
    if (!is_hex(models, 32) || !is_hex(data, 64)) return py::none();
    py::dict out;
    out["models"] = models;
    out["data"] = data;
    return out;
}

bool starts_with_any(py::handle key, std::initializer_list<const char *> prefixes) {
    std::string_view k;
    if (!utf8_view(key, k)) return false;
    for (const char *p : prefixes)
        if (k.substr(0, 2) == p) return true;
    return false;
}

// Removes the entries of a dict whose keys pass `is_pair`; anything else is left as it is.
template <class Pred>
void drop_from(py::handle dict, Pred is_pair) {
    if (!PyDict_Check(dict.ptr())) return;
    py::list keys(py::reinterpret_borrow<py::dict>(dict).attr("keys")());
    for (py::handle key : keys)
        if (is_pair(key) && PyDict_DelItem(dict.ptr(), key.ptr()) != 0) PyErr_Clear();
}

bool is_attention_key(py::handle key) { return starts_with_any(key, {"TA"}); }

py::object memory_of(py::handle pipeline) { return py::getattr(pipeline, "memory", py::none()); }

py::object ensemble_memory_of(py::handle pipeline) {
    py::object ens = py::getattr(pipeline, "ensemble", py::none());
    return ens.is_none() ? py::object(py::none()) : py::getattr(ens, "memory", py::none());
}

// The roads running on this thread: the pipeline and the identity of the models they answer
// with, both held (an entry is added and removed with the interpreter lock held).
struct Road {
    PyObject *pipeline, *models;
    bool kept;  // it reads the copies a training on another thread keeps
};
thread_local std::vector<Road> roads;

Road *road_of(py::handle pipeline) {
    for (Road &r : roads)
        if (r.pipeline == pipeline.ptr()) return &r;
    return nullptr;
}

// Roads of this pipeline on this thread now answer with the models of `now`.
void roads_move_on(py::handle pipeline, py::handle now) {
    if (Road *r = road_of(pipeline)) {
        Py_INCREF(now.ptr());
        Py_SETREF(r->models, now.ptr());
    }
}

void drop_memory_pairs(py::handle pipeline, py::handle memory) {
    MemoryLockHold hold(pipeline);
    drop_from(memory, is_answer_key);
}

// The verified answers that stay are those of the pipeline's models now. The cache's dicts
// are replaced, not changed in place: a lookup running on another thread keeps iterating the
// dict it took, and what it finds there is checked against the identity anyway.
void keep_verified_in_force(py::handle pipeline) {
    py::object acl = py::getattr(pipeline, "accurate_cache_lookup", py::none());
    if (acl.is_none()) return;
    py::object cache = py::getattr(acl, "cache", py::none());
    if (!PyDict_Check(cache.ptr())) return;
    py::dict kept;
    bool dropped = false;
    for (auto kv : py::reinterpret_borrow<py::dict>(cache)) {
        if (in_force(pipeline, kv.second))
            kept[kv.first] = kv.second;
        else
            dropped = true;
    }
    if (!dropped) return;
    py::object index = py::getattr(acl, "exact_hash_index", py::none());
    py::dict kept_index;
    if (PyDict_Check(index.ptr()))
        for (auto kv : py::reinterpret_borrow<py::dict>(index))
            if (kept.contains(kv.second)) kept_index[kv.first] = kv.second;
    try {
        py::setattr(acl, "cache", kept);
        py::setattr(acl, "exact_hash_index", kept_index);
    } catch (py::error_already_set &e) {
        // A stand-in cache that takes no attributes is consulted through in_force alone.
        if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    }
}

}  // namespace

// The identity answers on this thread are of: the models its road began with (a training or
// restore on this thread moves them on), the pipeline's outside a road.
static py::object answering_identity(py::handle pipeline) {
    const Road *r = road_of(pipeline);
    return r ? py::reinterpret_borrow<py::object>(r->models) : identity(pipeline);
}

void stamp(py::handle pipeline, py::handle entry) {
    if (PyDict_Check(entry.ptr())) py::reinterpret_borrow<py::dict>(entry)[kRecordKey] = answering_identity(pipeline);
}

bool in_force(py::handle pipeline, py::handle entry) {
    if (!PyDict_Check(entry.ptr())) return false;
    PyObject *made = PyDict_GetItemString(entry.ptr(), kRecordKey);  // borrowed
    if (!made || !is_identity(made)) return false;
    return py::reinterpret_borrow<py::object>(made).equal(answering_identity(pipeline));
}

py::object identity(py::handle pipeline) {
    py::object v = py::getattr(pipeline, kAttr, py::none());
    return is_identity(v) ? v : py::object(py::none());
}

bool is_identity(py::handle value) { return is_hex(value, 32); }

bool is_lesson_key(py::handle key) {
    std::string_view k;
    return utf8_view(key, k) && k.substr(0, std::string_view(kLessonPrefix).size()) == kLessonPrefix;
}

bool is_answer_key(py::handle key) { return starts_with_any(key, {"TW", "MW", "TP", "MP"}) && !is_lesson_key(key); }

Answering::Answering(py::handle pipeline) {
    if (road_of(pipeline)) return;
    reading_.emplace(pipeline);
    const bool kept = reading_->began_on_copies();
    py::object models = kept ? reading_->kept_identity() : identity(pipeline);
    roads.push_back({pipeline.inc_ref().ptr(), models.release().ptr(), kept});
    if (!kept) aside::road_begins(pipeline.ptr());
    outermost_ = true;
}

Answering::~Answering() {
    if (!outermost_ || roads.empty()) return;
    Road r = roads.back();
    roads.pop_back();
    if (!r.kept) aside::road_ends(r.pipeline);
    reading_.reset();
    Py_DECREF(r.models);
    Py_DECREF(r.pipeline);
}

bool plain_road_here(py::handle pipeline) {
    const Road *r = road_of(pipeline);
    return r && !r->kept;
}

bool still_answering(py::handle pipeline) {
    if (aside::training_here(pipeline)) return false;
    const Road *r = road_of(pipeline);
    return !r || py::reinterpret_borrow<py::object>(r->models).equal(identity(pipeline));
}

void models_trained(py::handle pipeline) {
    // A lesson is the person's answer and outlives the models, but not its label.
    retire_lost_lessons(pipeline);
    set_identity(pipeline, fresh_identity());
    roads_move_on(pipeline, identity(pipeline));
    drop_memory_pairs(pipeline, memory_of(pipeline));
    drop_from(ensemble_memory_of(pipeline), is_attention_key);
    keep_verified_in_force(pipeline);
}

void trained_on(py::handle pipeline, const std::string &digest) {
    py::object models = identity(pipeline);
    py::object record = py::none();
    if (!digest.empty() && !models.is_none()) {
        py::dict d;
        d["models"] = models;
        d["data"] = py::str(digest);
        record = d;
    }
    set_attr(pipeline, kTrainedAttr, record);
}

py::object training_record(py::handle pipeline) {
    py::object record = checked_training_record(py::getattr(pipeline, kTrainedAttr, py::none()));
    if (record.is_none() || !identity(pipeline).equal(py::object(record["models"]))) return py::none();
    return record;
}

void adopt_training_record(py::handle pipeline, py::handle record) {
    set_attr(pipeline, kTrainedAttr, checked_training_record(record));
}

RestoreStart restore_start(py::handle pipeline) {
    return {identity(pipeline), memory_of(pipeline), ensemble_memory_of(pipeline)};
}

void models_restored(py::handle pipeline, const RestoreStart &start, py::handle recorded) {
    const bool vouched = is_identity(recorded);
    py::object now = vouched ? py::reinterpret_borrow<py::object>(recorded) : fresh_identity();
    set_identity(pipeline, now);
    roads_move_on(pipeline, identity(pipeline));
    // Pairs held before the restore are of the identity the pipeline had; pairs a save brought
    // are of the identity it recorded.
    const bool same_models = !start.identity.is_none() && start.identity.equal(now);
    py::object memory = memory_of(pipeline);
    if (memory.is(start.memory) ? !same_models : !vouched) drop_memory_pairs(pipeline, memory);
    py::object ens_memory = ensemble_memory_of(pipeline);
    if (ens_memory.is(start.ensemble_memory) ? !same_models : !vouched) drop_from(ens_memory, is_attention_key);
    // Each verified answer names its own models: it stays when they are the restored ones.
    keep_verified_in_force(pipeline);
    retire_lost_lessons(pipeline);
}

void adopt_record(py::handle pipeline, py::handle memory) {
    py::object recorded = py::none();
    if (PyDict_Check(memory.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(memory);
        if (d.contains(kRecordKey)) recorded = d.attr("pop")(kRecordKey);
    }
    set_identity(pipeline, is_identity(recorded) ? recorded : py::object(py::none()));
}

namespace {

// Stored text of numbers (brackets stripped, comma separated) read as a float64 array.
py::object parse_text(py::handle out) {
    py::object s = py::reinterpret_borrow<py::object>(out).attr("strip")("[]");
    py::list vals;
    for (py::handle piece : s.attr("split")(",")) vals.append(py::float_(py::reinterpret_borrow<py::object>(piece)));
    return numpy().attr("array")(vals, py::arg("dtype") = "float64");
}

py::object copy_of(py::handle out) {
    if (PyUnicode_Check(out.ptr())) return parse_text(out);
    if (PyList_Check(out.ptr())) return py::list(py::reinterpret_borrow<py::object>(out));
    if (py::isinstance<py::array>(out)) return out.attr("copy")();
    if (out.is_none()) return py::none();
    return numpy().attr("array")(out);
}

// The rounding a row of this type carries: float32 rows of softmax outputs sum to 1 within a
// few of their epsilons per class.
double sum_tolerance(const py::array &stored, py::ssize_t width) {
    const char k = stored.dtype().kind();
    const double eps = (k == 'f' && stored.itemsize() < 8) ? (stored.itemsize() == 4 ? 1.2e-7 : 9.8e-4) : 2.3e-16;
    return 1e-6 + 4.0 * eps * static_cast<double>(width);
}

}  // namespace

py::object stored_answer(py::handle out, long long classes) {
    try {
        py::object row = copy_of(out);
        if (row.is_none()) return py::object();
        py::array stored = py::array::ensure(numpy().attr("asarray")(row));
        if (!stored) return py::object();
        const char k = stored.dtype().kind();
        if (k != 'f' && k != 'i' && k != 'u' && k != 'b') return py::object();
        auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(stored);
        if (!values || values.size() == 0 || values.ndim() > 2 || (values.ndim() == 2 && values.shape(0) != 1))
            return py::object();
        if (classes > 0 && values.size() != classes) return py::object();
        double sum = 0.0;
        for (py::ssize_t i = 0; i < values.size(); ++i) {
            const double v = values.data()[i];
            if (!std::isfinite(v) || v < 0.0) return py::object();
            sum += v;
        }
        if (!(std::fabs(sum - 1.0) <= sum_tolerance(stored, values.size()))) return py::object();
        return row;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

}  // namespace cim::answers
