// Regular road over a long list of plain titles: the features, the Transformer's input, both
// models' passes and the records are made run by run, so the call holds one run's work and the
// answers. The whole call's scores (CME, anisotropy) come from a first reading of every run.
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/console.hpp"
#include "core/lessons.hpp"

#include "prediction/manager/display.hpp"
#include "prediction/roads/best_rows.hpp"
#include "prediction/roads/regular_road.hpp"
#include "prediction/roads/roads_kernels.hpp"

namespace cim::roads {

// Answers a long list of titles one run at a time, so that only the current run's features and
// Transformer input are held besides the answers. may_stream() decides whether a call qualifies;
// streamed_probabilities() then prepares each run, asks the models, copies their rows into
// call-wide matrices and builds the records through title_result(). Scores that depend on the
// whole input are measured in a separate pass beforehand when the Transformer reads features. The
// run fields must describe the current run before any of its titles is decided, and
// keep_confirmed() saves the rows finish() will need later.
bool RegularRoad::may_stream() const {
    // Supplied features or targets rule streaming out, and so do rules that are None or not empty.
    if (!X.is_none() || !y.is_none() || rules.is_none() || py::len(rules) != 0) return false;
    if (!PyList_Check(titles.ptr()) && !PyTuple_Check(titles.ptr())) return false;
    const std::size_t n = py::len(titles);
    // A list that fits one run gains nothing: with runs of 100, 100 titles take the whole-call
    // road and 101 are streamed.
    if (n <= chunk_length(self)) return false;
    // A caller's own display is handed the whole call's rows.
    if (!manager::own_display(self)) return false;
    if (truthy(attr_of(pipeline, "use_transformer"))) {
        py::object model2 = attr_of(pipeline, "model2");
        if (!model2.is_none() && reads_features(model2) && !stock_scores(pipeline, model2)) return false;
    }
    return true;
}

py::object RegularRoad::prepare_run(std::size_t start, std::size_t end, bool keep_raw) {
    py::list texts = title_texts(rows_of(titles, start, end));
    py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
    // The titles can be prepared twice, once for the scores and once for the answers. Only the
    // second reading keeps the raw rows, or dataset would hold each of them twice.
    if (keep_raw)
        for (py::handle r : prepared[0]) dataset.cast<py::list>().append(r);
    return prepared[1];
}

void RegularRoad::whole_call_scores(py::handle d_model, py::object &CME) {
    SequenceRuns::Scores got;
    {
        KeptLines quiet;  // what the first reading prints is printed again by the second
        SequenceRuns runs(pipeline, py::reinterpret_borrow<py::object>(d_model), py::len(titles), chunk_length(self),
                          [this](std::size_t start, std::size_t end) { return prepare_run(start, end, false); });
        got = runs.scores(/*with_anisotropy=*/true, -1);
    }
    CME = got.CME;
    py::object measured = got.measured ? py::object(numpy().attr("float64")(got.anisotropy))
                                       : py::object(attr_of(pipeline, "confidence_threshold"));
    // The sigmoid keeps the rate between 0 and 1; a measure of 0 gives 0.5. When nothing could be
    // measured, the pipeline's confidence threshold stands in for the measure.
    anisotropic_rate = 1.0 / (1.0 + std::exp(-as_double(measured)));
    // Stops title_result() from measuring again on input_ids, which in this mode does not hold the
    // pseudo-sequences.
    anisotropy_done = true;
}

void RegularRoad::streamed_probabilities() {
    bool trans_ran = false, embedded = false;
    py::object model2 = py::none(), CME = py::none(), d_model = py::none();
    if (truthy(attr_of(pipeline, "use_transformer"))) {
        model2 = attr_of(pipeline, "model2");
        if (!model2.is_none()) {
            trans_ran = true;
            print_line("[🔄] Using Transformer for probability calibration");
            embedded = reads_features(model2);
            if (embedded) {
                d_model = model2.attr("d_model");
                whole_call_scores(d_model, CME);
            } else {
                CME = model2.attr("CME_Encoder")(input_ids);  // the titles' token ids, a small matrix
            }
        }
    }
    if (!trans_ran) print_line("[⚡] Using MLP only for predictions");

    const std::size_t n = py::len(titles), step = chunk_length(self);
    py::object model3 = attr_of(pipeline, "model3");
    const bool best_wanted = trans_ran && truthy(use_transformer) && transformer_weighed_out(pipeline);
    std::optional<SequenceRuns> sequences;
    // No row producer is passed, because the loop below hands each run's features to next()
    // itself.
    if (embedded) sequences.emplace(pipeline, d_model, n, step, nullptr);
    py::array_t<std::int64_t> all_idx;
    darr all_mlp, all_best;
    bool have_mlp = false, have_best = false;
    results = py::list();
    for (std::size_t start = 0; start < n; start += step) {
        const std::size_t end = std::min(n, start + step), rows = end - start;
        py::object X_run = prepare_run(start, end, true);
        run_X = X_run;
        run_start = start;
        if (trans_ran) {
            // The total number of titles goes along with the first run only; later runs pass -1.
            run_input = embedded ? sequences->next(start, X_run, start == 0 ? static_cast<py::ssize_t>(n) : -1)
                                 : rows_of(input_ids, start, end);
            transformer_run(model2, run_input, CME, embedded);
            // title_result() finds its Transformer row as i - trans_start, so this has to move
            // with every pass. The calibrated fallback is cleared for the same reason: it holds
            // the previous run's rows.
            trans_start = start;
            fallback_calibrated = py::none();
        }
        // The MLP's rows of the run, into the call's matrix of answers.
        darr m = as_matrix(model3.attr("forward")(X_run, "y"_a = py::none()), "MLP probabilities");
        const auto cols = static_cast<std::size_t>(m.shape(1));
        // The copies below rely on this shape. A short answer would be read past its end, and a
        // change of width would shift every later row.
        if (static_cast<std::size_t>(m.shape(0)) != rows || (have_mlp && all_mlp.shape(1) != m.shape(1)))
            throw py::value_error("the MLP answered " + std::to_string(m.shape(0)) + " rows of " +
                                  std::to_string(m.shape(1)) + " for a run of " + std::to_string(rows) + " titles");
        if (!have_mlp) {
            have_mlp = true;
            all_mlp = darr({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(cols)});
            all_idx = py::array_t<std::int64_t>(static_cast<py::ssize_t>(n));
            if (as_index(num_classes) <= 0) num_classes = pipeline.attr("_get_num_classes")("mlp_probs"_a = m);
            // These names share the buffers of all_mlp and all_idx, so rows copied in by later
            // runs show up in them without being assigned again.
            mlp_probs = all_mlp;
            mlp_view = all_mlp;
            mlp_pred_indices = all_idx;
            mlp_idx.assign(n, 0);
        }
        // Rows lie one after another: with 3 columns, a run starting at title 4 is written from
        // element 12.
        std::copy(m.data(), m.data() + rows * cols, all_mlp.mutable_data() + start * cols);
        std::int64_t *idx = all_idx.mutable_data() + start;
        argmax_rows(m.data(), rows, cols, idx);
        // A row's repair reads only that row, so the runs repair as the whole call would.
        repair_indices(m.data(), rows, cols, as_index(num_classes), idx);
        std::copy(idx, idx + rows, mlp_idx.begin() + static_cast<std::ptrdiff_t>(start));

        const std::vector<std::int64_t> run_taught = answers::taught_indices(pipeline, X_run, label_map, as_index(num_classes));
        if (!run_taught.empty()) {
            // The list stays empty until a run brings a lesson. It then covers the whole call,
            // with -1 for the titles of runs that had none.
            if (taught.empty()) taught.assign(n, -1);
            std::copy(run_taught.begin(), run_taught.begin() + static_cast<std::ptrdiff_t>(std::min(rows, run_taught.size())),
                      taught.begin() + static_cast<std::ptrdiff_t>(start));
        }
        // Decided afresh for each run, so a run whose best rows have the wrong shape falls back to
        // calibration instead of reading unfilled rows.
        use_best = false;
        if (best_wanted) {
            py::object run_titles = rows_of(titles, start, end);
            darr best = as_matrix(best_rows(pipeline, run_titles, as_matrix(X_run, "feature rows")), "best probabilities");
            if (static_cast<std::size_t>(best.shape(0)) == rows && best.shape(1) > 0 &&
                (!have_best || all_best.shape(1) == best.shape(1))) {
                const auto b_cols = static_cast<std::size_t>(best.shape(1));
                if (!have_best) {
                    have_best = true;
                    all_best = darr({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(b_cols)});
                }
                // Stored at call-wide positions because title_result() indexes best_view by the
                // title's place in the call, not in the run.
                std::copy(best.data(), best.data() + rows * b_cols, all_best.mutable_data() + start * b_cols);
                best_view = all_best;
                use_best = true;
            }
        }
        for (std::size_t i = start; i < end; ++i) title_result(i, trans_ran);
    }
}

// Called while the title's run is still current, since run_X and run_input are replaced by the
// next one. Titles without an expected label, without a word or with a wrong answer keep nothing.
void RegularRoad::keep_confirmed(std::size_t i, py::handle record) {
    py::object expected = record.attr("get")("expected");
    if (!truthy(expected) || no_word(py::reinterpret_borrow<py::object>(titles)[py::int_(i)])) return;
    const int hit = PyObject_RichCompareBool(record.attr("get")("predicted").ptr(), expected.ptr(), Py_EQ);
    if (hit < 0) throw py::error_already_set();
    if (!hit) return;
    const std::size_t local = i - run_start;
    py::object np = numpy();
    // Without a Transformer pass there is no run input, and the title's row comes from the call's
    // input_ids at its call-wide position.
    py::object inputs = run_input.is_none() ? rows_of(input_ids, i, i + 1) : rows_of(run_input, local, local + 1);
    // np.array makes copies; a plain slice would be a view that keeps the whole run's matrix in
    // memory for a single row.
    confirmed_rows[i] = {np.attr("array")(rows_of(run_X, local, local + 1)), np.attr("array")(inputs)};
}

}  // namespace cim::roads
