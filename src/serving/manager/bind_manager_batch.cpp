// The async manager's labelled evaluation run over a batch: one reference prediction over
// the whole batch, one plain prediction per text, each probability vector adjusted (a boost
// towards the reference class scaled by the spread of the Transformer's last attention, and
// a per-class reputation from error counts that decay from sample to sample), a report block
// per sample and one summary line per reported sample.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/payload.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

constexpr double kBoostCap = 0.95;
// Serves twice: it keeps the error rate's denominator off zero, and it is the sum a vector must
// exceed before it is normalised.
constexpr double kEps = 1e-08;
// One cell stands for 5 percent, cut and not rounded: 0.87 gives 17.4, so 17 cells are drawn.
constexpr int kBarCells = 20;

// Raises IndexError in the wording NumPy uses for an index outside an axis.
[[noreturn]] void raise_out_of_bounds(std::int64_t index, std::size_t size) {
    PyErr_SetString(PyExc_IndexError, ("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                                       std::to_string(size))
                                          .c_str());
    throw py::error_already_set();
}

// Takes a fraction, not a percentage: 0.873 becomes "87.3%".
std::string percent(double v) { return pyformat(py::float_(v * 100.0), ".1f") + "%"; }

// Population standard deviation of the logistic of the first sample's attention weights
// in the Transformer's forward cache; nothing without a Transformer or cached weights.
std::optional<double> attention_spread(py::handle pipeline) {
    py::object model2 = pipeline.attr("model2");
    if (model2.is_none()) return std::nullopt;
    py::object cache = model2.attr("cache");
    if (!cache.contains("attn_weights")) return std::nullopt;
    py::object weights = cache["attn_weights"];
    if (weights.is_none()) return std::nullopt;
    py::object head = weights[py::int_(0)];
    // The first sample's weights are read as one flat run of values, whatever their shape, so all
    // of them share a single mean.
    darr first(head);
    const double *a = first.data();
    const std::size_t n = static_cast<std::size_t>(first.size());
    if (n == 0) return std::nullopt;
    std::vector<double> r(n);
    // The logistic puts finite weights between 0 and 1, so the deviation returned cannot exceed
    // 0.5 and the factor 1 - spread used for the boost stays at 0.5 or more.
    for (std::size_t i = 0; i < n; ++i) r[i] = 1.0 / (1.0 + std::exp(-a[i]));
    const double mean = std::accumulate(r.begin(), r.end(), 0.0) / static_cast<double>(n);
    double ss = 0.0;
    for (double v : r) ss += (v - mean) * (v - mean);
    return std::sqrt(ss / static_cast<double>(n));
}

// A per-text result as a new float64 vector. The pipeline's own single-text prediction
// answers with a record whose "probabilities" hold the row; anything else is the row itself.
std::vector<double> probability_vector(py::handle result) {
    py::object row = py::reinterpret_borrow<py::object>(result);
    if (PyDict_Check(result.ptr()) && row.contains("probabilities")) row = row["probabilities"];
    darr arr(row);
    // Only the element count is used below, so a matrix of several rows would otherwise pass as
    // one long vector with wrong class indices.
    if (arr.ndim() != 1)
        throw py::value_error("a per-text prediction must be a 1-D vector of class probabilities, got " +
                              std::to_string(arr.ndim()) + " dimensions");
    return std::vector<double>(arr.data(), arr.data() + arr.size());
}

// Falls back to a made-up name when the label map has no entry for the index: 7 becomes "class_7".
py::object label_of(const py::dict &reverse, std::int64_t index) {
    py::int_ key(index);
    if (reverse.contains(key)) return reverse[key];
    return py::str("class_" + std::to_string(index));
}

// Index of the largest entry, the lowest on ties.
std::int64_t arg_max(const std::vector<double> &p) {
    // An empty vector also gives 0, and a NaN would upset the comparisons, so the caller has to
    // refuse both before it uses the index.
    std::size_t best = 0;
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] > p[best]) best = i;
    return static_cast<std::int64_t>(best);
}

