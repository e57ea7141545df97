// Binding registry: every group registers its binder from its own translation unit,
// so adding a group never touches a shared file. Binders run in ascending order
// (subsystem number * 100 + local rank), which keeps base classes ahead of their
// subclasses and the bound types ahead of the defaults that name them.
#pragma once
#include <pybind11/pybind11.h>

namespace cim {

using BindFn = void (*)(pybind11::module_ &);

struct Registrar {
    Registrar(int order, const char *name, BindFn fn);
};

void run_registrations(pybind11::module_ &m);

}  // namespace cim

#define CIM_CONCAT_INNER(a, b) a##b
#define CIM_CONCAT(a, b) CIM_CONCAT_INNER(a, b)
// CIM_REGISTER(order, fn): run fn(m) while the extension module is created.
#define CIM_REGISTER(order, fn) \
    static ::cim::Registrar CIM_CONCAT(cim_registrar_, __LINE__)(order, #fn, fn)
