// The pipeline's MLP data and training road: features from labelled or rule-labelled
// texts, targets, splits, the MLP's creation, training and cross-validation. Each function
// takes the pipeline as `self`, reads its attributes at the call and reaches sibling
// methods through it, so replacements and stand-ins are honoured.
#pragma once
#include <pybind11/pybind11.h>

#include "core/aside.hpp"
#include "core/state_guard.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cim::training {
namespace py = pybind11;

// Shared small helpers of the training files.
// The pipeline's models (`model2`, `model3`) as a training entry found them, with all they hold:
// an entry that fails or is refused puts them back, so it changes nothing.
class KeptModels {
public:
    explicit KeptModels(py::handle self);
    void restore() const;

private:
    py::object self_, model2_, model3_;
    std::optional<StateSnapshot> state2_, state3_;
};

// What integrated_training may move, kept to put back when it fails: the models (as KeptModels
// keeps them), the LSTM network and its engines with all they hold, the ensemble's member
// weights, and the settings a training sets on the pipeline (confidence threshold, label map,
// vocabulary size, trained flag...). The pipeline's memories and caches, which answers write
// meanwhile, are not a training's to put back.
//
// Every way out that did not succeed puts it back: an entry restores it where it handles a
// failure, and one that leaves by any other exception (a KeyboardInterrupt, SystemExit, any
// BaseException) is put back as that exception passes.
class KeptTraining {
public:
    explicit KeptTraining(py::handle self);
    ~KeptTraining();
    KeptTraining(const KeptTraining &) = delete;
    KeptTraining &operator=(const KeptTraining &) = delete;
    void restore() const;

private:
    int unwinding_ = 0;  // exceptions in flight when it was taken
    mutable bool restored_ = false;
    KeptModels models_;
    py::object self_, ensemble_;
    std::vector<std::pair<const char *, py::object>> attrs_;  // name, value (null: absent)
    std::vector<std::pair<const char *, py::object>> members_;  // the ensemble's, likewise
    std::vector<StateSnapshot> objects_;
};

// The data scores (`anisotropy_measurement`, `CME_Encoder`) of one array, measured once for
// the length of a training call on this thread: the gates and the driver ask them of the same
// sequences several times. Only the package's own scorers are remembered (a replaced one is
// asked at every call), and a score that came from the pipeline's confidence threshold (what
// a scorer answers for rows it cannot score) is asked again, since the threshold moves.
class ScoresOnce {
public:
    explicit ScoresOnce(py::handle self);
    ~ScoresOnce();
    ScoresOnce(const ScoresOnce &) = delete;
    ScoresOnce &operator=(const ScoresOnce &) = delete;
    // self.<name>(x), or the score the active call measured of this very array.
    static py::object score(py::handle self, const char *name, py::handle x);
    // Whether self.<name> is the package's own scorer and no optional kernel stands in for it.
    static bool stock(py::handle self, const char *name);

private:
    struct Entry {
        const char *name;
        py::object x, value;  // the array (held, so its identity stays its own) and its score
    };
    py::object self_;
    std::vector<Entry> entries_;
    ScoresOnce *outer_;
};

py::module_ np();
py::object call_np(const char *fn, py::handle a);
py::ssize_t ndim_of(py::handle arr);
py::tuple shape_of(py::handle arr);
bool is_none_or_zero(py::handle v);  // an unknown class count (None or 0)
bool has_rows(py::handle v);         // an array-like with at least one row
// The title text of each prepared record: a labelled pair's title, else the record as text.
// The text encoders fit on these, never on hashed rows.
py::list record_titles(py::handle records);
// The pipeline's one hashing vectoriser, created with `n_hash_dim` columns on first use
// (analyser `hash_analyzer`, n-gram range `hash_ngram_range`), rebuilt at a width the caller
// set later unless the pipeline's MLP reads the vectoriser's current width.
py::object hashing_vectorizer(py::handle self);
// Whether the save under the pipeline's memory name stands in for training on this data: its
// models were trained on these classes (the stored label map, else the stored class count
// against n_classes) and its state records the digest `data_digest` of this very data. A
// store without a pipeline state, or a save that records no digest, cannot show that: false.
// Says why not when a save is there.
bool stored_weights_fit(py::handle self, py::handle label_map, py::handle n_classes, const std::string &data_digest);
// The training gate's load: the stored weights restored when they fit this data; the first
// element of the store's answer, made false when the MLP or the Transformer did not come
// back (a partial restore is trained over, not answered from).
py::object load_stored_weights(py::handle self, py::handle label_map, py::handle n_classes,
                               const std::string &data_digest);
