// AccurateAnswerCache: confirmed answers kept with the feature vector and token ids that
// produced them, found again by exact ids or by feature similarity, persisted through the
// pipeline's model store. State lives in the instance dictionary ("cache" and
// "exact_hash_index" are dicts the training roads read directly); the native part is the
// lock that serialises calls on one cache.
#pragma once
#include <pybind11/pybind11.h>

#include "core/model_lock.hpp"

namespace cim::answer_cache {
namespace py = pybind11;

struct CacheState {
    ModelMutex mu;
};

void init(py::handle self, py::object pipeline, py::object similarity_threshold, py::object max_size);
py::object add_verified(py::handle self, py::handle x_mlp, py::handle input_ids, py::handle prediction,
                        py::handle confidence, py::handle index, py::handle source);
py::str make_key(py::handle self, py::handle x_mlp);
py::object hash_ids(py::handle self, py::handle input_ids);
py::object flatten_indices(py::handle self, py::handle input_ids);
void evict_lru(py::handle self);
py::object lookup(py::handle self, py::handle x_mlp, py::handle input_ids);
py::tuple adapt_ids_shape(py::handle self, py::handle ids_a, py::handle ids_b);

}  // namespace cim::answer_cache
