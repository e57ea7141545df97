// The pipeline's class probabilities: the hybrid road of the Transformer and the MLP with
// their agreement boost or uncertainty handling, the per-sample batch road, calibration,
// the temperature softmax and the sizing services of the batch core.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/aside.hpp"
#include "core/answers.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/probs/prob_kernels.hpp"
#include "storage/deferred.hpp"

namespace cim::probs {
namespace {
namespace py = pybind11;
using f64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

// numpy's array() copies by default, so callers may write to the result without touching the
// source. The dtype and order arguments matter: the borrow into f64 converts nothing itself, and
// the kernels walk the data as contiguous doubles.
f64 as_f64(py::handle x) {
    return py::reinterpret_borrow<f64>(numpy().attr("array")(x, py::arg("dtype") = "float64", py::arg("order") = "C"));
}
// The same array when it already is C-contiguous float64 (changes made in place reach it).
f64 f64_view(py::handle x) {
    return py::reinterpret_borrow<f64>(numpy().attr("asarray")(x, py::arg("dtype") = "float64", py::arg("order") = "C"));
}

std::vector<long> argmax_rows(const f64 &a) {
    // A vector counts as one row, the same reading as the reshape(1, -1) calls in the prediction
    // roads.
    const py::ssize_t rows = a.ndim() == 1 ? 1 : a.shape(0), cols = a.ndim() == 1 ? a.shape(0) : a.shape(1);
    std::vector<long> out(static_cast<std::size_t>(rows));
    for (py::ssize_t r = 0; r < rows; ++r) out[std::size_t(r)] = long(argmax(a.data() + r * cols, cols));
    return out;
}

py::array_t<long> to_array(const std::vector<long> &v) {
    py::array_t<long> a(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
}

// The Transformer's answer for token ids, or for feature rows as pseudo-sequences when it
// was trained on them.
py::tuple transformer_predict(py::handle self, py::handle model2, py::handle input_ids, py::handle X,
                              py::handle embedded) {
    py::object kind = py::getattr(model2, "input_kind", py::none());
    // Feature mode drops both input_ids and the caller's embedded flag: predict gets the sequence
    // built from X, with embedded set to true.
    if (PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "features") {
        py::object seq = self.attr("_features_to_sequence")(X, py::arg("d_model") = model2.attr("d_model"));
        return unpack(model2.attr("predict")(seq, py::arg("embedded") = true), 3);
    }
    // The answer is unpacked into three parts; both prediction roads take part 1 as the
    // probabilities and part 2 as the attention, which may be None.
    return unpack(model2.attr("predict")(input_ids, py::arg("embedded") = embedded), 3);
}

double clamp01(double v) { return std::isnan(v) ? 0.0 : std::min(1.0, std::max(0.0, v)); }

// Shifts the threshold and keeps it within 0 to 1: 0.1 moved by -0.2 ends at 0, not -0.1. A NaN
// also becomes 0, so it cannot carry over into later shifts.
void move_threshold(py::handle self, double delta) {
    const double t = as_double(self.attr("peer_assistance_threshold"));
    self.attr("peer_assistance_threshold") = py::float_(clamp01(t + delta));
}

// Records the pipeline's agent id once in the store's history (or the pipeline's own list).
py::object record_agent(py::handle self) {
    py::object agent = self.attr("agent_id");
    py::object h = self.attr("storage").attr("id_history");
    py::object history;
    if (PyList_Check(h.ptr()))
        history = h;
    else
        history = self.attr("temporary_id");
    // Membership is by equality, so repeated predictions add one entry. The live list is returned,
    // not a copy, and predict_proba hands it on when it saves the peer record.
    if (!history.contains(agent)) history.attr("append")(agent);
    return history;
}

// Answers one request by the first road that fits: the MLP alone when there are no ids, the batch
// road for long input, the MLP alone when the hybrid road is not allowed, and otherwise both
// models. Only this last road moves the peer threshold, sets agreement and stores a result here;
// the earlier returns skip all of that.
py::object predict_proba(py::handle self, py::handle input_ids, py::handle X, py::object type, py::handle embedded) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    py::object me = py::reinterpret_borrow<py::object>(self);
    // A text where ids are due would be walked character by character (a long one for
    // minutes) before failing somewhere inside: it is refused before any work.
    if (PyUnicode_Check(input_ids.ptr()) || PyBytes_Check(input_ids.ptr()) || PyByteArray_Check(input_ids.ptr()))
        throw py::type_error("input_ids must be token ids or feature rows (an array), got " +
                             pystr(py::type::handle_of(input_ids).attr("__name__")) +
                             ": ask with titles through prediction_batch or predict_single");
    // A stored answer does not end the call. On the hybrid road it replaces the Transformer's
    // classes in the agreement test, and on disagreement it is the record saved for peers.
    py::object probs_memory = me.attr("model_probability_gate")(input_ids, X);
    py::object id_history = record_agent(self);
    if (input_ids.is_none()) {
        if (X.is_none()) {
            // This raises Warning as an exception instead of issuing it through the warnings
            // module, so the call stops here and a caller has to catch it.
            PyErr_SetString(PyExc_Warning, "[!] X and input indices are None! cannot proceed with Batching probabilities!");
            throw py::error_already_set();
        }
        py::object out = me.attr("model3").attr("forward")(X);
        if (py::cast<int>(numpy().attr("ndim")(out)) == 1) out = numpy().attr("asarray")(out).attr("reshape")(1, -1);
        return out;
    }
    const bool use_transformer = truthy(me.attr("use_transformer"));
    // Exactly 100 samples stay on this road and 101 go to the batch road. The test comes before
    // the look at type, so it applies whatever type was asked for.
    if (use_transformer && py::len(input_ids) > 100) return me.attr("_batch_predict_proba")(input_ids, X, type);
    if (!(type.equal(py::str("Hybrid")) && use_transformer)) {
        py::object flag = me.attr("use_transformer");
        print_line("[=] MLP Based classification method. Transformer usage permission: " + pystr(flag));
        return me.attr("model3").attr("forward")(X);
    }
    print_line("[=] Hybrid based classification method.");
    py::tuple t = transformer_predict(self, me.attr("model2"), input_ids, X, embedded);
    // A view, not a copy: when the Transformer already returned C-ordered float64, the boost below
    // writes into that same array.
    f64 probs = f64_view(t[1]);
    py::object attn_weights = t[2];
    f64 mlp_pred = as_f64(me.attr("model3").attr("forward")(X));
    if (mlp_pred.ndim() == 1) mlp_pred = py::reinterpret_borrow<f64>(mlp_pred.attr("reshape")(1, -1));
    if (probs.ndim() == 1) probs = py::reinterpret_borrow<f64>(probs.attr("reshape")(1, -1));
    // Equal row counts are needed further down: the boost reads mlp_idx at each row of probs, and
    // allclose would broadcast a single class against many rows instead of failing.
    if (mlp_pred.shape(0) != probs.shape(0))
        throw py::value_error("the MLP answered " + std::to_string(mlp_pred.shape(0)) +
                              " rows and the Transformer " + std::to_string(probs.shape(0)) +
                              ": the two models must see the same samples");
    const std::vector<long> mlp_idx = argmax_rows(mlp_pred), trans_idx = argmax_rows(probs);
    py::object allclose = numpy().attr("allclose");
    bool agreement;
    if (probs_memory.is_none()) {
        // Classes are whole numbers, so for ordinary class counts the tolerance amounts to
        // equality. Every row must match: [1, 2] against [1, 0] is a disagreement for the whole
        // request.
        agreement = truthy(allclose(to_array(mlp_idx), to_array(trans_idx), py::arg("rtol") = 1e-5));
    } else {
        // The stored answer's class of each row (a vector is one row).
        std::vector<long> stored = argmax_rows(as_f64(probs_memory));
        // With a stored answer the MLP is compared with that alone; the Transformer's classes play
        // no part in the verdict.
        agreement = truthy(allclose(to_array(mlp_idx), to_array(stored), py::arg("rtol") = 1e-5));
    }
    const bool need_peer = !agreement && probs_memory.is_none();
    me.attr("agreement") = py::bool_(agreement);
    // Shares its array with probs, so the in-place boost below is what the caller receives.
    py::object result = probs;
    if (agreement) {
        // One agreement outweighs two disagreements: from 0.5 it drops to 0.3, and two steps of
        // 0.1 bring it back to 0.5.
        move_threshold(self, -0.2);
        print_line("[+] Both Models agree, Normalizing prediction with confidence boost...");
        const py::ssize_t cols = probs.shape(1);
        double *p = probs.mutable_data();
        // The boosted class is the MLP's, which may differ from the Transformer's top class when a
        // stored answer decided the agreement. For [0.5, 0.3, 0.2] and class 0, the 0.5 becomes
        // 0.6, the sum 1.1, and the row about [0.545, 0.273, 0.182]. With floor 0 an all-zero row
        // stays zero.
        for (py::ssize_t r = 0; r < probs.shape(0); ++r) boost_row(p + r * cols, cols, mlp_idx[std::size_t(r)], 0.0);
    } else {
        move_threshold(self, 0.1);
        const bool autonomous = truthy(me.attr("autonomous"));
        const bool calibrate =
            as_double(me.attr("final_conf_score")) > as_double(me.attr("confidence_threshold"));
        // In this branch need_peer simply means that no stored answer exists. A pipeline that is
        // not autonomous then asks its peers whatever its confidence. In the other cases a
        // confidence strictly above the threshold leads to calibration, and an equal or lower one
        // to the peers.
        if (!autonomous && need_peer) {
            print_line("|| Uncertain prediction, requesting peer assistance if allowed...");
            result = me.attr("_handle_distributed_connections")(probs, attn_weights, input_ids, py::bool_(agreement));
        } else if (calibrate) {
            print_line("[||] Uncertain prediction, but memory exist, skipping peer assistance and calibrating with "
                       "attention because of high confidence...");
            // The MLP's classes are the targets, so calibration can pull the Transformer's rows
            // towards them. The call works on a copy of probs and also overwrites the pipeline's
            // temperature.
            result = me.attr("_calibrate_probs")(probs, to_array(mlp_idx), attn_weights, input_ids);
        } else {
            print_line("[-] Uncertain prediction, needing local peer assistance...");
            result = me.attr("_handle_distributed_connections")(probs, attn_weights, input_ids, py::bool_(agreement));
        }
    }
    // On disagreement with a stored answer, the peer record keeps that older answer, while the
    // probability saving below still gets the new result.
    py::object record = (agreement || probs_memory.is_none()) ? result : probs_memory;
    py::object store = me.attr("storage");
    // The direct save is the fallback for a false answer from defer_peer_needs, so the record
    // takes one way or the other.
    if (!storage::defer_peer_needs(store, me.attr("memory_name"), record, mlp_pred, id_history, py::str("Pipeline")))
        store.attr("save_peer_needs_dict")(me.attr("memory_name"), record, mlp_pred, id_history);
    {  // a road storing what it answered computes nothing a training waits for
        const aside::NotComputing storing;
        me.attr("modular_probability_saving")(input_ids, X, result);
    }
    print_line("🚀 Memory Added!");
    return result;
}

// A row aligned to the class count: cut, or padded with zeros.
f64 aligned(const f64 &row, py::ssize_t n) {
    // A row of the right size comes back as the same array, not a copy, so writing to the result
    // would reach the input.
    if (row.size() == n) return row;
    f64 out(n);
    std::fill(out.mutable_data(), out.mutable_data() + n, 0.0);
    // Cutting does not renormalise: [0.5, 0.3, 0.2] aligned to 2 gives [0.5, 0.3], which sums to
    // 0.8.
    std::copy(row.data(), row.data() + std::min<py::ssize_t>(n, row.size()), out.mutable_data());
    return out;
}

// Fills one entry per sample in two passes: first from stored answers, then by running both models
// once over the samples still missing. Each fresh row is boosted when the models agree on that
// sample and calibrated when they do not, and at the end all entries are brought to one width and
// stacked in input order.
py::object batch_predict_proba(py::handle self, py::handle batch_input_ids, py::handle batch_X, py::handle) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    py::object me = py::reinterpret_borrow<py::object>(self);
    const py::ssize_t batch_size = py::len(batch_input_ids);
    me.attr("_batch_model_memory_gate")(batch_input_ids, batch_X);
    py::object k = me.attr("_get_num_classes")();
    // None and 0 both end here. The width is unknown, so the answer is a single zero column with
    // one row per sample.
    if (!truthy(k)) {
        print_line("[⚠️] num_classes unavailable in prediction batching function!");
        return numpy().attr("zeros")(py::make_tuple(batch_size, 1));
    }
    const py::ssize_t num_classes = py::cast<py::ssize_t>(k);
    // A null object marks a sample without an answer. This differs from Python's None, which is
    // what the gate returns and which is never put in here.
    std::vector<py::object> entries(static_cast<std::size_t>(batch_size));
    for (py::ssize_t i = 0; i < batch_size; ++i) {
        // A slice of length one keeps the leading axis, so the gate sees a batch of one row; index
        // 0 then takes that row out of its answer.
        py::object cut = py::slice(py::int_(i), py::int_(i + 1), py::none());
        py::object probs = me.attr("model_probability_gate")(batch_input_ids[cut], batch_X[cut], py::arg("i") = i);
        if (!probs.is_none()) entries[std::size_t(i)] = probs[py::int_(0)];
    }
    py::list needs;
    for (py::ssize_t i = 0; i < batch_size; ++i)
        if (!entries[std::size_t(i)]) needs.append(i);
    try {
        if (py::len(needs) > 0) {
            // Indexing with a list picks just the missing rows, so row j of the fresh arrays
            // belongs to sample needs[j]. With samples 1 and 4 missing, needs is [1, 4] and the
            // result for j = 1 goes to entries[4].
            py::object fresh_ids = numpy().attr("asarray")(batch_input_ids)[needs];
            py::object fresh_X = numpy().attr("asarray")(batch_X)[needs];
            py::tuple t = transformer_predict(self, me.attr("model2"), fresh_ids, fresh_X, py::bool_(false));
            f64 trans = as_f64(t[1]);
            if (trans.ndim() == 1) trans = py::reinterpret_borrow<f64>(trans.attr("reshape")(1, -1));
            py::object attn = t[2];
            f64 mlp = as_f64(me.attr("model3").attr("forward")(fresh_X));
            if (mlp.ndim() == 1) mlp = py::reinterpret_borrow<f64>(mlp.attr("reshape")(1, -1));
            const std::vector<long> mlp_idx = argmax_rows(mlp), trans_idx = argmax_rows(trans);
            for (py::ssize_t j = 0; j < py::ssize_t(py::len(needs)); ++j) {
                const py::ssize_t idx = py::cast<py::ssize_t>(needs[j]);
                // A model that answered fewer rows than asked counts as class 0 for the rest, and
                // so does a class outside num_classes in the checks below.
                long mlp_cls = j < py::ssize_t(mlp_idx.size()) ? mlp_idx[std::size_t(j)] : 0;
                long trans_cls = j < py::ssize_t(trans_idx.size()) ? trans_idx[std::size_t(j)] : 0;
                if (mlp_cls < 0 || mlp_cls >= num_classes) mlp_cls = 0;
                if (trans_cls < 0 || trans_cls >= num_classes) trans_cls = 0;
                py::object cut = py::slice(py::int_(j), py::int_(j + 1), py::none());
                f64 row;
                if (mlp_cls != trans_cls) {
                    py::list targets;
                    targets.append(mlp_cls);
                    py::object a = attn.is_none() ? py::object(py::none()) : py::object(attn[cut]);
                    // One row, one target and at most one attention entry go in, so the result has
                    // a single row, taken out by index 0. Each such call sets the pipeline's
                    // temperature again, so the last disagreeing sample decides what remains.
                    py::object calibrated = me.attr("_calibrate_probs")(trans[cut], targets, a, fresh_ids[cut]);
                    row = aligned(as_f64(numpy().attr("asarray")(calibrated)[py::int_(0)]), num_classes);
                } else {
                    const py::ssize_t r = j < trans.shape(0) ? j : 0;
                    // Indexing gives a view of trans and as_f64 copies it, so the boost changes
                    // this sample's row and leaves trans as it was.
                    row = as_f64(trans[py::int_(r)]);
                    boost_row(row.mutable_data(), row.size(), trans_cls, 1e-08);
                }
                entries[std::size_t(idx)] = row;
                py::object count = py::getattr(self, "_prob_save_count", py::none());
                const long saved = count.is_none() ? 0 : py::cast<long>(count);
                // The counter sits on the pipeline object and is not reset here, so it runs on
                // across batches: starting from none, two fresh samples are saved and the third is
                // skipped.
                if (saved < 2) {
                    {  // a road storing what it answered computes nothing a training waits for
                        const aside::NotComputing storing;
                        me.attr("modular_probability_saving")(fresh_ids[cut], fresh_X[cut], row.attr("reshape")(1, num_classes));
                    }
                    me.attr("_prob_save_count") = py::int_(saved + 1);
                }
            }
        }
        py::list valid;
        // Stored answers may be lists or arrays of another width, while stack needs equal shapes,
        // so entries are cut or padded to num_classes first. An entry that is neither list nor
        // array becomes a zero row.
        for (py::ssize_t i = 0; i < batch_size; ++i) {
            py::object e = entries[std::size_t(i)];
            if (!e) {
                valid.append(numpy().attr("zeros")(num_classes));
            } else if (PyList_Check(e.ptr())) {
                valid.append(aligned(as_f64(e), num_classes));
            } else if (py::isinstance<py::array>(e)) {
                f64 a = as_f64(e);
                valid.append(a.ndim() >= 1 && a.shape(0) != num_classes ? py::object(aligned(a, num_classes)) : py::object(a));
            } else {
                print_line("[=] Unexpected Sample type in batch probability, Using previous memory to fill gaps in "
                           "Samples Ambiguity");
                valid.append(numpy().attr("zeros")(num_classes));
            }
        }
        // stack raises ValueError on an empty list, so an empty batch is answered before it, with
        // the class width kept.
        if (batch_size == 0) return numpy().attr("zeros")(py::make_tuple(0, num_classes));
        try {
            return numpy().attr("stack")(valid).attr("astype")("float64");
        } catch (py::error_already_set &e) {
            // Shapes that still differ make stack raise ValueError; the caller then gets the plain
            // list of rows instead of a 2-D array.
            if (!e.matches(PyExc_ValueError)) throw;
            py::list shapes;
            for (py::handle v : valid) shapes.append(v.attr("shape"));
            print_line("[⚠️] Stack failed: " + pystr(e.value()) + " — shapes: " + pystr(shapes));
            return valid;
        }
    } catch (py::error_already_set &e) {
        // Both ways rethrow. The test just keeps exceptions outside Exception, such as
        // KeyboardInterrupt, from being reported as a batching error.
        if (!e.matches(PyExc_Exception)) throw;
        print_line("[⚠️] Error occured in probabilities batching: " + pystr(e.value()));
        throw;
    }
}

// Rescales each row towards its target class and derives a temperature per target from the
// confidence threshold and the attention. The mean of these temperatures is left on the pipeline
// for _softmax, so the call has an effect beyond its return value. A vector comes back as a
// vector.
py::object calibrate_probs(py::handle self, py::handle probs_in, py::handle target_preds_in, py::handle attn_in,
                           py::handle) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    f64 calibrated = as_f64(probs_in);  // a copy: the caller's array never changes
    py::object targets;
    try {
        targets = numpy().attr("asarray")(target_preds_in).attr("flatten")().attr("astype")("int64");
    } catch (py::error_already_set &e) {
        // Targets that cannot become integers give back the uncalibrated copy, and the pipeline's
        // temperature keeps its former value. Other errors pass through.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        print_line("[!] target_preds could not be coerced to int array: type=" +
                   pystr(py::type::handle_of(target_preds_in)) + " error=" + pystr(e.value()));
        return calibrated;
    }
    const bool vector = calibrated.ndim() == 1;
    if (vector) calibrated = py::reinterpret_borrow<f64>(calibrated.attr("reshape")(1, -1));
    const py::ssize_t rows = calibrated.shape(0), n_classes = calibrated.shape(1);
    // The loop runs over targets, not rows. A target beyond the last row still adds its
    // temperature to the mean, and rows beyond the last target stay unchanged, not even
    // renormalised.
    const py::ssize_t batch_size = py::len(targets);
    py::object attn = py::reinterpret_borrow<py::object>(attn_in);
    if (!attn.is_none() && py::len(attn) == 0) attn = py::none();  // given but empty: no attention
    const py::ssize_t attn_len = attn.is_none() ? 0 : py::len(attn);
    const double eps = 1e-05;
    std::vector<double> temps;
    for (py::ssize_t i = 0; i < batch_size; ++i) {
        const long target = py::cast<long>(targets[py::int_(i)]);
        const double ct = as_double(me.attr("confidence_threshold"));
        double anisotropy = eps;
        if (!attn.is_none())
            anisotropy = as_double(me.attr("anisotropy_measurement")(attn[py::int_(i < attn_len ? i : 0)]));
        double score, temp;
        if (i < attn_len) {
            f64 a = as_f64(attn[py::int_(i)]);
            // An empty entry falls back to ct, since the deviation of no values would be NaN.
            const double quality = a.size() ? pstdev(a.data(), a.size()) : ct;
            score = ct + quality * anisotropy;
            // With ct = 0.7, quality 0.1 and anisotropy 2, score is 0.9 and temp is 0.1 + 0.2 =
            // 0.3. The quality term cancels here, so temp equals 1 - ct up to rounding.
            temp = (1.0 - score) + quality * anisotropy;
        } else if (attn_len > 0) {
            // i is at least attn_len on this branch, so the min picks the last attention entry.
            f64 a = as_f64(attn[py::int_(std::min(attn_len - 1, i))]);
            double sum_q = 0.0, sum_t = 0.0;
            // The logistic function maps each value into 0 to 1 before averaging. An entry of
            // zeros has mean 0.5, which gives score 0.50001 and temp 0.49999 + 0.5 * anisotropy.
            for (py::ssize_t k = 0; k < a.size(); ++k) sum_q += 1.0 / (1.0 + std::exp(-a.data()[k]));
            const double mean_q = a.size() ? sum_q / double(a.size()) : 0.0;
            score = 1.0 - mean_q + eps;
            for (py::ssize_t k = 0; k < a.size(); ++k)
                sum_t += (1.0 - score) + (1.0 / (1.0 + std::exp(-a.data()[k]))) * anisotropy;
            temp = a.size() ? sum_t / double(a.size()) : 1.0;
        } else {
            // Without attention the threshold alone decides: ct = 0.7 gives score 0.30001 and temp
            // about 0.7, and the factor below is then about 1.05.
            score = 1.0 - ct + eps;
            temp = (1.0 - score) + ct * anisotropy;
        }
        // The temperature divides later logits: kept positive and bounded.
        temps.push_back(std::isfinite(temp) ? std::min(5.0, std::max(1e-05, temp)) : 1.0);
        if (i < rows) {
            // The target is raised only for scores under one third: 0.2 gives 1.2, while 0.5 gives
            // 0.75 and is lifted to 1. A NaN score also ends at 1, because max keeps its first
            // argument.
            const double factor = std::max(1.0, 1.5 * (1.0 - score));  // calibration never lowers the target
            // The kernel skips the scaling for -1 but still renormalises the row, so a bad target
            // never indexes outside it.
            const long cls = (target >= 0 && target < n_classes) ? target : -1;
            calibrate_row(calibrated.mutable_data() + i * n_classes, n_classes, cls, factor, eps);
        }
    }
    double mean = 1.0;
    if (!temps.empty()) {
        double s = 0.0;
        for (double t : temps) s += t;
        mean = std::min(5.0, std::max(1e-05, s / double(temps.size())));
    }
    // With no targets this resets the temperature to 1.0.
    me.attr("temperature") = py::float_(mean);
    if (vector) return calibrated.attr("reshape")(-1);
    return calibrated;
}

