// The advanced hybrid road of the prediction manager. One native object per call holds the
// call's working values; each stage group is a member function defined in its own file.
// Included only by this folder's translation units.
#pragma once
#include "prediction/roads/roads.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cim::advanced {

namespace py = pybind11;
using namespace pybind11::literals;

// --- helpers (advanced_entry.cpp) ---
py::object np();
std::string pct(py::handle v, const char *pattern = ".1%");
bool gt(py::handle a, py::handle b);
bool lt(py::handle a, py::handle b);
// A pseudo-sequence (samples x steps x width): the form the Transformer takes as embedded vectors.
bool is_pseudo(py::handle v);
// Row i of a whole-call matrix, or its last row when i is beyond it.
py::object row_at(py::handle m, std::size_t i);
std::int64_t argmax(py::handle row);
// Text that starts with prefix (false for anything that is not text).
bool starts_with(py::handle v, const char *prefix);
// The position of the largest of the first n - 1 entries of p (rows read as one sequence).
py::object clamp_position(py::handle p, std::int64_t n);
// Records the Transformer's own forward, against which a model's pass counts as the stock one.
void capture_forward(py::handle transformer_cls);
// Raised where a stage reads a value that no earlier stage set.
[[noreturn]] void raise_unset(const char *name);

struct AdvancedRun {
    // arguments
    py::object self, titles, label_map, rules, X, y, show_proba, top_k, use_transformer, return_attention;
    py::object pipeline;
    // locals of the method
    py::object trans_probs = py::none(), sequence_ids = py::none();
    // The Transformer's attention over the call's rows grows with every title's work and only
    // rare steps read it, so the common road holds none: it is held from the pass where it is
    // known to be needed then (return_attention) or where the pass is not the stock one (a
    // rebound forward need not give the same values twice), and otherwise attention() makes
    // it again when a step asks, run by run, from the same rows and CME.
    py::object attn_weights = py::none();  // held whole-call attention, None while not held
    bool has_attention = false;            // the pass gave attention, held or to be made again
    std::size_t attn_step = 0;             // the run length of the pass
    // The pseudo-sequence of the call's feature rows grows with every title's work: on the common
    // road the pass, the attention made again and the CME read it run by run from the rows
    // (sequence_runs), and none is held; a step that hands it to a method has sequence() make it
    // whole, once for the call. Held from the start (sequence_ids) where its reading is not the
    // stock one or a step known to need it runs.
    std::shared_ptr<roads::SequenceRuns> sequence_runs;
    py::object sequence_rows = py::none();  // the feature rows the runs are made of
    bool ids_are_sequence = false;          // input_ids stand for the sequence (from the shortcut stage on)
    py::object input_ids = py::none(), anisotropy = py::none(), CME = py::none(), dataset = py::none();
    py::object target_probs = py::none(), X_gen = py::none(), final_class_idx = py::none();
    py::object y_val = py::none(), X_test = py::none(), y_test = py::none();
    std::string infer_y = "classification";
    bool use_embedded = false, given_xy = false;
    bool no_rows = false;  // this call runs as if the pipeline's use_transformer were false
    bool no_words = false;  // no title of the call has a word: no model or stored answer is asked
    py::object performance_score, num_classes;
    py::dict reverse_map;
    py::object mlp_probs, mlp_pred_indices, target_pred_indices, lstm_probs = py::none(), label_bins = py::none();
    bool need_ensemble_method = false;
    py::object results = py::list();
    py::list lstm_results;
    py::object attention_data = py::none();
    py::object shortcut = py::none();
    // fusion summary of the last sample (titled road) or of the first record (continuous road);
    // a null handle means no stage set the value
    py::object final_probs, agreement;
    py::object final_confidence = py::float_(0.0);
    // aggregation and decision
    py::object voted_chosen_label = py::none(), voted_confidence = py::float_(0.0), confidence;
    std::int64_t agreement_counts = 0;
    bool models_agreement = false;
    py::object final_idx;  // null until a vote sets it
    // second opinion and closing
    py::object sec_chosen_label = py::none(), sec_confidence = py::float_(0.0);
    py::object correct = py::int_(0), sec_correct = py::int_(0);
    bool total_failure = false;
    // each title's lesson (class index, -1 for none; empty: no lesson), read at the first title
    std::vector<std::int64_t> taught;
    bool taught_read = false;

    // The pipeline's use_transformer read now, as this call sees it.
    bool uses_transformer() const;
    // The whole call's attention as the pass gave it (None when it gave none).
    py::object attention();
    // The whole call's pseudo-sequence (None when the call made none).
    py::object sequence();
    // The call's model input as the steps after the shortcut stage are handed it.
    py::object ids();
    // The result table of the records, the verified answers stored (correct, sec_correct).
    py::tuple show_results();

    // stages, in call order
    void entry();                                       // advanced_entry.cpp
    void transformer_stage();                           // advanced_entry.cpp
    void opinions();                                    // advanced_opinions.cpp
    bool shortcut_stage();                              // advanced_opinions.cpp
    void target_stage();                                // advanced_opinions.cpp
    py::object best_rows();                             // advanced_opinions.cpp: prediction_batch's rows
    void lstm_and_need();                               // advanced_opinions.cpp
    void fuse_sample(std::size_t i, py::object title, py::object &trans_row);  // advanced_opinions.cpp
    void no_word_sample(py::object title);              // advanced_opinions.cpp: prediction_batch's answer
    void continuous();                                  // advanced_report.cpp
    void aggregate();                                   // advanced_report.cpp
    py::tuple report();                                 // advanced_report.cpp
    py::tuple regression_report();                      // advanced_report.cpp
    bool ladder(py::tuple &out);                        // advanced_ladder.cpp: true on an early return
    void vote_step(py::handle probs, bool with_label);  // advanced_ladder.cpp
    void continuation();                                // advanced_ladder.cpp
    void second_opinion();                              // advanced_close.cpp
    bool body(py::tuple &out);                          // advanced_close.cpp: true on an early return
    void fallback(py::object err);                      // advanced_close.cpp
    py::tuple close();                                  // advanced_close.cpp
};

}  // namespace cim::advanced
