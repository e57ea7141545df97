// The IntegratedPipeline class object and the way every pipeline translation unit adds its
// methods to it. The class is created once (registry order 1800); each subsystem's binder
// runs later and attaches its methods with def_method, so no shared file grows per method.
// Methods take the receiver as py::handle: any object serves as `self`, as with the MLP
// family, and sibling methods are reached through it so replacements are honoured.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "core/pylock.hpp"
#include "core/pyutil.hpp"

namespace cim::pipeline {
namespace py = pybind11;

// The bound class (valid once the module's binders up to order 1800 ran).
py::object pipeline_class(py::module_ &m);

// True when obj is an instance of `owner` and obj.<name> is the function `owner` itself
// defines (no instance attribute or subclass override hides it): native code may then take
// the method's road directly instead of calling through the object.
bool is_own_attr(py::handle obj, const char *name, py::handle owner);
// The same with IntegratedPipeline as the owner.
bool is_own_method(py::handle pipeline, const char *name);

// The pipeline memory's lock, held for a scope (core/pylock.hpp).
using cim::MemoryLockHold;

// cls.<name> = a method built from f, with pybind11's argument handling and the extras given
// (py::arg, cim::doc text signatures, ...); an existing attribute of that name becomes its
// overload sibling, as class_::def does. Every method is a native road (core/pyutil.hpp), so a
// program that ends with one in flight on another thread waits for it instead of unwinding it.
template <class Func, class... Extra>
void def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<Func>(f), py::name(name), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), py::call_guard<cim::NativeRoad>(),
                        extra...);
    py::setattr(cls, name, cf);
}

}  // namespace cim::pipeline
