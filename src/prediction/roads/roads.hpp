// The prediction manager's regular and single-pass roads. Each call builds one native
// object that holds the call's working values; the regular road's set-up, probability and
// result phases are its member functions. Included only by this folder's translation units.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "core/checks.hpp"
#include "core/model_lock.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/prediction_lock.hpp"

namespace cim::roads {

namespace py = pybind11;
using namespace pybind11::literals;

// --- shared helpers (roads_common.cpp) ---

// The text of a title: the first element of a tuple, else the title itself.
py::object title_text(py::handle title);
// [title_text(t) for t in titles]
py::list title_texts(py::handle titles);
// A title (text or (text, expected) pair) with no word: every road answers it as
// prediction_batch does, with features::no_word_rows, and asks no model about it.
bool no_word(py::handle title);
// True when titles holds items and none of them has a word.
bool all_without_words(py::handle titles);
// A class label: reverse_map[idx], or "unknown_<idx>" when idx is not a key (never added).
py::object label_of(py::handle reverse_map, py::handle idx);
// {value: key for key, value in label_map.items()}
py::dict reverse_of(py::handle label_map);
// A copy of the caller's label map for the data preparation, which numbers labels the map
// lacks into the map it is given: a prediction road leaves its caller's map as it was.
py::object map_copy(py::handle label_map);
// True when titles is not None and holds at least one item.
bool has_items(py::handle titles);
// Float64 matrix view of v (a 1-D vector becomes one row); raises ValueError for other ranks.
darr as_matrix(py::handle v, const char *what);
// Per-row arg-max of a float matrix, as an int64 array.
py::array_t<std::int64_t> argmax_rows(const darr &m);
// The target checks: true when the pipeline says y still needs one-hot encoding and the
// target is a classification.
bool needs_onehot(py::handle self, py::handle pipeline, py::handle y);
// y as identity rows of the class count (the label map's size becomes the count), or y
// unchanged with the printed warning when a label lies beyond the count.
py::object encode_onehot(py::handle y, py::handle label_map, py::object &num_classes);
// The top list of a probability row: {"label", "confidence"} entries, largest first;
// indices missing from reverse_map give "unknown_<i>" entries when keep_unknown, else none.
py::list top_list(py::handle row, py::handle reverse_map, std::int64_t top_k, bool keep_unknown);
// "█" repeated int(confidence * 20) times.
std::string bar_of(py::handle confidence);
// The Transformer reads feature rows (as pseudo-sequences) rather than token ids.
bool reads_features(py::handle model2);
// The title rows of token ids, encode(text, vocab, max_len) for every title, stacked.
py::object title_ids(py::handle pipeline, py::handle titles);

// How many titles a road's model passes take at once. The Transformer's pass keeps every array
// of its work until the next pass, so a long list is read in runs of this length and the
// call's peak follows the answers it returns. A manager may carry its own length
// (`_road_chunk_length`, a positive int), as tests do to cut a small list.
std::size_t chunk_length(py::handle manager);

// --- a long call's pseudo-sequences, run by run (sequence_runs.cpp) ---

// The whole call's scores of the pseudo-sequences may be read run by run only while they are
// the stock methods' (the pipeline's sequences and anisotropy, the Transformer's CME, no
// optional kernels, a d_model of at least 2): a caller's own is asked with the whole call's input.
bool stock_scores(py::handle pipeline, py::handle model2);
// v[start:end]
py::object rows_of(py::handle v, std::size_t start, std::size_t end);

// The pseudo-sequence of a call's feature rows (_features_to_sequence(X, d_model)), made run
// by run: the flat vectors' noise of the whole call is one default_rng(0) carried from run to
// run, so each run's rows are the whole call's rows. `features(start, end)` gives the feature
// rows of titles [start, end).
class SequenceRuns {
public:
    using Features = std::function<py::object(std::size_t start, std::size_t end)>;
    SequenceRuns(py::object pipeline, py::object d_model, std::size_t n, std::size_t step, Features features);
    std::size_t size() const { return n_; }
    std::size_t step() const { return step_; }
    // Rows [start, end) of the whole call's sequence. Runs asked in order are made once each;
    // a start before the last run's end begins again from the first title. The conversion
    // line names `report_rows` rows, or is not printed when negative.
    py::object rows(std::size_t start, std::size_t end, py::ssize_t report_rows = -1);
    // The same for rows the caller made: `X_run` holds the feature rows of titles [start, ...),
    // start being where the last run ended (0 for the first).
    py::object next(std::size_t start, py::handle X_run, py::ssize_t report_rows = -1);
    // Row i alone (1 x steps x width), a copy of its own; the run it lies in is kept until a
    // row of another run is asked, so rows asked in order cost one making of each run.
    py::object row(std::size_t i);
    // The whole call's sequence at once.
    py::object whole();
    // The Transformer's CME of the whole call's sequence and, when asked, the pipeline's
    // anisotropy of it (false in `measured` when it cannot be taken), from one reading of
    // every run (each with its neighbour rows).
    struct Scores {
        py::object CME;
        bool measured = false;
        double anisotropy = 0.0;
    };
    Scores scores(bool with_anisotropy, py::ssize_t report_rows);

private:
    py::object pipeline_, d_model_, noise_;
    std::size_t n_, step_, next_ = 0;
    Features features_;
    py::object kept_ = py::none();  // the run row() read last
    std::size_t kept_start_ = 0, kept_end_ = 0;
};

// --- method bodies ---
py::object regular_prediction_method(py::object self, py::object titles, py::object label_map, py::object rules,
                                     py::object X, py::object y, py::object show_proba, py::object top_k,
                                     py::object batch_size, py::object use_transformer);
py::object simple_pass_prediction(py::object self, py::object pipeline_arg, py::object titles, py::object label_map,
                                  py::object rules, py::object X, py::object X_raw, py::object y,
                                  py::object show_proba, py::object top_k, py::object batch_size);

}  // namespace cim::roads
