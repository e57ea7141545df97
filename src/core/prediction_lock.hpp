// The prediction lock of a pipeline: one re-entrant mutex per pipeline object, shared by
// every manager on it, held by each prediction road for its whole call and waited on with
// the GIL released (cim::ModelLock). A lesson and a restore take it too, so it lives below
// the roads, the pipeline and the store.
#pragma once
#include <pybind11/pybind11.h>

#include "core/model_lock.hpp"

namespace cim {

// Made on first use under the package's pipeline lock; dropped when the pipeline is.
ModelMutex *prediction_mutex(pybind11::handle pipeline);

}  // namespace cim
