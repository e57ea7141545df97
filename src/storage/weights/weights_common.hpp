// What the model store's weight and vector-memory operations share: their connections,
// the in-memory array archives, the console traceback and the method implementations.
// Included only by the files of this folder.
#pragma once
#include <memory>
#include <optional>
#include <string>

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

// A memory name that must be text (the MLP and Transformer rows): TypeError otherwise.
void require_text_name(py::handle memory_name);

// The traceback of err on standard error.
void print_traceback(py::handle err);

// Typed JSON (typed_json.cpp): tuples, dictionaries with any keys, NumPy arrays and
// scalars kept apart from lists and text; the decoder checks tags, dtypes and shapes.
py::object typed_encode(py::handle v, int depth = 0);
py::object typed_decode(py::handle v, int depth = 0);

// The pipeline's state beside its weights (pipeline_state.cpp): the record of a live
// pipeline, its checked restore (nothing changes unless all of it fits), and the small
// running settings of a restored Transformer ("transformer") or MLP ("mlp").
py::dict pipeline_state_record(py::handle pipeline);
void apply_pipeline_state(py::handle pipeline, py::handle state);
void apply_model_settings(py::handle pipeline, py::handle state, const char *which);
// The restored Transformer's fitted target memory from the state: "applied", "" when the
// saved model had none, else why it was refused.
std::string restore_target_memory(py::handle pipeline, py::handle state);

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