py::object softmax(py::handle self, py::handle x) {
    // Uses whatever temperature the pipeline holds at this moment; calibrate_probs leaves it
    // between 1e-05 and 5.
    const double t = as_double(self.attr("temperature"));
    f64 a = as_f64(x);
    f64 out(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    if (a.ndim() > 2) {
        // Along axis 1 of a higher-rank array, as for rows.
        py::module_ np = numpy();
        py::object z = a / py::float_(t);
        py::object e = np.attr("exp")(z - np.attr("max")(z, py::arg("axis") = 1, py::arg("keepdims") = true));
        return e / np.attr("sum")(e, py::arg("axis") = 1, py::arg("keepdims") = true);
    }
    if (a.ndim() == 2) {
        softmax_rows(a.data(), out.mutable_data(), a.shape(0), a.shape(1), t);
    } else {
        // A vector, or a single number, is treated as one row, and out keeps the input's shape. A
        // single finite number therefore gives 1.
        softmax_rows(a.data(), out.mutable_data(), 1, a.size(), t);
    }
    return out;
}

py::object coerce_batch_size(py::handle, py::handle batch_size, py::object dflt) {
    try {
        py::object a = numpy().attr("asarray")(batch_size);
        if (py::cast<int>(a.attr("ndim")) == 0) return py::int_(a.attr("item")());
        if (py::cast<py::ssize_t>(a.attr("size")) > 0) return py::int_(a.attr("flat")[py::int_(0)]);
        return dflt;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return dflt;
        throw;
    }
}

// Free memory as psutil reports it, read at most once a second: a reading costs milliseconds
// under load, and a batch size taken from a reading a second old is the same batch size.
double available_memory() {
    static std::atomic<double> value{0.0};
    static std::atomic<std::int64_t> taken_ns{0};
    // The steady clock never runs backwards, so a change of the system time cannot stretch or cut
    // the one-second window.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const double kept = value.load();
    // A kept value of 0 means that nothing has been read yet, which forces the first reading.
    if (kept > 0.0 && now - taken_ns.load() < 1'000'000'000) return kept;
    const double read = py::cast<double>(py::module_::import("psutil").attr("virtual_memory")().attr("available"));
    value.store(read);
    taken_ns.store(now);
    return read;
}

py::object calculate_optimal_batch_size(py::handle, py::handle batch_input_ids, py::handle batch_X) {
    try {
        // This figure stands when batch_X has no length, as with its default None; otherwise the
        // size is the bytes of the first ids row plus the first X row.
        double sample = 1024.0;
        if (py::hasattr(batch_X, "__len__"))
            sample = py::cast<double>(batch_input_ids[py::int_(0)].attr("nbytes")) +
                     py::cast<double>(batch_X[py::int_(0)].attr("nbytes"));
        const double budget = available_memory() * 0.1;
        // Rows of zero bytes would make the division infinite, and converting that to an integer
        // is undefined.
        if (sample == 0.0) return py::int_(32);
        const long long max_samples = static_cast<long long>(budget / sample);
        // The budget is a tenth of free memory. With 1,000,000,000 bytes free it is 100,000,000:
        // samples of 4,000,000 bytes give 25, of 1,000,000 give 100 cut to 64, and of 50,000,000
        // give 2 raised to 8.
        return py::int_(std::min<long long>(64, std::max<long long>(8, max_samples)));
    } catch (py::error_already_set &) {
        // Any Python error ends here, for instance psutil failing to import or an empty batch
        // having no row 0, so sizing does not stop a prediction for such a reason.
        return py::int_(32);
    }
}

// Installs the functions as methods of the pipeline class. The prediction roads call
// _batch_predict_proba and _calibrate_probs by attribute name, so a Python override takes effect,
// and a name changed here must change in those calls too.
void bind_probabilities(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    def_method(cls, "predict_proba", &predict_proba, py::arg("input_ids"), py::arg("X"), py::arg("type") = "Hybrid",
               py::arg("embedded") = false, cim::doc("predict_proba(self, input_ids, X, type='Hybrid', embedded=False)"));
    def_method(cls, "_batch_predict_proba", &batch_predict_proba, py::arg("batch_input_ids"), py::arg("batch_X"),
               py::arg("type") = "Hybrid", cim::doc("_batch_predict_proba(self, batch_input_ids, batch_X, type='Hybrid')"));
    def_method(cls, "_calibrate_probs", &calibrate_probs, py::arg("probs"), py::arg("target_preds"),
               py::arg("attn_weights"), py::arg("input_ids"),
               cim::doc("_calibrate_probs(self, probs, target_preds, attn_weights, input_ids)"));
    def_method(cls, "_softmax", &softmax, py::arg("x"), cim::doc("_softmax(self, x)"));
    def_method(cls, "_calculate_optimal_batch_size", &calculate_optimal_batch_size, py::arg("batch_input_ids"),
               py::arg("batch_X") = py::none(),
               cim::doc("_calculate_optimal_batch_size(self, batch_input_ids, batch_X=None)"));
    def_method(cls, "_coerce_batch_size", &coerce_batch_size, py::arg("batch_size"), py::arg("default") = 32,
               cim::doc("_coerce_batch_size(self, batch_size, default=32)"));
}

CIM_REGISTER(2002, bind_probabilities);

}  // namespace
}  // namespace cim::probs
