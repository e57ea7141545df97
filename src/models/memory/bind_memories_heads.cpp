// Registration of PerHeadMemory (its object and kernels are in per_head_memory.cpp).
#include "core/registry.hpp"
#include "models/memory/per_head_memory_object.hpp"

namespace cim {
namespace {
CIM_REGISTER(401, bind_per_head_memory);
}
}  // namespace cim