// The batch evaluation compares every answer with its label, so each sample must be a
// (title, label) pair: a bare title would otherwise be read as the pair of its characters.
void check_labelled_pairs(py::handle samples) {
    if (PyUnicode_Check(samples.ptr()) || PyBytes_Check(samples.ptr()))
        throw py::type_error("Argument 'test_titles' must be a list of (title, label) pairs, got " +
                             std::string(Py_TYPE(samples.ptr())->tp_name) + " (wrap one title as [(title, label)])");
    std::size_t i = 0;
    for (py::handle s : samples) {
        // The tests run from left to right: the type and length are settled before element 0 is
        // fetched. The label may be of any type; only the title must be text.
        const bool pair = (PyTuple_Check(s.ptr()) || PyList_Check(s.ptr())) && py::len(s) == 2 &&
                          PyUnicode_Check(py::object(s[py::int_(0)]).ptr());
        if (!pair)
            throw py::type_error("Argument 'test_titles' must hold (title, label) pairs, got " +
                                 std::string(Py_TYPE(s.ptr())->tp_name) + " " + pyrepr(s) + " at position " +
                                 std::to_string(i));
        ++i;
    }
}

// One plain answer per text through predict_batch, for the address this run's caller gave:
// the stock batch road carries it to the gates; a replaced predict_batch is called through
// the object, as it declares itself.
py::list batch_answers(py::object self, py::list texts, py::object timeout, py::object api_key, py::object client_ip) {
    // Looked up once and kept for the life of the process; the reference is released from its
    // owner so that no destructor touches Python at exit.
    static PyObject *core_cls = nullptr;
    if (!core_cls)
        core_cls = py::object(py::module_::import("CorvantisIntegratedModule._core").attr("_AsyncManagerCore")).release().ptr();
    if (cim::pipeline::is_own_attr(self, "predict_batch", core_cls))
        return gateway::predict_batch_from(self, texts, timeout, api_key, client_ip);
    // client_ip is not passed on here, since a replacement written to the plain signature would
    // reject the unknown keyword.
    return py::list(self.attr("predict_batch")(py::arg("texts") = texts, py::arg("timeout") = timeout,
                                               py::arg("api_key") = api_key));
}

