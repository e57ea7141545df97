// Training gates: whether training suits the current data at all (memories, verified
// answers, data geometry), and whether a Transformer is worth its memory and compute.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <string_view>

#include "core/answers.hpp"
#include "core/plain_method.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {

// Decides whether training should run on the current data, whether a Transformer is worth
// building, and whether a save can stand in for training. bind_gates attaches the two data gates
// to the pipeline class, and both read their scores through ScoresOnce, which remembers a score
// while a memo for that pipeline is alive on the thread. The training gate also writes a new
// confidence_threshold and three flags back to the pipeline, so the order of its reads and writes
// matters. The stored-weight path is separate: it compares class numbering and data digest first,
// and calls load_weights only when both agree.
StockMethod m_anisotropy("anisotropy_measurement"), m_cme("CME_Encoder");
// The innermost live ScoresOnce of this thread, or null when none is alive; with null each score
// goes straight to the scorer.
thread_local ScoresOnce *active_scores = nullptr;

// A score that does not come from the threshold: what the scorer measured of the rows.
bool measured_score(const char *name, double value, double threshold) {
    // A score equal to the threshold is not kept, because training_necessary_condition rewrites
    // confidence_threshold and the remembered value would then be stale.
    if (!std::isfinite(value) || value == threshold) return false;
    // CME_Encoder has a second threshold-bound value: at a threshold of 0.45 it is 0.55001. The
    // test is exact equality of doubles, so the expression must keep this order of operations.
    return std::string(name) != "CME_Encoder" || value != 1.0 - threshold + 0.00001;
}

}  // namespace

// outer_ takes the previous memo before the body replaces it, so memos nest like a stack. They
// have to end in reverse order, on the thread that made them, for the destructor to put the right
// one back.
ScoresOnce::ScoresOnce(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)), outer_(active_scores) {
    active_scores = this;
}

ScoresOnce::~ScoresOnce() { active_scores = outer_; }

// Each name other than CME_Encoder is checked against the anisotropy method, so only the two
// scorers of this file may be passed.
bool ScoresOnce::stock(py::handle self, const char *name) {
    const StockMethod &method = std::string_view(name) == "CME_Encoder" ? m_cme : m_anisotropy;
    // Optional kernels are read from the package at every call.
    return method.stock(self) && !truthy(py::getattr(package(), "_OPT_AVAILABLE", py::bool_(false)));
}

// A memo serves only the pipeline it was made for, and entries match by scorer name and by
// identity of x, not by equal contents. Rows must therefore not be changed in place while a memo
// is alive, or the first score would be returned for the new contents.
py::object ScoresOnce::score(py::handle self, const char *name, py::handle x) {
    ScoresOnce *memo = active_scores;
    if (!memo || !memo->self_.is(self) || !stock(self, name)) return self.attr(name)(x);
    for (const Entry &e : memo->entries_)
        if (std::string_view(e.name) == name && e.x.is(x)) return e.value;
    // Read before the scorer runs, so the result is compared with the threshold in force when
    // scoring began.
    const double threshold = as_double(self.attr("confidence_threshold"));
    py::object value = self.attr(name)(x);
    // Only a Python float (NumPy's float64 is a subclass of it) can be remembered; other result
    // types are returned and computed again next time.
    if (PyFloat_Check(value.ptr()) && measured_score(name, PyFloat_AS_DOUBLE(value.ptr()), threshold))
        memo->entries_.push_back({name, py::reinterpret_borrow<py::object>(x), value});
    return value;
}

