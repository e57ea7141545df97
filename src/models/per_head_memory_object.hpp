// The PerHeadMemory object: its state lives in the instance dictionary (plain lists that
// callers read and replace); the C++ side only adds the lock that serialises writes
// against retrievals.
#pragma once

#include <pybind11/pybind11.h>

#include <shared_mutex>

namespace cim {
namespace py = pybind11;

struct PerHeadMemoryObject {
    std::shared_mutex mu;
};

// The bound class (set when registered).
py::object per_head_memory_class();
void bind_per_head_memory(py::module_ &m);

}  // namespace cim
