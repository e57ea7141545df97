// The PerHeadMemory object: its state lives in the instance dictionary (plain lists that
// callers read and replace); the C++ side only adds the lock that serialises writes
// against retrievals and a record of the value rows it has already read.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <shared_mutex>
#include <vector>

namespace cim {
namespace py = pybind11;

struct HeadRows;

struct PerHeadMemoryObject {
    std::shared_mutex mu;
    // Per head, the value rows last read from the head's list, kept while that list keeps
    // the same row objects (touched with the GIL held only).
    std::vector<std::shared_ptr<HeadRows>> rows_seen;
};

// The bound class (set when registered).
py::object per_head_memory_class();
void bind_per_head_memory(py::module_ &m);

}  // namespace cim
