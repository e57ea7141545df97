// The regular road's working values, shared by its set-up, probability and result phases.
#pragma once
#include "prediction/roads/roads.hpp"

#include <unordered_map>
#include <utility>

namespace cim::roads {

struct RegularRoad {
    // arguments
    py::object self, titles, label_map, rules, X, y, show_proba, top_k, use_transformer;
    // working values
    py::object pipeline;
    py::dict reverse_map;
    py::object num_classes = py::int_(0);
    py::object dataset = py::none(), X_gen = py::none();
    py::object input_ids = py::none();
    bool use_embedded = false;
    bool ids_from_titles = false;  // input_ids already are the titles' token rows
    py::object lstm_probs = py::none();
    py::object attn_weights = py::none(), trans_probs = py::none(), mlp_probs = py::none(),
               target_probs = py::none();
    py::object mlp_pred_indices = py::none();
    py::object final_class_idx = py::none();  // the last title's
    py::list results;
    darr mlp_view, trans_view;         // float64 matrices of the two models' answers
    // The Transformer answers the titles run by run: trans_probs, attn_weights and trans_view
    // hold the run's rows, the first of them title trans_start's.
    std::size_t trans_start = 0;
    std::vector<std::int64_t> mlp_idx;  // the MLP's class per row, after the repair
    std::vector<std::int64_t> taught;   // each title's lesson (class index), -1 for none; empty: no lesson
    bool anisotropy_done = false;
    double anisotropic_rate = 1.0;
    py::object fallback_calibrated = py::none();  // _calibrate_probs of the call, asked once
    darr best_view;          // the pipeline's best rows, when the Transformer is weighed out
    bool use_best = false;
    bool no_words = false;   // no title of the call has a word: no model is asked
    // A list of plain titles longer than one run, featured by the road itself: read run by run,
    // features and all, so what the call holds at once is one run's work and the answers.
    bool streamed = false;
    py::object run_input = py::none();  // the current run's Transformer input (streamed)
    py::object run_X = py::none();      // the current run's feature rows (streamed)
    std::size_t run_start = 0;          // its first title (streamed)
    // The rows of the titles whose answer met their expected label: a confirmed answer is
    // stored with them (streamed).
    std::unordered_map<std::size_t, std::pair<py::object, py::object>> confirmed_rows;
    void keep_confirmed(std::size_t i, py::handle record);

    void setup();          // inputs, targets, model input, LSTM probabilities
    // Whether a call may be read run by run (set-up, before any features are made).
    bool may_stream() const;
    void probabilities();  // Transformer and MLP probabilities, index repair, per-title values
    py::list finish();     // fusion without titles, report, display, final decision

private:
    void streamed_probabilities();
    // Feature rows of titles [start, end), as the whole call's data preparation gives them.
    py::object prepare_run(std::size_t start, std::size_t end, bool keep_raw);
    // The call's CME and anisotropy over the pseudo-sequences of every run (a first reading).
    void whole_call_scores(py::handle d_model, py::object &CME);
    void title_result(std::size_t i, bool trans_ran);
    // One run of titles' Transformer pass, the run's rows of input_ids.
    void transformer_run(py::handle model2, py::handle ids, py::handle CME, bool embedded);
    void no_word_result(std::size_t i, bool trans_ran);
};

}  // namespace cim::roads