namespace {

double logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

std::string num(double v) { return pystr(py::float_(v)); }

// Returns true when training is unsuitable, the opposite of what the name suggests; callers must
// read the result that way round. Besides the result it leaves the new threshold and the three
// unsuitable_ flags on the pipeline.
bool training_necessary_condition(py::handle self, py::handle input_ids, py::handle x) {
    py::object final_conf = self.attr("final_conf_score");
    // Kept from before the overwrite below: the conditions test compares the final confidence with
    // this old threshold, while the peer test uses the new one.
    py::object old_threshold = self.attr("confidence_threshold");
    py::object memory_match = self.attr("model_memory_gate")(input_ids, x);
    py::object cached = self.attr("accurate_cache_lookup").attr("lookup")(py::arg("x_mlp") = x,
                                                                         py::arg("input_ids") = input_ids);
    const bool cache_hit = !cached.is_none() && as_double(cached["similarity"]) >= 0.95;
    const double anisotropy = as_double(ScoresOnce::score(self, "anisotropy_measurement", input_ids));
    const double cme = as_double(ScoresOnce::score(self, "CME_Encoder", input_ids));
    // Agreement falls as anisotropy rises and grows with cme; the 1e-5 keeps it above zero. With
    // anisotropy 0.9 and cme 0 it is (1 - 0.711) * 0.5 + 0.00001, about 0.1445, and the threshold
    // becomes 0.9 times that, about 0.130.
    const double agreement = (1.0 - logistic(anisotropy)) * logistic(cme) + 1e-5;
    double threshold = anisotropy * agreement;
    // A NaN or infinite score would otherwise be stored as the threshold and spoil later
    // comparisons.
    if (!std::isfinite(threshold)) threshold = 0.45;
    py::setattr(self, "confidence_threshold", py::float_(threshold));
    print_line("[||] Confidence threshold set to: " + num(threshold) +
               " || Final Confidence Score: " + pystr(final_conf));
    const bool tolerance = (!memory_match.is_none() && cache_hit) || agreement > 0.75;
    py::object conditions = py::bool_(anisotropy > 0.85 && final_conf > old_threshold);
    if (!truthy(conditions)) {
        // When the measured conditions do not hold, a truthy freeze_learning still marks training
        // unsuitable. The object itself is stored, so unsuitable_conditions need not be a bool.
        py::object freeze = py::getattr(self, "freeze_learning", py::bool_(false));
        if (truthy(freeze)) conditions = freeze;
    }
    py::object peer_threshold = self.attr("peer_assistance_threshold");
    const bool peer = !memory_match.is_none() && peer_threshold > py::float_(threshold);
    py::setattr(self, "unsuitable_tolerance", py::bool_(tolerance));
    py::setattr(self, "unsuitable_conditions", conditions);
    py::setattr(self, "unsuitable_peer_request", py::bool_(peer));
    bool unsuitable = false;
    // The decision reads the flags back from the pipeline, not from the locals, and the first
    // truthy one settles it.
    for (const char *flag : {"unsuitable_tolerance", "unsuitable_conditions", "unsuitable_peer_request"})
        if (truthy(self.attr(flag))) {
            unsuitable = true;
            break;
        }
    const std::string t = tolerance ? "True" : "False", p = peer ? "True" : "False", c = pystr(conditions);
    if (unsuitable) {
        print_line("[==] Unsuitable training condition detected! Tolerance: " + t + " || Unsuitable Conditions: " + c);
        print_line("[==] Peer assistance condition: " + p + " || Peer assistance threshold: " + pystr(peer_threshold));
    }
    print_line("== Training Condition evaluation == ");
    print_line("[==] Unsuitable training condition Evaluation || Unsuitable Tolerance: " + t +
               " || Unsuitable Conditions: " + c + " || Unsuitable Peer Assistance: " + p);
    print_line(std::string("[==] Final Decision on Training: ") + (unsuitable ? "Unsuitable" : "Suitable") +
               " for training.");
    return unsuitable;
}

// Returns a pair of verdict and reason. The cheap checks on sample count and length come first, so
// the scorer is not run on data that is too small anyway, and the memory check comes last.
py::tuple should_train_transformer(py::handle self, py::handle sequence_inputs, py::handle, py::handle min_seq_len,
                                   py::handle min_anisotropy, py::handle min_samples, py::handle ram_headroom_mb) {
    py::object arr;
    try {
        // asarray hands an existing array back as the same object, which lets the identity match
        // in ScoresOnce find a score already taken for it.
        arr = np().attr("asarray")(sequence_inputs);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // Twelve token lists of unequal length become an object array of shape (12,). They pass
        // the default minimum of 10 samples, but T counts as 1 and fails the default minimum
        // length of 3.
        arr = np().attr("asarray")(sequence_inputs, py::arg("dtype") = builtin("object"));  // ragged token lists
    }
    const py::tuple shape = shape_of(arr);
    const py::ssize_t n_samples = py::len(shape) ? shape[0].cast<py::ssize_t>() : 0;
    const py::ssize_t T = py::len(shape) >= 2 ? shape[1].cast<py::ssize_t>() : 1;
    auto verdict = [](bool ok, const std::string &reason) { return py::make_tuple(ok, reason); };
    if (py::int_(n_samples) < min_samples)
        return verdict(false, "only " + std::to_string(n_samples) + " samples (need >= " + pystr(min_samples) +
                                  ") — too little data to justify Transformer parameter count");
    if (py::int_(T) < min_seq_len)
        return verdict(false, "sequence length T=" + std::to_string(T) + " (need >= " + pystr(min_seq_len) +
                                  ") — attention has too few positions to model meaningful relationships");
    py::object anisotropy = ScoresOnce::score(self, "anisotropy_measurement", arr);
    const std::string aniso_text = pyformat(anisotropy, ".4f");
    if (anisotropy < min_anisotropy)
        return verdict(false, "anisotropy=" + aniso_text + " (need >= " + pystr(min_anisotropy) +
                                  ") — data lacks directional/sequential structure; MLP alone is the appropriate "
                                  "model for this geometry (same finding as make_moons earlier)");
    // Passing None switches the memory check off.
    if (!ram_headroom_mb.is_none()) {
        try {
            py::object available = py::module_::import("psutil").attr("virtual_memory")().attr("available");
            py::float_ available_mb(as_double(available) / 1048576.0);
            if (available_mb < ram_headroom_mb)
                return verdict(false, "only " + pyformat(available_mb, ".0f") + "MB RAM available (need >= " +
                                          pystr(ram_headroom_mb) +
                                          "MB headroom) — skipping Transformer to protect device stability");
        } catch (py::error_already_set &e) {
            // Without psutil the check is skipped and the verdict rests on the data alone; other
            // Python errors go on to the caller.
            if (!e.matches(PyExc_ImportError)) throw;
        }
    }
    return verdict(true, "n=" + std::to_string(n_samples) + ", T=" + std::to_string(T) + ", anisotropy=" + aniso_text +
                             " — sufficient structure and data to justify Transformer training");
}

// The class count a stored state's MLP answers with (its last layer's outputs), or -1.
long stored_class_count(py::handle state) {
    // Each level is type-checked before it is opened, since get gives None for a missing key. A
    // state of another shape thus ends in -1, not in an exception.
    py::object mlp = state.attr("get")("mlp");
    if (!PyDict_Check(mlp.ptr())) return -1;
    py::object layers = mlp.attr("get")("layers");
    if (!PyList_Check(layers.ptr()) || py::len(layers) == 0) return -1;
    py::object last = py::reinterpret_borrow<py::list>(layers)[py::len(layers) - 1];
    if (!PyDict_Check(last.ptr())) return -1;
    py::object settings = last.attr("get")("settings");
    if (!PyDict_Check(settings.ptr())) return -1;
    py::object out = settings.attr("get")("output_size");
    return PyLong_Check(out.ptr()) ? static_cast<long>(as_index(out)) : -1;
}

// The digest of the data a stored state's models were trained on, or "" when it records none.
std::string stored_training_digest(py::handle state) {
    py::object record = state.attr("get")(answers::kTrainingDataKey);
    if (!PyDict_Check(record.ptr())) return {};
    py::object data = record.attr("get")("data");
    return PyUnicode_Check(data.ptr()) ? pystr(data) : std::string();
}

}  // namespace