// SHA-256 (hex) of a training call's data: the label map, the titles (texts) when given, the
// caller's rows X when given, and the labels or targets y. "" when a part has no stable bytes
// (arrays of objects, titles that are not text): such data never stands in for a training.
std::string training_data_digest(py::handle titles, py::handle X, py::handle y, py::handle label_map);
// The hashing width of a pipeline that names none.
inline constexpr long kDefaultHashWidth = 1024;
// Input width of an MLP's first layer, or -1 when it has none.
long mlp_input_width(py::handle model);

// Numbers given as text (one string, or an array of number strings) as a float64 vector;
// anything else unchanged.
py::object coerce_text_numbers(py::object v);
// X after the few-samples notice and the zero-size replacement by one zero row.
py::object checked_samples(py::object X);
// (title, label) pairs for the encoder, each label the one the title's class index names.
py::list labelled_pairs(py::handle titles, py::handle y, py::handle label_map);
// (X, y) of a training road: the caller's rows coerced and checked, or rows and rule labels
// prepared from the titles (the encoder then learns the labelled titles); ValueError with neither.
std::pair<py::object, py::object> training_samples(py::handle self, py::handle titles, py::handle rules,
                                                   py::handle label_map, py::handle X, py::handle y);
// The split every training road uses: at least 5 rows per class kept apart, 10 to 30% of the rows.
py::tuple default_split(py::handle self, py::handle X, py::handle y);
// y_train and y_val one-hot over `num_classes`; a failure is reported and leaves both as given.
// y_train and y_val one-hot over `num_classes`; a failure is reported and training goes on.
void onehot_split(py::handle self, py::object &y_train, py::object &y_val, py::handle num_classes);
// The class count: from the label map when it has entries, else from y's width or distinct values.
py::object class_count(py::handle self, py::handle label_map, py::handle y);

// Label maps (label_map.cpp). The training copy of a caller's map (None and non-dicts as
// given): ValueError, with a renumbered example, unless it numbers its classes 0..n-1 once each.
py::object training_label_map(py::handle label_map);
// ValueError naming the labels a data preparation added to `used` past its first `known`
// entries: a caller's non-empty map must name every label of its titles.
void refuse_unnamed_labels(py::handle used, py::ssize_t known);
// y given as label names, as the map's class indices; numbers (also as text) as given.
// ValueError naming the labels the map lacks, or asking for a map when there is none.
py::object targets_through_map(py::handle y, py::handle label_map);
// ValueError, before anything trains, when a training entry is given fewer samples than it
// needs (X's rows when X and y are given, else the titles): names the entry, the count it
// needs and the count given, and says why (`why`).
void check_sample_count(const char *entry, py::handle titles, py::handle X, py::handle y, py::ssize_t needed,
                        const char *why);
// The fewest samples integrated_training takes: the split keeps a held-out slice (to validate
// the models and weigh the ensemble's members) only from this many on.
inline constexpr py::ssize_t kHeldOutSamples = 4;
// ValueError naming `name` (see cim::require_finite) when v, numbers given as text read as
// numbers, holds NaN or an infinity; None passes. Every training entry checks what it is given
// with it before anything changes.
void check_finite(py::handle v, const char *name);
// ValueError naming `name` when the rows' sum of squares is beyond float64 (|x| near 1e154 and
// more): no model's training holds their spreads and products. Checked before anything changes.
void check_trainable_scale(py::handle X, const char *name);
// ValueError unless X and y hold one target per sample.
void check_rows_and_targets(py::handle X, py::handle y);
// ValueError when the rows are not as wide as the pipeline's MLP reads, or one-hot targets
// not as wide as it answers (nothing to check without an MLP of known sizes); `classes` >= 0 is
// the count it will answer instead (a training that starts it anew for another numbering).
void check_mlp_fit(py::handle self, py::handle X, py::handle y, long classes = -1);
// ValueError when integer class indices in y fall outside the map's 0..n-1.
void check_class_indices(py::handle y, py::handle label_map);
// ValueError, saying how to train the new class set, when the pipeline's MLP answers another
// number of classes than n_classes (the MLP is built once per pipeline).
void refuse_other_class_count(py::handle self, py::handle n_classes, py::handle label_map);
// Retraining on another numbering. The label map the pipeline's models answer by (a copy of its
// non-empty `label_map` while its MLP has trained or it holds a Transformer), else None.
py::object models_label_map(py::handle self);
// Whether a training on `label_map` numbers the classes otherwise than the models' map (None:
// nothing to compare): a name at another index, another name, a class more or fewer.
bool numbers_otherwise(py::handle models_map, py::handle label_map);
// Whether two maps name the same classes (their indices aside).
bool same_names(py::handle a, py::handle b);
// The pipeline's models (MLP and Transformer) answer the numbering `to` where they answered
// `from`, each output moved to its name's new index, and a line says so. False, changing
// nothing, unless both maps name the same classes and every model answers that many.
bool carry_outputs_by_name(py::handle self, py::handle from, py::handle to);
// A network built as `net` was (its class, its layers' kinds, settings and seeds) answering
// `classes` outputs, untrained; None when a layer is not of the package's dense kinds.
py::object renewed_mlp(py::handle net, long classes);
// The pipeline's trained MLP replaced by its renewed network of `classes` outputs, with a line
// saying that it starts anew for the numbering `to` (it answered `from`). A network that cannot
// be built again is dropped (`model3` None, for the entry to build one) when `or_drop`, else
// kept. False, changing nothing, when there is no trained MLP or it was kept.
bool start_mlp_anew(py::handle self, py::handle from, py::handle to, long classes, bool or_drop);

