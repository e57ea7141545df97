// TargetMemoryMixin: class state and methods.
#include "models/target_memory_mixin.hpp"

#include "models/transformer.hpp"
#include "models/transformer_internal.hpp"

namespace cim::transformer {

void bind_target_memory_mixin(py::module_ &m) {
    py::class_<TargetMemoryMixin> cls(m, "TargetMemoryMixin", py::dynamic_attr());
    // class-level state, None until a memory is fitted (instances then hide it)
    cls.attr("target_memory") = py::none();
    cls.attr("target_memory_cfg") = py::none();
    cls.attr("target_memory_fp") = py::none();
}

}  // namespace cim::transformer
