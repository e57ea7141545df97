// IntegratedPipeline: a plain class (metaclass `type`, no base of its own) whose state lives
// in the instance dictionary. Its constructor and methods are native functions attached by
// the binders of each pipeline subsystem; being an ordinary class, its __init__ is an
// ordinary method that a second call on a built object reaches.
#include <pybind11/pybind11.h>

#include "core/registry.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::pipeline {
namespace {

void bind_pipeline_class(py::module_ &m) {
    py::dict ns;
    ns["__module__"] = py::str("CorvantisIntegratedModule");
    ns["__qualname__"] = py::str("IntegratedPipeline");
    ns["__doc__"] = py::none();
    py::object builtins_type = cim::builtin("type");
    m.attr("IntegratedPipeline") =
        builtins_type("IntegratedPipeline", py::make_tuple(cim::builtin("object")), ns);
}

CIM_REGISTER(1800, bind_pipeline_class);

}  // namespace

py::object pipeline_class(py::module_ &m) { return m.attr("IntegratedPipeline"); }

bool is_own_attr(py::handle obj, const char *name, py::handle owner) {
    auto *owner_type = reinterpret_cast<PyTypeObject *>(owner.ptr());
    if (!PyType_Check(owner.ptr()) || !PyObject_TypeCheck(obj.ptr(), owner_type)) return false;
    py::str key(name);
    PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
    if (dict && *dict && PyDict_Contains(*dict, key.ptr()) == 1) return false;
    PyObject *own = PyDict_GetItemWithError(owner_type->tp_dict, key.ptr());
    return own && _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr()) == own;
}

bool is_own_method(py::handle pipeline, const char *name) {
    static PyObject *cls = nullptr;
    if (!cls) cls = py::object(py::module_::import("CorvantisIntegratedModule._core").attr("IntegratedPipeline")).release().ptr();
    return is_own_attr(pipeline, name, cls);
}

}  // namespace cim::pipeline