// Every doubt ends in false, which means train on this data. True needs a readable save, classes
// that do not contradict the given ones, and a recorded digest equal to a non-empty data_digest.
// Nothing is set on the pipeline here.
bool stored_weights_fit(py::handle self, py::handle label_map, py::handle n_classes, const std::string &data_digest) {
    py::object storage = py::getattr(self, "storage", py::none());
    py::object name = py::getattr(self, "memory_name", py::none());
    // Only a save that shows it learned this very data stands in for training on it.
    if (storage.is_none() || !PyUnicode_Check(name.ptr()) || !py::hasattr(storage, "load_pipeline_state")) return false;
    py::object err, found = py::bool_(false), state = py::none();
    if (!guarded([&] {
            py::tuple r = unpack(storage.attr("load_pipeline_state")(name), 2);
            found = r[0];
            state = r[1];
        }, err)) {
        print_line("[>] The save under memory name " + pystr(py::repr(name)) + " cannot be read (" + pystr(err) +
                   "); training on this data.");
        return false;
    }
    // Nothing saved under the name (or weights of a release that saved no state): nothing to restore.
    if (!truthy(found) || !PyDict_Check(state.ptr())) return false;
    std::string stored, given;
    py::object attrs = state.attr("get")("attributes");
    py::object stored_map = PyDict_Check(attrs.ptr()) ? py::object(attrs.attr("get")("label_map")) : py::object(py::none());
    bool same_classes = false;
    if (PyDict_Check(stored_map.ptr()) && PyDict_Check(label_map.ptr()) && py::len(label_map) > 0) {
        // Two maps must agree on names and indices: {"a": 0, "b": 1} and {"a": 1, "b": 0} have the
        // same count but swap the meaning of the outputs.
        same_classes = stored_map.equal(label_map);
        stored = "label map " + pystr(stored_map);
        given = "label map " + pystr(label_map);
    } else {
        const long count = stored_class_count(state);
        // Without two maps only the counts can be compared. An unknown count on either side does
        // not refuse here; the digest check below still has to pass.
        same_classes = count < 0 || n_classes.is_none() || !PyLong_Check(n_classes.ptr()) || as_index(n_classes) == count;
        stored = std::to_string(count) + " classes";
        given = pystr(n_classes) + " classes";
    }
    if (!same_classes) {
        print_line("[>] Stored weights of " + pystr(name) + " were trained on other classes (stored: " + stored +
                   ", given: " + given + "); training anew without them.");
        return false;
    }
    const std::string recorded = stored_training_digest(state);
    if (recorded.empty()) {
        print_line("[>] The save under memory name " + pystr(py::repr(name)) +
                   " does not show which data it was trained on (a save of an earlier release, or of models changed "
                   "after their training); training on this data.");
        return false;
    }
    if (data_digest.empty() || recorded != data_digest) {
        print_line("[>] The weights stored under memory name " + pystr(py::repr(name)) +
                   " were trained on other data than this call's (other titles, labels or rows); training on this "
                   "data.");
        return false;
    }
    return true;
}