// Runs in three stages: a reference prediction over the whole batch, one plain answer per text,
// then adjustment and report sample by sample. The order of samples matters, because each verdict
// changes the error counts that weigh on the next ones. Malformed pairs raise to the caller before
// anything is predicted; a failure inside the guarded body is printed and answered with an empty
// list.
py::list advanced_batch_prediction(py::object self, py::object test_titles, py::object label_map, py::object rules,
                                   py::object X, py::object y, py::object api_key, py::object client_ip) {
    check_labelled_pairs(test_titles);
    py::list predicted_output;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object pipeline = self.attr("pipeline");
            // Inverts label to index into index to label. When two labels share an index the later
            // one wins: {"a": 0, "b": 0} leaves 0 named "b".
            py::dict reverse;
            for (auto item : label_map.attr("items")()) {
                py::tuple pair = unpack(item, 2);
                reverse[pair[1]] = pair[0];
            }
            const std::size_t n_classes = static_cast<std::size_t>(py::len(label_map));
            // Read before the reference prediction below, so it describes the forward cache as
            // this run found it.
            const std::optional<double> spread = attention_spread(pipeline);

            py::list texts, expected_labels;
            for (auto sample : test_titles) {
                texts.append(sample[py::int_(0)]);
                expected_labels.append(sample[py::int_(1)]);
            }

            py::object result = py::none(), confidence = py::none(), final_idx = py::none();
            // Without intents the reference comes from predict. Confidence and index then stay
            // None, so no sample is boosted and only the reputation adjusts the vectors.
            if (!truthy(pipeline.attr("intents"))) {
                result = self.attr("predict")(prediction_payload(test_titles, label_map, rules, X, y, true), py::arg("timeout") = pipeline.attr("timeout"),
                                              py::arg("retries") = py::none(), py::arg("api_key") = api_key,
                                              py::arg("client_ip") = client_ip);
            } else {
                // The answer must unpack into exactly three parts; the first is the reference
                // result and the third its confidence, while the second is not used.
                py::tuple triple = unpack(self.attr("advanced_prediction_method")(
                                              self.attr("prediction_manager"), test_titles, label_map, rules,
                                              py::arg("X") = X, py::arg("y") = y,
                                              py::arg("method") = "Transformer_included"),
                                          3);
                result = triple[0];
                confidence = triple[2];
                // The reference class is optional: a result without an "index" entry raises a
                // KeyError, which is a LookupError, and merely switches the boost off. Other
                // errors end the run.
                try {
                    if (PyList_Check(result.ptr()) && PyList_GET_SIZE(result.ptr()) > 0)
                        final_idx = py::object(result[py::int_(0)])["index"];
                    else if (PyDict_Check(result.ptr()))
                        final_idx = result["index"];
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_LookupError)) throw;
                    final_idx = py::none();
                }
            }
            const std::string shown =
                PyDict_Check(result.ptr()) ? pystr(result.attr("get")("predicted", "N/A")) : pystr(result);
            print_line("[=+=] Local single advanced prediction: " + shown +
                       " With confidence: " + (confidence.is_none() ? std::string("N/A") : pystr(confidence)));

            print_line("[=] Initiating batch prediction...");
            py::list results(batch_answers(self, texts, pipeline.attr("timeout"), api_key, client_ip));

            // Both counters are kept per class and start at zero for every run, so no reputation
            // carries over from an earlier batch.
            std::vector<double> errors(n_classes, 0.0), predictions(n_classes, 0.0);
            const double decay = as_double(pipeline.attr("error_decay"));
            print_line("========📊 PREDICTION RESULTS============");

            // The shortest list sets the bound, so a replaced predict_batch that returns too few
            // answers cannot cause a read past its end.
            const std::size_t n = std::min({texts.size(), expected_labels.size(), results.size()});
            for (std::size_t s = 0; s < n; ++s) {
                py::object text = texts[s], expected = expected_labels[s], raw = results[s];
                // A failed sample leaves the counters untouched, without even a decay step, and
                // adds no output line, so the returned list can be shorter than the batch.
                if (raw.is_none()) {
                    // predict has already printed why; the other samples still get their report.
                    print_line("[❌] Prediction failed for '" + pystr(text) + "'");
                    continue;
                }
                std::vector<double> p = probability_vector(raw);
                const std::size_t len = p.size();

                // Towards the reference class, only when that class lies inside the vector.
                if (!confidence.is_none() && spread && !final_idx.is_none()) {
                    // A wide spread weakens the boost. With spread 0.2 and confidence 0.5 it is
                    // 0.8 * 0.5 = 0.4, which lifts an entry of 0.3 to 0.7 before normalisation.
                    const double boost = (1.0 - *spread) * as_double(confidence);
                    const std::int64_t k = as_index(final_idx);
                    if (k >= 0 && static_cast<std::size_t>(k) < len)
                        p[static_cast<std::size_t>(k)] = std::min(p[static_cast<std::size_t>(k)] + boost, kBoostCap);
                }
                // Reputation from the verdicts of the samples reported before this one.
                for (std::size_t c = 0; c < n_classes; ++c) {
                    // A class not yet predicted in this run has no reputation and keeps its value.
                    // The skip also lets a vector shorter than the label map pass, as long as the
                    // classes it lacks were never predicted.
                    if (predictions[c] <= 0.0) continue;
                    if (c >= len) raise_out_of_bounds(static_cast<std::int64_t>(c), len);
                    // With 1 error in 2 predictions the rate is 0.5 and the entry is multiplied by
                    // 1 / 1.5, about 0.67. Errors are counted only alongside predictions, so the
                    // rate stays below 1 and a class that is wrong every time loses about half its
                    // value.
                    const double error_rate = errors[c] / (predictions[c] + kEps);
                    p[c] *= 1.0 / (1.0 + error_rate);
                }
                // Boost and reputation have changed the sum, so the entries are scaled back to add
                // up to 1. A sum at or below kEps, such as that of an all-zero vector, leaves them
                // as they are.
                const double total = std::accumulate(p.begin(), p.end(), 0.0);
                if (total > kEps)
                    for (double &v : p) v /= total;
                // Checked after the division, which catches an infinite entry too: infinity over
                // infinity is NaN. This must come before the search for the largest entry and the
                // sort, since NaN breaks the ordering both depend on.
                for (double v : p)
                    if (!std::isfinite(v))
                        throw py::value_error("the prediction for '" + pystr(text) +
                                              "' holds values that are not finite numbers");
                // An empty vector has no largest entry; without this stop the lookup of pred_conf
                // would read outside it.
                if (len == 0) raise_out_of_bounds(0, 0);

                const std::int64_t predicted_index = arg_max(p);
                py::object predicted_label = label_of(reverse, predicted_index);
                const double pred_conf = p[static_cast<std::size_t>(predicted_index)];

                std::vector<std::size_t> order(len);
                std::iota(order.begin(), order.end(), std::size_t{0});
                // The sort is stable, so equal entries keep the lower index first and the top line
                // names the same class as arg_max.
                std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return p[a] > p[b]; });
                order.resize(std::min<std::size_t>(3, len));

                print_line("\n📌 Input: '" + pystr(text) + "'");
                print_line("   [=] Expected: " + pystr(expected));
                print_line("   🎯 Predicted: " + pystr(predicted_label) + " (" + percent(pred_conf) + ")");
                print_line("   🔍 Top possibilities:");
                for (std::size_t i : order) {
                    const double v = p[i];
                    // A full bar at most: only a vector with negative entries normalises above 1.
                    const double cells = std::clamp(std::trunc(v * kBarCells), 0.0, static_cast<double>(kBarCells));
                    std::string bar;
                    for (int b = 0; b < static_cast<int>(cells); ++b) bar += "█";
                    // The label is padded to 25 characters so that the bars line up; a longer one
                    // is printed whole and pushes its bar to the right.
                    print_line("[•]   " + pyformat(py::str(label_of(reverse, static_cast<std::int64_t>(i))), "<25") +
                               " " + bar + " " + percent(v));
                }
                print_line("===== COMPARISON MATCHING =====");

                // Compared by Python equality on the label objects themselves, not on their
                // printed form: the text "1" does not match the number 1.
                const bool is_correct = predicted_label.equal(expected);
                // Fading comes before the new verdict is added, so the newest sample counts in
                // full: with a decay of 0.9 a count of 1 becomes 0.9, then 1.9 if the class is
                // predicted again. Both counters fade alike, so decay alone hardly moves a class's
                // error rate; it gives later verdicts more weight.
                for (double &v : errors) v *= decay;
                for (double &v : predictions) v *= decay;
                // A vector longer than the label map can name a class that has no counter; this
                // stops the run before the counters are written out of range.
                if (static_cast<std::size_t>(predicted_index) >= n_classes)
                    raise_out_of_bounds(predicted_index, n_classes);
                predictions[static_cast<std::size_t>(predicted_index)] += 1.0;
                if (!is_correct) {
                    print_line("[❌] INCORRECT (expected: " + pystr(expected) + ")");
                    // The error is charged to the class that was wrongly chosen, not to the one
                    // expected, because it is the chosen class whose later scores should shrink.
                    errors[static_cast<std::size_t>(predicted_index)] += 1.0;
                } else {
                    print_line("[✅] CORRECT!");
                }
                // The line carries the adjusted confidence, not the raw one, in the form "title ->
                // label With 87.3% Confidence".
                predicted_output.append(py::str(pystr(text) + " -> " + pystr(predicted_label) + " With " +
                                                percent(pred_conf) + " Confidence"));
            }
            print_line("\n[=] Batch complete");
            print_line("[=] Stats: " + pystr(self.attr("get_stats")()));
            print_line("[=] Returning predicted output.");
        },
        err, true);
    if (ok) return predicted_output;
    // The lines gathered before the failure are dropped, so a caller gets either the report of the
    // whole run or an empty list. An empty list can also mean that every sample failed, or that
    // the batch was empty.
    print_line("[=] Error in advanced batch prediction: " + pystr(err));
    print_traceback(err);
    return py::list();
}

void bind_manager_batch(py::module_ &m) {
    // Fetches the manager's shared class and adds to it, so the method sits beside those bound
    // elsewhere and is inherited by Python subclasses.
    auto cls = gateway::manager_class(m);
    cls.def("advanced_batch_prediction", &advanced_batch_prediction, py::arg("test_titles"), py::arg("label_map"),
            py::arg("rules"), py::arg("X") = py::none(), py::arg("y") = py::none(), py::arg("api_key") = py::none(),
            py::arg("client_ip") = py::none(),
            cim::doc("advanced_batch_prediction(self, test_titles, label_map, rules, X=None, y=None, api_key=None, "
                     "client_ip=None)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2804, bind_manager_batch);

}  // namespace
}  // namespace cim::serving
