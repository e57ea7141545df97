// Regular road, second phase: the Transformer's and the MLP's probabilities, the class-index
// repair, and the per-title decision (MLP class, confidence calibrated on the Transformer row).
#include <algorithm>
#include <cmath>

#include "core/lessons.hpp"

#include "prediction/roads/regular_road.hpp"
#include "prediction/roads/best_rows.hpp"
#include "prediction/roads/roads_kernels.hpp"
#include "pipeline/features/features.hpp"

namespace cim::roads {
namespace {

py::object row_or_last(py::handle rows, std::size_t i) {
    const std::size_t n = py::len(rows);
    return py::reinterpret_borrow<py::object>(rows)[py::int_(i < n ? i : n - 1)];
}

// An inference pass: dropout stays off, so the same titles get the same answer every call.
py::object infer(py::handle model2, py::handle ids, py::handle CME, bool embedded) {
    return model2.attr("forward")(ids, "CME"_a = CME, "embedded"_a = embedded, "training"_a = false);
}

}  // namespace

void RegularRoad::transformer_run(py::handle model2, py::handle ids, py::handle CME, bool embedded) {
    py::tuple out;
    try {
        out = unpack(infer(model2, ids, CME, embedded), 2);
    } catch (py::error_already_set &first) {
        if (!first.matches(PyExc_Exception)) throw;
        // The retry reads the rows as token ids; when it fails too, the first pass's error is
        // the one that says what went wrong (an instruction-set cap refused, say).
        py::object again;
        if (!guarded([&] { out = unpack(infer(model2, ids, CME, false), 2); }, again)) throw;
    }
    trans_probs = out[0];
    attn_weights = out[1];
    trans_view = as_matrix(trans_probs, "Transformer probabilities");
}

void RegularRoad::probabilities() {
    py::object np = numpy();
    const bool with_titles = has_items(titles);
    if (no_words) {
        results = py::list();
        for (std::size_t i = 0; i < py::len(titles); ++i) no_word_result(i, false);
        return;
    }
    if (streamed) return streamed_probabilities();
    bool trans_ran = false, embedded = false;
    py::object model2 = py::none(), CME = py::none();
    if (truthy(attr_of(pipeline, "use_transformer"))) {
        model2 = attr_of(pipeline, "model2");
        if (!model2.is_none()) {
            trans_ran = true;
            print_line("[🔄] Using Transformer for probability calibration");
            if (with_titles) {
                if (reads_features(model2)) {
                    input_ids = pipeline.attr("_features_to_sequence")(X, "d_model"_a = model2.attr("d_model"));
                    embedded = true;
                } else if (!ids_from_titles) {
                    input_ids = title_ids(pipeline, titles);
                }
                // The score of the whole call's input steers every run's pass alike, so where
                // the runs are cut changes no answer.
                CME = model2.attr("CME_Encoder")(input_ids);
            } else {
                CME = model2.attr("CME_Encoder")(input_ids);
                py::tuple out = unpack(infer(model2, input_ids, CME, use_embedded), 2);
                trans_probs = out[0];
                attn_weights = out[1];
            }
        }
    }
    if (!trans_ran) {
        print_line("[⚡] Using MLP only for predictions");
        trans_probs = py::none();
        attn_weights = py::none();
    }

    mlp_probs = attr_of(pipeline, "model3").attr("forward")(X, "y"_a = y);
    mlp_view = as_matrix(mlp_probs, "MLP probabilities");
    py::array_t<std::int64_t> idx = argmax_rows(mlp_view);
    if (as_index(num_classes) <= 0) num_classes = pipeline.attr("_get_num_classes")("mlp_probs"_a = mlp_probs);
    repair_indices(mlp_view.data(), static_cast<std::size_t>(mlp_view.shape(0)),
                   static_cast<std::size_t>(mlp_view.shape(1)), as_index(num_classes), idx.mutable_data());
    mlp_pred_indices = idx;
    mlp_idx.assign(idx.data(), idx.data() + idx.size());

    results = py::list();
    if (!with_titles) return;
    taught = answers::taught_indices(pipeline, X, label_map, as_index(num_classes));
    const std::size_t n = py::len(titles);
    // A Transformer the ensemble measured as worth nothing gives a near-uniform row: lifting it
    // at the MLP's class says nothing about the title. The pipeline's own best rows, those
    // prediction_batch answers with, give the probabilities and the confidence instead.
    if (trans_ran && truthy(use_transformer) && !X.is_none() && transformer_weighed_out(pipeline)) {
        py::object rows_in = py::hasattr(X, "toarray") ? py::object(X.attr("toarray")()) : X;
        darr features = as_matrix(rows_in, "feature rows");
        if (static_cast<std::size_t>(features.shape(0)) == n) {
            darr best = as_matrix(best_rows(pipeline, titles, features), "best probabilities");
            if (static_cast<std::size_t>(best.shape(0)) == n && best.shape(1) > 0) {
                best_view = best;
                use_best = true;
            }
        }
    }
    // Run by run: one run's pass and records at a time. A title beyond the input's rows reads
    // the last run that had rows, its last row, as it would read the whole call's last row.
    const std::size_t step = chunk_length(self);
    const std::size_t id_rows = trans_ran ? py::len(input_ids) : 0;
    if (trans_ran && id_rows == 0) transformer_run(model2, input_ids, CME, embedded);  // raises as the pass does
    for (std::size_t start = 0; start < n; start += step) {
        const std::size_t end = std::min(n, start + step);
        if (trans_ran && start < id_rows) {
            py::object cut = py::slice(py::int_(start), py::int_(std::min(end, id_rows)), py::none());
            transformer_run(model2, input_ids[cut], CME, embedded);
            trans_start = start;
            fallback_calibrated = py::none();
        }
        for (std::size_t i = start; i < end; ++i) title_result(i, trans_ran);
    }
}

void RegularRoad::no_word_result(std::size_t i, bool have_trans) {
    py::object title = py::reinterpret_borrow<py::object>(titles)[py::int_(i)];
    py::object display_title = title, expected = py::none();
    if (PyTuple_Check(title.ptr())) {
        display_title = title[py::int_(0)];
        if (py::len(title) >= 2) expected = title[py::int_(1)];
    }
    py::object row = features::no_word_rows(1, as_index(num_classes))[py::int_(0)];
    py::object confidence = py::float_(as_double(row[py::int_(0)]));
    py::object label = label_of(reverse_map, py::int_(0));
    final_class_idx = py::int_(0);
    py::dict result;
    result["title"] = display_title;
    result["expected"] = expected;
    result["predicted"] = label;
    result["confidence"] = confidence;
    result["index"] = py::int_(0);
    result["mlp_prediction"] = label;
    result["mlp_confidence"] = confidence;
    if (have_trans) {
        result["transformer_prediction"] = label;
        result["transformer_confidence"] = confidence;
    }
    if (truthy(show_proba)) {
        const std::int64_t k = as_index(top_k);
        result["top_predictions"] = top_list(row, reverse_map, k, true);
        result["mlp_top_predictions"] = top_list(row, reverse_map, k, false);
        if (have_trans) result["transformer_top_predictions"] = top_list(row, reverse_map, k, false);
    }
    results.append(result);
}

void RegularRoad::title_result(std::size_t i, bool have_trans) {
    if (no_word(py::reinterpret_borrow<py::object>(titles)[py::int_(i)])) return no_word_result(i, have_trans);
    py::object title = py::reinterpret_borrow<py::object>(titles)[py::int_(i)];
    py::object display_title = title, expected = py::none();
    if (PyTuple_Check(title.ptr())) {
        display_title = title[py::int_(0)];
        if (py::len(title) >= 2) expected = title[py::int_(1)];
    }
    const std::size_t n_idx = mlp_idx.size();
    if (n_idx == 0) throw py::index_error("index -1 is out of bounds for axis 0 with size 0");
    std::int64_t cls = mlp_idx[i < n_idx ? i : n_idx - 1];
    const std::int64_t nc = as_index(num_classes);
    if (cls > nc - 1) cls = nc - 1;
    py::int_ mlp_class(cls);
    const auto mlp_rows = static_cast<std::size_t>(mlp_view.shape(0)), mlp_cols = static_cast<std::size_t>(mlp_view.shape(1));
    const std::size_t mlp_r = i < mlp_rows ? i : mlp_rows - 1;
    py::object mlp_confidence;
    if (cls >= 0 && static_cast<std::size_t>(cls) < mlp_cols)
        mlp_confidence = py::float_(mlp_view.data()[mlp_r * mlp_cols + static_cast<std::size_t>(cls)]);
    else
        mlp_confidence = row_or_last(mlp_probs, i)[mlp_class];  // the interpreter's own indexing and errors
    py::object mlp_label = label_of(reverse_map, mlp_class);

    if (!anisotropy_done) {  // the same input for every title of the call
        py::object a = pipeline.attr("anisotropy_measurement")(input_ids);
        anisotropic_rate = a.is_none() ? 1.0 : 1.0 / (1.0 + std::exp(-as_double(a)));
        anisotropy_done = true;
    }

    py::object final_probs = py::none(), final_confidence, trans_label = py::none(), trans_confidence = py::none();
    py::object final_idx = mlp_class;
    auto mlp_row_i = [&]() -> py::object {
        if (i >= mlp_rows) return py::reinterpret_borrow<py::object>(mlp_probs)[py::int_(i)];  // raises as indexing does
        return py::reinterpret_borrow<py::object>(mlp_view)[py::int_(i)];
    };
    if (have_trans) {
        const auto t_rows = static_cast<std::size_t>(trans_view.shape(0)), t_cols = static_cast<std::size_t>(trans_view.shape(1));
        if (t_rows == 0 || t_cols == 0) throw py::value_error("empty Transformer probabilities");
        const std::size_t t_local = i - trans_start;  // the title's row in its run's answer
        const double *trow = trans_view.data() + (t_local < t_rows ? t_local : t_rows - 1) * t_cols;
        const std::int64_t tcls = argmax(trow, t_cols);
        trans_confidence = py::float_(trow[tcls]);
        trans_label = label_of(reverse_map, py::int_(tcls));
        if (truthy(use_transformer) && use_best) {
            // The label and its confidence both come from the one row answered.
            const auto b_cols = static_cast<std::size_t>(best_view.shape(1));
            const double *brow = best_view.data() + i * b_cols;
            const std::int64_t best = argmax(brow, b_cols);
            final_probs = py::reinterpret_borrow<py::object>(best_view)[py::int_(i)];
            final_idx = py::int_(best);
            final_confidence = py::float_(brow[best]);
        } else if (truthy(use_transformer)) {
            darr calibrated(static_cast<py::ssize_t>(t_cols));
            std::copy(trow, trow + t_cols, calibrated.mutable_data());
            if (lift_and_normalise(calibrated.mutable_data(), t_cols, cls, anisotropic_rate)) {
                final_probs = calibrated;
                final_confidence = py::float_(calibrated.data()[cls]);
            } else {
                // Calibrated on the run's rows: each row is calibrated by its own attention.
                const std::size_t run_end = trans_start + t_rows;
                if (fallback_calibrated.is_none()) {
                    py::object cut = py::slice(py::int_(trans_start), py::int_(run_end), py::none());
                    py::object cut_in = py::slice(py::int_(std::min(trans_start, mlp_rows - 1)),
                                                  py::int_(std::min(run_end, mlp_rows)), py::none());
                    py::object run_in = streamed ? run_input
                                        : py::len(input_ids) > trans_start ? py::object(input_ids[cut]) : input_ids;
                    fallback_calibrated = pipeline.attr("_calibrate_probs")(
                        py::reinterpret_borrow<py::object>(mlp_probs)[cut_in], mlp_pred_indices[cut_in], attn_weights,
                        run_in);
                }
                final_probs = row_or_last(fallback_calibrated, std::min(i, mlp_rows - 1) - std::min(trans_start, mlp_rows - 1));
                try {
                    final_confidence = final_probs[mlp_class];
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_IndexError)) throw;
                    final_confidence = py::isinstance(final_probs, numpy().attr("ndarray"))
                                           ? py::object(final_probs.attr("max")())
                                           : final_probs;
                }
                if (py::isinstance(final_confidence, numpy().attr("ndarray")))
                    final_confidence = final_confidence.attr("max")();
            }
        } else {
            final_probs = mlp_row_i();
            final_confidence = mlp_confidence;
        }
    } else {
        final_probs = mlp_row_i();
        final_confidence = mlp_confidence;
        trans_label = mlp_label;
        trans_confidence = mlp_confidence;
    }
    // A title the person taught answers its label, with that label's own row.
    if (i < taught.size() && taught[i] >= 0) {
        final_idx = py::int_(taught[i]);
        final_probs = answers::one_hot(taught[i], std::max<std::int64_t>(nc, taught[i] + 1));
        final_confidence = py::float_(1.0);
    }
    final_class_idx = final_idx;
    py::object final_label = label_of(reverse_map, final_idx);

    py::dict result;
    result["title"] = display_title;
    result["expected"] = expected;
    result["predicted"] = final_label;
    result["confidence"] = final_confidence;
    result["index"] = final_idx;
    result["mlp_prediction"] = mlp_label;
    result["mlp_confidence"] = mlp_confidence;
    if (!trans_label.is_none()) {
        result["transformer_prediction"] = trans_label;
        result["transformer_confidence"] = trans_confidence;
    }
    if (truthy(show_proba)) {
        const std::int64_t k = as_index(top_k);
        result["top_predictions"] = top_list(final_probs, reverse_map, k, true);
        // The rows the title was read from (the last one serves titles beyond the rows).
        result["mlp_top_predictions"] = top_list(row_or_last(mlp_view, i), reverse_map, k, false);
        if (!trans_probs.is_none())
            result["transformer_top_predictions"] = top_list(row_or_last(trans_view, i - trans_start), reverse_map, k, false);
    }
    if (streamed) keep_confirmed(i, result);
    results.append(result);
}

}  // namespace cim::roads