py::object load_stored_weights(py::handle self, py::handle label_map, py::handle n_classes,
                               const std::string &data_digest) {
    if (!stored_weights_fit(self, label_map, n_classes, data_digest)) return py::bool_(false);
    py::object storage = self.attr("storage");
    py::object loaded = unpack(storage.attr("load_weights")(self.attr("memory_name")), 4)[0];
    if (!truthy(loaded)) return loaded;
    // Without a usable report the result of load_weights stands. With one, both models must be
    // listed as restored, or the answer is false and training goes on.
    py::object report = py::getattr(storage, "last_restore", py::none());
    if (!PyDict_Check(report.ptr())) return loaded;
    py::object restored = report.attr("get")("restored");
    if (!PyList_Check(restored.ptr())) return loaded;
    for (const char *model : {"mlp", "transformer"})
        if (!py::reinterpret_borrow<py::list>(restored).contains(py::str(model))) {
            print_line(std::string("[>] The stored weights lack the ") + model + "; training goes on.");
            return py::bool_(false);
        }
    return loaded;
}

namespace {

void bind_gates(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    // Captured at registration, ahead of the gate calls, because ScoresOnce::stock asks these same
    // two objects.
    for (StockMethod *method : {&m_anisotropy, &m_cme}) method->capture(cls);
    pipeline::def_method(cls, "training_necessary_condition", &training_necessary_condition, py::arg("input_ids"),
                         py::arg("x"), cim::doc("training_necessary_condition(self, input_ids, x)"));
    // The defaults stand both in the arguments and in the doc text and have to be changed
    // together.
    pipeline::def_method(cls, "_should_train_transformer", &should_train_transformer, py::arg("sequence_inputs"),
                         py::arg("X_raw"), py::arg("min_seq_len") = 3, py::arg("min_anisotropy") = 0.35,
                         py::arg("min_samples") = 10, py::arg("ram_headroom_mb") = 80,
                         cim::doc("_should_train_transformer(self, sequence_inputs, X_raw, min_seq_len=3, "
                                  "min_anisotropy=0.35, min_samples=10, ram_headroom_mb=80)"));
}

CIM_REGISTER(2201, bind_gates);

}  // namespace
}  // namespace cim::training
