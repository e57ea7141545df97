// The decision road: each model's class and confidence, the fused decision, the record,
// its explanation, the history entry and the published confidence; with the final-output
// rule and the attention-quality score it uses.
#include <algorithm>
#include <cmath>
#include <string>

#include "prediction/explainer/explainer.hpp"
#include "prediction/explainer/explainer_kernels.hpp"

namespace cim::explain {
namespace {

// Added to the sigmoid denominators and to the consensus of disagreeing models, which therefore
// stays above zero even when one of its factors is 0.
constexpr double kEps = 1e-5;

// An object without ndim answers false instead of raising, so plain Python values may be asked
// too.
bool ndim_is(py::handle v, long n) {
    py::object nd = py::getattr(v, "ndim", py::none());
    return !nd.is_none() && py_eq(nd, py::int_(n));
}

// clip(mean(conf), 0, 1) for an array confidence; anything else passes unchanged.
py::object scalar_conf(py::object conf) {
    // A NumPy scalar is not an ndarray, so it keeps both its value and its type here, unclipped.
    if (!is_ndarray(conf)) return conf;
    py::module_ np = numpy();
    return np.attr("clip")(np.attr("mean")(conf), 0, 1);
}


// Explains one decision from row 0 of each model's probabilities; further rows are not read. The
// fusion runs first because the label, the explanation, the history entry and the published score
// are all built on its class and confidence. The steps are called through self, so an override of
// _get_final_output, for example, changes everything after it. Returns the details dict and the
// explanation.
py::tuple prediction_details(py::object self, py::object input_text, py::object mlp_probs, py::object trans_probs,
                             py::object attn_weights, py::object lstm_result, py::object batch_size) {
    py::module_ np = numpy();
    py::object pipeline = pipeline_of(self);
    py::object show = pipeline.attr("show_explainability_details");

    // A flat vector becomes a single row; otherwise taking element 0 would give one probability
    // instead of the whole row.
    if (py_eq(trans_probs.attr("ndim"), py::int_(1))) trans_probs = trans_probs.attr("reshape")(1, -1);
    py::object trans_row = trans_probs[py::int_(0)];
    py::object trans_class = np.attr("argmax")(trans_row);
    py::object trans_conf = trans_row[trans_class];

    py::object mlp_class, mlp_conf;
    // A bare float is read as the class itself, not as a probability: 2.0 means class 2, with a
    // fixed confidence of 0.15. numpy.float64 derives from Python's float and takes this branch as
    // well.
    if (PyFloat_Check(mlp_probs.ptr())) {
        mlp_class = py::int_(mlp_probs);
        mlp_conf = py::float_(0.15);
    } else {
        if (ndim_is(mlp_probs, 1)) mlp_probs = mlp_probs.attr("reshape")(1, -1);
        py::object mlp_row = mlp_probs[py::int_(0)];
        mlp_class = np.attr("argmax")(mlp_row);
        mlp_conf = mlp_row[mlp_class];
    }
    mlp_conf = scalar_conf(mlp_conf);
    trans_conf = scalar_conf(trans_conf);

    py::tuple fused = unpack(self.attr("_get_final_output")(mlp_class, mlp_conf, trans_class, trans_conf, attn_weights), 2);
    py::object final_class = fused[0], final_conf = fused[1];
    py::object focus_words = self.attr("_get_attention_focus")(attn_weights, input_text);
    py::object geometric = self.attr("_get_geometric_features")(input_text);

    py::object final_label = class_name(pipeline, final_class);
    py::dict mlp;
    mlp["label"] = class_name(pipeline, mlp_class);
    mlp["confidence"] = mlp_conf;
    mlp["class"] = mlp_class;
    py::dict transformer;
    transformer["label"] = class_name(pipeline, trans_class);
    transformer["confidence"] = trans_conf;
    transformer["class"] = trans_class;
    transformer["attention_words"] = focus_words;
    transformer["attention_weights"] = attn_weights;
    // Without an LSTM result the record still carries the "lstm" key, holding None, so readers can
    // look it up unconditionally.
    py::object lstm = lstm_result.is_none() ? py::object(py::none()) : self.attr("_get_lstm_explanation")(lstm_result);
    py::bool_ agreement(py_eq(mlp_class, trans_class));
    py::object anisotropy = py::none(), quality = py::none();
    // Missing attention weights leave both scores at None in the record; no neutral number is put
    // in their place.
    if (!attn_weights.is_none()) {
        anisotropy = self.attr("_compute_anisotropy")(attn_weights);
        quality = self.attr("_compute_attention_quality")(attn_weights);
    }
    py::dict details;
    details["input_text"] = input_text;
    details["final_label"] = final_label;
    details["final_confidence"] = final_conf;
    details["final_class"] = final_class;
    details["mlp"] = mlp;
    details["transformer"] = transformer;
    details["lstm"] = lstm;
    details["geometric_features"] = geometric;
    details["agreement"] = agreement;
    details["anisotropy"] = anisotropy;
    details["attention_quality"] = quality;

    // The explanation goes into the history and back to the caller; the confidence text and the
    // comparison are used for the console display alone.
    py::tuple texts = unpack(self.attr("_generate_explanation")(details), 3);
    py::object explanation = texts[0], confidence_text = texts[1], comparison = texts[2];

    // The entry refers to the same details dict that is returned, not to a copy, so a later change
    // to that dict shows in the history as well.
    py::dict entry;
    entry["timestamp"] = now();
    entry["input"] = input_text;
    entry["prediction"] = details["final_label"];
    entry["confidence"] = details["final_confidence"];
    entry["explanation"] = explanation;
    entry["details"] = details;
    py::object history = self.attr("decision_history");
    history.attr("append")(entry);
    // Keep the newest max_history entries, so a long-running host does not grow without end.
    const std::int64_t keep = size_attr(self, "max_history", 0);
    const auto held = static_cast<std::int64_t>(py::len(history));
    // Deletes from the front, where the oldest entries are: with 1003 held and 1000 to keep, slice
    // 0 to 3 goes. Deleting in place keeps the list object, so others holding a reference to it
    // see the same history.
    if (held > keep) history.attr("__delitem__")(py::slice(0, static_cast<py::ssize_t>(held - keep), 1));

    // Runs after the append, so this decision is already in decision_history when the feedback
    // dialogue offers to list it.
    if (truthy(show)) {
        self.attr("_display_explanation")(explanation);
        self.attr("_display_explanation")(confidence_text);
        self.attr("_display_explanation")(comparison);
        self.attr("get_uncertain_predictions")(details);
        // First of two gates: analyze_with_feedback compares the confidence again with the
        // pipeline's threshold. A confidence of 0.12 passes here, but with a threshold of 0.1 no
        // question is asked.
        if (py_lt(details["final_confidence"], 0.15) && !truthy(pipeline.attr("autonomous"))) {
            self.attr("analyze_with_feedback")(details, input_text, mlp_probs, trans_probs, attn_weights, explanation,
                                               py::arg("batch_size") = batch_size);
        }
    }

    // A confidence of exactly zero publishes nothing, and the pipeline keeps its earlier
    // final_conf_score.
    if (truthy(final_conf)) {
        py::object published = final_conf;
        if (py_lt(final_conf, 0.0001)) {
            // A vanishing fused confidence publishes the two models' mean instead, which is a
            // probability like every other published confidence.
            published = mlp_conf / py::float_(2.0) + trans_conf / py::float_(2.0);
            if (py_gt(published, 1.0)) published = py::float_(1.0);
        }
        print_line("[||] Final confidence set to:  " + shown(published));
        // The replacement mean reaches just the pipeline; the details and the history entry keep
        // the fused value.
        pipeline.attr("final_conf_score") = published;
    }
    return py::make_tuple(details, explanation);
}

// Scores attention by the first road that applies: 0.5 for missing or empty weights, then the
// Transformer's own attention_quality_computing if it has one, then the blend computed here. An
// error in the last two is printed and answered with a score from CME_Encoder alone; that call is
// unguarded, so an error in it reaches the caller.
py::object compute_attention_quality(py::object self, py::object attn_weights) {
    if (attn_weights.is_none() || py::len(attn_weights) == 0) return py::float_(0.5);
    py::object result;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object model2 = pipeline_of(self).attr("model2");
            if (py::hasattr(model2, "attention_quality_computing")) {
                result = model2.attr("attention_quality_computing")(attn_weights);
                return;
            }
            // The four axes are read as rows of length k along the last one: shape (1, 8, 10, 10)
            // gives the kernel 80 rows of 10 values.
            py::tuple dims = unpack(attn_weights.attr("shape"), 4);
            darr w = array_arg(attn_weights, "attn_weights");
            const std::ptrdiff_t b = dims[0].cast<std::ptrdiff_t>(), h = dims[1].cast<std::ptrdiff_t>();
            const std::ptrdiff_t s = dims[2].cast<std::ptrdiff_t>(), k = dims[3].cast<std::ptrdiff_t>();
            // A row without values has no maximum, so this stops before the kernel runs. The error
            // is caught by the guard and leads to the fallback score.
            if (k == 0) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
            QualityTerms terms{};
            {
                // The kernel works on the raw buffer and plain numbers only. The braces end this
                // scope before CME_Encoder is called, which is Python again.
                MaybeRelease nogil;
                terms = attention_terms(w.data(), b * h * s, k, s);
            }
            const double cme = as_double(self.attr("CME_Encoder")(attn_weights));
            const double cmr = 1.0 / (1.0 + std::exp(-cme) + kEps);
            // The sigmoid cmr shifts weight from entropy to peak and variance as cme grows. With
            // cme 0 it is about 0.5, so terms of 0.6, 0.4 and 0.1 give 0.3 + 0.2 + 0.05 = 0.55. A
            // NaN result skips the clamp and is returned as NaN.
            double q = terms.norm_entropy * (1.0 - cmr) + terms.avg_max * cmr + terms.norm_var * cmr;
            if (!std::isnan(q)) q = std::clamp(q, 0.0, 1.0);
            result = f64(q);
        },
        err);
    if (ok) return result;
    print_line("[-] Error occurred while computing attention quality: " + shown(err));
    print_line("[-] Attention weights shape: " + shown(attn_weights.attr("shape")));
    const double cme = as_double(self.attr("CME_Encoder")(attn_weights));
    return f64(1.0 / (1.0 + std::exp(-cme) + kEps));
}

