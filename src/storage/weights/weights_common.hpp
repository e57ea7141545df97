// What the model store's weight and vector-memory operations share: their connections,
// the in-memory array archives and the method implementations.
// Included only by the files of this folder.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "storage/storage_object.hpp"

namespace cim::storage {

// A connection on the located database file (the locator prints its lines); when that
// file cannot be opened, on the store's own resolved file. A failure there escapes.
std::unique_ptr<Connection> open_located(py::handle self, OpenMode mode);
// A connection on the store's resolved file, without the locator's lines.
std::unique_ptr<Connection> open_store_file(py::handle self, OpenMode mode);
// The first row a query gives on c, with the GIL released.
std::optional<Row> first_row(Connection &c, const char *sql, const Row &params);
// Insert-and-retire on c with the GIL released; returns the new row id.
std::int64_t insert_retire(Connection &c, const char *insert, const Row &row, const char *retire,
                           const Row &retire_params);
// Closes c with the GIL released.
void close_quietly(std::unique_ptr<Connection> &c) noexcept;

// numpy.savez_compressed of the named arrays (in the dict's order) into memory: its bytes.
py::bytes archive_bytes(const py::dict &arrays);
// The archive in data opened from memory with pickled objects refused; every member
// is read into a dict (name -> array) in member order.
py::dict read_archive(py::handle data);

// require_finite (core/checks), then a ValueError naming `what` when any |value| exceeds
// kWeightBound (core/checks: the largest weight magnitude a restore takes).
void require_weights(const py::array &a, const std::string &what);
// A stored weight array as the models hold it: floating point (a model computes in float64,
// and an integer array in its place makes every later pass fail), converted to float64,
// then require_weights. ValueError naming `what` and the dtype otherwise.
py::array float_weights(const py::array &a, const std::string &what);
// The largest stored answer count a restore takes: counts grow with a server's life, so
// their bound is where a float64 stops counting whole answers, not the weights' bound.
inline constexpr double kCountBound = 9007199254740992.0;  // 2**53
// Stored per-class counters (counts of answers, decayed): finite, not below 0, within
// kCountBound. ValueError naming `what` otherwise.
void require_counts(const py::array &a, const std::string &what);

// A model record checked against the model it goes to (built anew when the pipeline has
// none), with nothing changed yet: apply() assigns it (and the built model to the
// pipeline) and raises nothing ordinary.
struct StagedModel {
    py::object model;
    bool built = false;
    std::function<void()> apply;
    // The MLP's (inputs, outputs) per layer as its weights say.
    std::vector<std::pair<std::int64_t, std::int64_t>> layer_shapes;
    // What the restore rebuilds instead of taking it as stored (a derived counter that does
    // not fit the classes), said to the caller; empty when everything is taken as stored.
    std::string rebuilt;
};
// ValueError with the reason when the record does not fit.
StagedModel stage_transformer(py::handle pipeline, const py::dict &archive);
// With `mismatch`, a record that does not fit the live MLP's sizes gives its reason there
// and an empty apply instead of the error.
StagedModel stage_mlp(py::handle pipeline, py::handle record, std::string *mismatch = nullptr);

// The statements of one kind of weight row: its retire (parameters: the memory name, then
// the model type when `retire_by_type`) and its newest-active read (the memory name).
struct RowStatements {
    const char *retire, *newest;
    bool retire_by_type;
};
RowStatements transformer_rows();
// The Transformer's weight archive bytes (ValueError/TypeError when an entry is not numeric).
py::bytes transformer_archive(py::handle model);
RowStatements mlp_rows();
RowStatements state_rows();

// A memory name that must be text (the MLP and Transformer rows): TypeError otherwise.
void require_text_name(py::handle memory_name);


// A step of a save that does not write when it fails: runs f (through as_python); an
// ordinary failure prints `failed_line` with its text and goes on to the caller as it was
// raised (a locked or failing store as its sqlite3 error, a value a restore would refuse as
// ValueError), so a failed save is never taken for a saved one.
template <class F>
auto save_step(const char *failed_line, F &&f) -> decltype(f()) {
    try {
        return as_python(std::forward<F>(f));
    } catch (py::error_already_set &e) {
        if (!is_ordinary(e)) throw;
        print_line(failed_line + error_text(e));
        throw;
    }
}

// Typed JSON (typed_json.cpp): tuples, dictionaries with any keys, NumPy arrays and
// scalars kept apart from lists and text; the decoder checks tags, dtypes and shapes.
py::object typed_encode(py::handle v, int depth = 0);
py::object typed_decode(py::handle v, int depth = 0);
// What the arrays of typed decodes on this thread may allocate in all, while one lives:
// refused beyond it with the decoder's ValueError. Without one, kDefaultDecodeBytes.
inline constexpr std::int64_t kDefaultDecodeBytes = std::int64_t(1) << 28;
class DecodeBudget {
public:
    explicit DecodeBudget(std::int64_t bytes);
    ~DecodeBudget();
    DecodeBudget(const DecodeBudget &) = delete;
    DecodeBudget &operator=(const DecodeBudget &) = delete;

private:
    std::int64_t saved_;
    bool was_set_;
};

// The pipeline's state beside its weights (pipeline_state.cpp): the record of a live
// pipeline, and its checked restore against the models the restore leaves in place.
py::dict pipeline_state_record(py::handle pipeline);
// Raises ValueError naming a setting of the pipeline that a restore would refuse (and what to
// change), before a save writes anything.
void require_saveable_state(py::handle pipeline);
// The sections of a stored record (its JSON already parsed), decoded and checked for form.
py::object decode_state_record(py::handle record);
// What decoding a stored record of that many characters may allocate.
std::int64_t state_decode_budget(std::size_t text_length);

// The models a restore leaves in place (restored or live), and what their weights say.
struct RestoreFit {
    py::object tf = py::none(), mlp = py::none();
    py::object lstm_net = py::none();  // the LSTM network the restore leaves in place
    std::int64_t tf_width = -1, tf_heads = -1, tf_head_dim = -1, tf_classes = -1, tf_vocab = -1,
                 tf_features = -1;  // -1 features: no input projection
    bool tf_regression = false;
    bool tf_saved = false, mlp_saved = false;  // the model comes from the save (not left live)
    std::vector<std::pair<std::int64_t, std::int64_t>> mlp_shapes;
};
// A state checked against them, nothing changed yet: apply() sets the pipeline's own part,
// apply_models() the models' running settings (after their weights are in); `engine` is
// the LSTM engine made for a pipeline that has none, `target_blob` a checked target memory.
struct StateStage {
    std::function<void()> apply, apply_models;
    py::object engine = py::none(), target_blob = py::none();
};
StateStage stage_pipeline_state(py::handle pipeline, py::handle state, const RestoreFit &fit);

// The parts of a whole save, in the order of its records.
enum class SavePart { Lstm = 0, Transformer = 1, Mlp = 2, State = 3 };
// Before a single save writes `value` (the row's stored text or bytes) as the newest row of
// `part` under memory_name: the save as the whole restore will then read it (this row with
// the stored rows it combines with) staged as that restore stages it against the pipeline.
// ValueError naming what the restore would refuse.
void require_restorable_single(py::handle self, py::handle memory_name, SavePart part, py::handle value);

// What the last Transformer or MLP load on this thread did with the stored record, for
// the combined load's answer (a replaced load method leaves it Unknown).
struct LoadOutcome {
    enum Kind { Unknown, Missing, Applied, Incomplete, Refused } kind = Unknown;
    std::string why;
};
LoadOutcome &transformer_outcome();
LoadOutcome &mlp_outcome();

// ---- methods (bound by bind_weights.cpp)
// target_rows.cpp
py::object ms_save_target_memory_row(py::object self, py::object memory_name, py::object blob);
py::object ms_load_target_memory_row(py::object self, py::object memory_name);
// lstm_weights.cpp
py::object ms_load_weights_row(py::object self, py::object memory_name, py::object type);
py::object ms_weight_retrieval(py::object self, py::object memory_name, py::object type, py::object verbose);
py::object ms_save_weights(py::object self, py::object memory_name, py::object model_type);
py::object ms_load_weights(py::object self, py::object memory_name);
// vector_memories.cpp
py::object ms_save_hnsw_memory(py::object self, py::object memory_name, py::object model_type, py::object index);
py::object ms_save_memory_head(py::object self, py::object memory_name, py::object model_type, py::object memory);
py::object ms_load_hnsw_setup(py::object self, py::object memory_name, py::object index);
py::object ms_load_head_memory_setup(py::object self, py::object memory_name, py::object memory);
// mlp_weights.cpp
py::object ms_serialize_mlp(py::object self, py::object mlp);
py::object ms_restore_mlp(py::object self, py::object mlp, py::object payload);
py::object ms_load_mlp_weights(py::object self, py::object memory_name);
py::object ms_save_mlp_weights(py::object self, py::object mlp, py::object memory_name, py::object model_type);
// pipeline_state.cpp
py::object ms_save_pipeline_state(py::object self, py::object memory_name);
py::object ms_load_pipeline_state(py::object self, py::object memory_name);
// transformer_weights.cpp
py::object ms_save_transformer_weights(py::object self, py::object memory_name);
py::object ms_load_transformer_weights(py::object self, py::object memory_name);

}  // namespace cim::storage
