// Per-request records (the pipeline's memory after a prediction, probability rows, node
// registries) handed to the model store's queue instead of a commit on the caller's path.
// Each answers false when the store is not the stock one for the record (a stand-in, a
// subclass overriding the save, a replaced locator) or the native storage module takes
// records: the caller then calls the store's method as before.
#pragma once
#include <pybind11/pybind11.h>

namespace cim::storage {
namespace py = pybind11;

// The pipeline memory after a prediction or probability write. A pair of two numeric arrays
// under "TW"/"TP" (the title's token ids and its answer) is copied as numbers and written as
// JSON by the writer thread; the feature row stored under "MW"/"MP" is written as its key
// (digest::feature_row_key) with the answer, which is what a restarted pipeline's gates
// compare; a sequence entry holding numeric arrays (the ensemble's batch record) keeps its
// arrays as numbers written by the writer thread (in an attention record, float32 arrays at
// their own precision); any other entry is serialised as a direct save does.
bool defer_memory_record(py::handle store, py::handle memory_name, py::handle memory, py::handle type,
                         py::handle model_type);
bool defer_peer_needs(py::handle store, py::handle memory_name, py::handle model_dict, py::handle target_pred,
                      py::handle agent_id, py::handle model_type);
bool defer_node(py::handle store, py::handle memory_name, py::handle node_memory, py::handle node_id,
                py::handle model_type);

}  // namespace cim::storage