// Features and labels.
py::tuple mlp_training_features(py::handle self, py::handle rules, py::handle dataset, py::handle label_map);
// The caller's label map (a non-empty dict) kept as the pipeline's own copy, so classes are
// named and numbered through it, never through sorting.
void keep_label_map(py::handle self, py::handle label_map);
// The pipeline's label map set to a copy of `label_map` (a dict, empty too), with the maps
// derived from it (`reverse_map`, index to name) in step.
void set_label_map(py::handle self, py::handle label_map);
py::tuple feature_generation(py::handle self, py::handle rules, py::handle dataset);
py::list auto_generate_labels_from_texts(py::handle self, py::handle rules, py::handle texts);
py::tuple data_preparation(py::handle self, py::handle titles, py::handle labels, py::handle include_labels);
py::object refit_sparse_data(py::handle self, py::handle X_features, py::handle texts, py::handle threshold);
void initialize_fitting(py::handle self, py::handle text);
py::object mlp_predict(py::handle self, py::handle X);

// Targets and splits.
py::str infer_target_type(py::handle self, py::handle vocab_size, py::handle y, py::handle max_classes_ratio,
                          py::handle max_unique_absolute, py::handle words);
py::object to_onehot(py::handle self, py::handle y, py::handle n_classes, py::handle name);
py::object initialize_model_encoding(py::handle self, py::handle X, py::handle y_raw);
bool validate_onehot(py::handle self, py::handle y_true, py::handle context, py::handle mode);
py::tuple prepare_train_val_split(py::handle self, py::handle X, py::handle y, py::handle min_val_per_class,
                                  py::handle min_frac, py::handle max_frac, py::handle random_state);
py::object dynamic_test_size(py::handle self, py::handle y, py::handle min_val_per_class, py::handle min_frac,
                             py::handle max_frac);

// The MLP.
py::object initialize_mlp_model(py::handle self, py::handle titles, py::handle rules, py::handle label_map,
                                py::handle input_dim, py::handle output_dim, py::handle total_layers,
                                py::handle hidden_layers, py::handle use_qat, py::handle qcfg, py::handle seed);
py::object automatic_parameterization(py::handle self, py::handle input_size, py::handle num_classes);
bool train_mlp_model(py::handle self, py::handle titles, py::handle rules, py::handle label_map, py::handle X,
                     py::handle y, py::handle use_qat_layers, py::handle task, py::handle train_epochs,
                     py::handle momentum, py::handle lr, py::handle seed, py::handle verbose);
void train(py::handle self, py::handle X, py::handle y_raw);
py::dict k_fold_cross_validate(py::handle self, py::handle X, py::handle y, py::handle input_dim,
                               py::handle n_classes, py::handle k, py::handle seed, py::handle epochs, py::handle lr,
                               py::handle log_to_diagnostics);
py::object evaluate_mlp_performance(py::handle self, py::handle X, py::handle y, py::handle label_map, py::handle k,
                                    py::handle seed);

}  // namespace cim::training
