// The advanced road's decision ladder: agreement, disagreement (peers, re-evaluation, the
// ensemble, the target vote), uncertainty (robust or regular) and the regular decision,
// then the calibration and the announced label.
#include "prediction/advanced/advanced_run.hpp"

#include <cmath>
#include <vector>

namespace cim::advanced {

using roads::label_of;

// Turns the fused rows into one answer: each step stores its rows in final_probs or target_probs,
// and vote_step() reduces such rows to final_idx, voted_confidence and voted_chosen_label.
// ladder() reads the vote already held in those members, so they must be set before it runs, and
// takes the first rung whose condition holds. It returns true when out holds the finished answer.
// It returns false after continuation() has adjusted the voted members in place, leaving the
// answer there and out untouched.
void AdvancedRun::vote_step(py::handle probs, bool with_label) {
    py::tuple voted = unpack(self.attr("_get_voted_results")(probs, reverse_map, py::len(X)), 2);
    py::object idx = voted[0];
    const auto n = static_cast<std::int64_t>(py::len(reverse_map));
    if (gt(idx, py::int_(n))) {
        // The replacement position is worked out from probs and n, not from the index that was out
        // of range.
        py::object clamped = clamp_position(probs, n);
        print_line("[⚠️] Clamping " + pystr(idx) + " → " + pystr(clamped));
        idx = clamped;
    }
    final_idx = py::int_(idx);
    voted_confidence = voted[1];
    if (with_label) voted_chosen_label = label_of(reverse_map, final_idx);
}

bool AdvancedRun::ladder(py::tuple &out) {
    auto threshold = [&] { return attr_of(pipeline, "confidence_threshold"); };
    auto pipeline_agrees = [&] { return truthy(attr_of(pipeline, "agreement")); };
    // Tells a member that was not set (null) from one holding Python None: null goes to
    // raise_unset, None is handed back. fuse_sample() returns early for a no-word title or an
    // out-of-range MLP class, before it sets agreement or final_probs, so either can still be null
    // here.
    auto need_agreement = [&]() -> py::object {
        if (!agreement) raise_unset("agreement");
        return agreement;
    };
    auto need_final_probs = [&]() -> py::object {
        if (!final_probs) raise_unset("final_probs");
        return final_probs;
    };

    // Rung 1: both models agree, confidently, on a known label.
    if (models_agreement && gt(voted_confidence, threshold()) &&
        !truthy(voted_chosen_label.attr("startswith")("Unknown"))) {
        print_line("[>] Agreement count: " + std::to_string(agreement_counts) +
                   ", Both models agree frequently on predicted label: " + pystr(voted_chosen_label));
        print_line("\n[🎯] Proper Confidence of Final chosen label for input: " + pystr(voted_chosen_label) +
                   " || Confidence: " + pct(voted_confidence));
        // This answer leaves as it was voted: continuation() is not run, so performance_score does
        // not change the confidence.
        out = py::make_tuple(results, voted_chosen_label, voted_confidence);
        return true;
    }

    // Rung 2: the models disagree.
    if ((py::len(results) > 0 && !models_agreement) || (!pipeline_agrees() && uses_transformer())) {
        // Shared by both peer branches below. A peer_assistance_threshold of exactly 0.3 does not
        // qualify, since the comparison is strict.
        const bool need_peer = !models_agreement && gt(attr_of(pipeline, "peer_assistance_threshold"), py::float_(0.3)) &&
                               uses_transformer();
        print_line("\n[⚠️] Disagreement detected between MLP and Transformer predictions. Using calibrated probabilities "
                   "for final decision.");
        // The order of these branches matters. A low vote that may use a peer stops here, so the
        // autonomous branch is left with votes that are not below the threshold.
        if (lt(voted_confidence, threshold()) && need_peer) {
            print_line("|| Uncertain advanced prediction, requesting peer assistance if allowed...");
            // Both values are fetched before the peer call, so an unset one raises before any
            // request goes out.
            py::object agreed = need_agreement();
            py::object probs = need_final_probs();
            final_probs = pipeline.attr("_handle_distributed_connections")(probs, attention(), ids(), agreed);
            vote_step(final_probs, true);
        } else if (truthy(attr_of(pipeline, "autonomous")) && need_peer && has_attention) {
            // None becomes false, so the peer request carries a definite agreement value; the
            // member itself is changed too.
            if (need_agreement().is_none()) agreement = py::bool_(false);
            print_line("[||] Iniating local peer output search in database for best output...");
            py::object peer = attr_of(pipeline, "distribution");
            py::object probs = need_final_probs();
            final_probs = peer.attr("_handle_peer_agent_request")(probs, attention(), ids(),
                                                                  "type"_a = "DevicePeer", "agreement"_a = agreement);
            vote_step(final_probs, true);
        } else if (!models_agreement && gt(voted_confidence, threshold())) {
            // Only the message depends on this test; the re-evaluation below runs either way.
            if (!final_confidence.is_none() && lt(confidence, threshold()))
                print_line("\n[⚠️] Low confidence detected, but both models don't agree. Using calibrated probabilities "
                           "for final decision to ensure robustness.");
            else
                print_line("[🎯] Stable confidence established, But both Models doesnt Agree, Re-evaluating...");
            final_probs = pipeline.attr("hybrid_prediction")(rules, ids(), dataset, "X"_a = X, "y"_a = y,
                                                             "use_embedded"_a = use_embedded);
            // The label comes from the same vote as its confidence.
            vote_step(final_probs, true);
        } else if (uses_transformer() && need_ensemble_method) {
            print_line("\n[⚠️] Uncertain confidence and disagreement detected. Using ensemble method for final decision.");
            // When a sequence stands for the input, input_ids may be None (shortcut_stage() clears
            // it), so the ensemble is given the sequence itself.
            py::object input_forward = sequence_ids.is_none() && !sequence_runs ? input_ids : sequence();
            py::tuple got = unpack(attr_of(pipeline, "ensemble")
                                       .attr("predict_ensemble")(input_forward, X, y, "method"_a = "dynamic",
                                                                 "embedded"_a = use_embedded),
                                   2);
            final_probs = got[0];
            vote_step(final_probs, true);
        } else {
            // The most frequent target class, the first seen among equals.
            py::list seen;
            // Runs parallel to seen: counts[j] belongs to seen[j]. Targets 2, 0, 2, 0, 1 give seen
            // 2, 0, 1 and counts 2, 2, 1; the strict comparison below keeps best at 0, so class 2
            // wins the tie.
            std::vector<std::int64_t> counts;
            for (py::handle v : target_pred_indices) {
                bool found = false;
                for (std::size_t j = 0; j < counts.size() && !found; ++j)
                    if (py::object(seen[j]).equal(v)) {
                        ++counts[j];
                        found = true;
                    }
                if (!found) {
                    seen.append(v);
                    counts.push_back(1);
                }
            }
            std::size_t best = 0;
            for (std::size_t j = 1; j < counts.size(); ++j)
                if (counts[j] > counts[best]) best = j;
            final_probs = self.attr("calibration_penalized_check")(target_probs, seen[best]);
            vote_step(target_probs, true);
        }
        continuation();
        return false;
    }

    // Rung 3: low confidence and no agreement anywhere.
    if (lt(voted_confidence, threshold()) && !pipeline_agrees() &&
        !truthy(results[py::int_(0)].attr("get")("models_agree", true))) {
        // Rung 2 has already taken calls where the pipeline disagrees while a Transformer is in
        // use. In the record test above, a missing models_agree counts as agreement, while the
        // None of a no-word title counts as none.
        py::object normalized_entropy, attn_quality;
        if (!trans_probs.is_none()) {
            py::object entropy = self.attr("calculate_entropy")(need_final_probs());
            py::tuple shape = np().attr("shape")(entropy);
            if (shape.size() == 0) throw py::index_error("tuple index out of range");
            const auto L = shape[shape.size() - 1].cast<std::int64_t>();
            // L is the size of the entropy's own last axis; with L = 4 the divisor is ln 4, about
            // 1.386. L = 1 would divide by ln 1 = 0, so the value is set to 0, which falls under
            // the 0.5 entropy limit below and selects the robust method.
            normalized_entropy = L > 1 ? entropy / py::float_(std::log(static_cast<double>(L))) : py::int_(0);
            py::object m = py::float_(0.5);
            if (has_attention) {
                // The mean over every weight, whatever the per-sample shapes.
                py::object weights = attention();
                // Flattening each sample first lets a 2x2 and a 3x3 array join into 13 values. A
                // larger sample therefore weighs more in the mean.
                py::list flat;
                if (PyList_Check(weights.ptr()) || PyTuple_Check(weights.ptr()))
                    for (py::handle a : weights) flat.append(np().attr("ravel")(a));
                else
                    flat.append(np().attr("ravel")(weights));
                m = np().attr("mean")(np().attr("concatenate")(flat));
                // A logistic curve over the mean weight: a mean of 0 gives about 0.5, and only a
                // mean below about -0.405 brings the quality under the 0.4 limit.
                attn_quality = py::float_(1.0 / (1.0 + std::exp(-as_double(m)) + 0.00001));
            } else {
                attn_quality = py::float_(0.5);
            }
            anisotropy = pipeline.attr("anisotropy_measurement")(m);
        } else {
            normalized_entropy = self.attr("calculate_entropy")(ids());
            // Without Transformer rows the confidence threshold stands in, so the 0.4 quality test
            // below becomes a test of that setting.
            attn_quality = threshold();
            anisotropy = py::hasattr(pipeline, "anisotropy_measurement")
                             ? py::object(pipeline.attr("anisotropy_measurement")(ids()))
                             : py::object(py::float_(0.5));
        }
        py::object mean_entropy = np().attr("mean")(normalized_entropy);
        // One signal is enough. With both models agreeing, anisotropy 0.35, entropy 0.7, quality
        // 0.5 and confidence 0.45 none fires; confidence 0.39 alone would.
        const bool use_simple_prediction = lt(anisotropy, py::float_(0.3)) || lt(mean_entropy, py::float_(0.5)) ||
                                           lt(voted_confidence, py::float_(0.4)) || !models_agreement ||
                                           lt(attn_quality, py::float_(0.4));
        if (use_simple_prediction) {
            print_line("\n[⚡] Condition is poorly unviable to handle agreement. Using robust prediction method for "
                       "better reliability.");
            py::tuple got = unpack(self.attr("simple_pass_prediction")(pipeline, "titles"_a = titles,
                                                                       "label_map"_a = label_map, "X_raw"_a = X,
                                                                       "y"_a = y, "show_proba"_a = show_proba,
                                                                       "top_k"_a = top_k),
                                   2);
            py::object predicted_label = got[0];
            confidence = got[1];
            // With no label the earlier vote stands and goes on to continuation(), though
            // confidence has already been overwritten.
            if (!predicted_label.is_none()) {
                print_line("\n[🎯] Robust prediction result: " + pystr(predicted_label) + " with confidence " +
                           pct(confidence));
                // The call's own records travel with the robust answer.
                out = py::make_tuple(results, predicted_label, confidence);
                return true;
            }
        } else {
            vote_step(need_final_probs(), true);
        }
        continuation();
        return false;
    }

    // Rung 4: the regular decision.
    print_line("\n[🎯] Using initial Regular final prediction as final decision.");
    // Voting again ties the label, index and confidence to the current final_probs.
    vote_step(need_final_probs(), true);
    continuation();
    return false;
}

void AdvancedRun::continuation() {
    if (gt(voted_confidence, py::float_(0.8)) && !performance_score.is_none()) {
        // Averaging comes before the threshold test, so it can turn a certain answer uncertain:
        // 0.9 with a score of 0.6 becomes 0.75, which fails a threshold of 0.8.
        voted_confidence = (voted_confidence + performance_score) / py::int_(2);
        print_line("[⚡] Confidence calibrated to be around: " + pystr(voted_confidence));
    }
    const bool unknown = starts_with(voted_chosen_label, "unknown");
    // A confidence equal to the threshold still counts as certain.
    const bool uncertain =
        unknown || as_double(py::float_(voted_confidence)) < as_double(attr_of(pipeline, "confidence_threshold"));
    if (uncertain) {
        if (unknown) {
            voted_chosen_label = py::str("Unknown");
            // For an unknown label the confidence is inverted: 0.3 is announced as 0.7. A known
            // label that is merely uncertain keeps its own value.
            voted_confidence = py::float_(1.0) - voted_confidence;
        }
        print_line("\n[⚠️] Final prediction is " + pystr(voted_chosen_label) + " with uncertain confidence: " +
                   pct(voted_confidence) + ". Consider more consistent data for the model to learn from.");
    } else {
        print_line("\n[🎯] Final chosen label for input: " + pystr(voted_chosen_label) +
                   " || Confidence: " + pct(voted_confidence));
    }
}

}  // namespace cim::advanced
