// _kernel_isa(): which instruction set each kernel family runs with, the cap in force and the
// machine's best, for the tests that run the kernels under each cap.
#include "core/isa.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {
namespace py = pybind11;

void bind_isa(py::module_ &m) {
    m.def(
        "_kernel_isa",
        [] {
            py::dict out;
            for (const auto &[family, road] : isa::family_roads()) out[py::str(family)] = isa::name(road);
            const std::string cap = isa::cap();
            out["cap"] = cap.empty() ? py::object(py::none()) : py::object(py::str(cap));
            out["machine"] = isa::name(isa::machine());
            return out;
        },
        doc("_kernel_isa()",
            "{family: road} for every kernel family built for several instruction sets, with 'cap' (the "
            "CIM_KERNEL_ISA cap in force, or None) and 'machine' (the widest road the processor runs)."),
        py::call_guard<NativeRoad>());
}

}  // namespace

CIM_REGISTER(2, bind_isa);

}  // namespace cim