// Picks the class and derives a consensus, then averages the consensus with both confidences. The
// class comes from the comparison of the two models alone; attention consistency affects the
// confidence, not the choice.
py::tuple final_output(py::object self, py::object mlp_pred, py::object mlp_conf_in, py::object trans_pred,
                       py::object trans_conf_in, py::object attn_weights) {
    const double mlp_conf = as_double(scalar_conf(mlp_conf_in));
    const double trans_conf = as_double(scalar_conf(trans_conf_in));
    py::object final_pred;
    double consensus = 0.0;
    // Agreeing models take the stronger confidence as consensus: 0.6 and 0.8 give 0.8, and the
    // fused value is (0.6 + 0.8 + 0.8) / 3, about 0.733.
    if (py_eq(mlp_pred, trans_pred)) {
        final_pred = mlp_pred;
        consensus = trans_conf > mlp_conf ? trans_conf : mlp_conf;
    } else {
        // Without attention weights there is no consistency reading: take the neutral 0.5.
        double mean_consistency = 0.5;
        if (!attn_weights.is_none() && py::len(attn_weights) > 0) {
            py::object sliced = attn_weights[py::int_(0)];
            // Dropping the batch axis leaves (heads, rows, columns); index 0 on the second axis
            // and then on the heads leaves one vector, the first row of the first head. Shape (1,
            // 8, 10, 10) ends as 10 values.
            if (is_ndarray(sliced)) {
                py::object all = py::slice(py::none(), py::none(), py::none());
                sliced = sliced[py::make_tuple(all, 0)][py::int_(0)];
            }
            const double aniso = as_double(pipeline_of(self).attr("anisotropy_measurement")(sliced));
            darr w = array_arg(sliced, "attn_weights");
            // Fetched for the printout below; the consensus uses mean_consistency instead. Being a
            // Python call, it has to come before the release scope.
            py::object quality = self.attr("_compute_attention_quality")(attn_weights);
            Consistency c{};
            {
                MaybeRelease nogil;
                c = consistency(w.data(), static_cast<std::ptrdiff_t>(w.size()), aniso);
            }
            mean_consistency = c.mean_consistency;
            const std::string rule(50, '=');
            print_line(rule);
            print_line("===== CORVANTISION LAYER ======");
            print_line(rule);
            print_line("[= CORVANTISION =] Consistency of corvantision transformation: " + pystr(f64(c.std_consistency)));
            print_line("[= CORVANTISION =] Attention Quality: " + shown(quality));
            print_line("[= CORVANTISION =] Sigmoid growth of Attention weight consistency: " +
                       pystr(f64(c.std_sigmoid)));
            print_line("[=] Note: Very little Consistency meaning Transformer attention quality is Healthy and focused");
        }
        // Consistency counts against the MLP and for the Transformer. With MLP 0.7, Transformer
        // 0.4 and consistency 0.2, the consensus is 0.7 * 0.6 * 0.8 = 0.336; with the confidences
        // swapped it is 0.7 * 0.6 * 0.2 = 0.084. Equal confidences go to the Transformer.
        if (mlp_conf > trans_conf) {
            final_pred = mlp_pred;
            consensus = mlp_conf * (1.0 - trans_conf) * (1.0 - mean_consistency) + kEps;
        } else {
            final_pred = trans_pred;
            consensus = trans_conf * (1.0 - mlp_conf) * mean_consistency + kEps;
        }
    }
    double final_conf = consensus;
    if (!std::isnan(final_conf)) final_conf = std::clamp(final_conf, 0.0, 1.0);
    const double fused = (mlp_conf + trans_conf + final_conf) / 3.0;
    // The chosen class stands even when no finite confidence can be formed; the pipeline's
    // threshold is then returned as its confidence.
    if (std::isnan(fused) || std::isinf(fused)) return py::make_tuple(final_pred, threshold_of(self));
    return py::make_tuple(final_pred, f64(fused));
}

}  // namespace

void def_decision(ExplainerClass &cls) {
    cls.def("_get_prediction_details", &prediction_details, py::arg("input_text"), py::arg("mlp_probs"),
            py::arg("trans_probs"), py::arg("attn_weights"), py::arg("lstm_result") = py::none(),
            py::arg("batch_size") = 2,
            cim::doc("_get_prediction_details(self, input_text, mlp_probs, trans_probs, attn_weights, "
                     "lstm_result=None, batch_size=2)"), py::call_guard<cim::NativeRoad>());
    cls.def("_get_final_output", &final_output, py::arg("mlp_pred"), py::arg("mlp_conf"), py::arg("trans_pred"),
            py::arg("trans_conf"), py::arg("attn_weights"),
            cim::doc("_get_final_output(self, mlp_pred, mlp_conf, trans_pred, trans_conf, attn_weights)"),
            py::call_guard<cim::NativeRoad>());
}

// Has its own binder, so this method can be placed in the class namespace apart from the decision
// methods above.
void def_attention_quality(ExplainerClass &cls) {
    cls.def("_compute_attention_quality", &compute_attention_quality, py::arg("attn_weights"),
            cim::doc("_compute_attention_quality(self, attn_weights)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::explain
