#include "core/plain_method.hpp"

#include "core/checks.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace cim {
namespace {

std::mutex g_guard;

// PyMethodDef entries live as long as the functions made from them: kept for the process.
std::deque<PyMethodDef> &method_defs() {
    static std::deque<PyMethodDef> defs;
    return defs;
}

// The outer function's self slot holds the pybind11 function; the call is handed on whole.
PyObject *forward_call(PyObject *impl, PyObject *args, PyObject *kwargs) { return PyObject_Call(impl, args, kwargs); }

std::unordered_map<PyObject *, PyObject *> &constructors() {
    static std::unordered_map<PyObject *, PyObject *> ctors;
    return ctors;
}

}  // namespace

std::string plain_inner_name(py::handle cls, const char *name) {
    if (std::strcmp(name, "__init__") != 0 && std::strcmp(name, "__setstate__") != 0) return name;
    return py::str(cls.attr("__name__")).cast<std::string>() + "." + name;
}

void set_plain_method(py::handle cls, const char *name, const py::cpp_function &impl, const char *doc) {
    py::object fn = impl;
    if (plain_inner_name(cls, name) != name) {
        // The outer function carries the real name, so __name__ and the text signature agree.
        PyMethodDef *def;
        {
            std::lock_guard<std::mutex> lock(g_guard);
            def = &method_defs().emplace_back();
        }
        def->ml_name = name;
        def->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&forward_call));
        def->ml_flags = METH_VARARGS | METH_KEYWORDS;
        def->ml_doc = doc;
        py::object module = py::getattr(cls, "__module__", py::none());
        fn = py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, impl.ptr(), module.ptr()));
        if (!fn) throw py::error_already_set();
    }
    py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
    if (!method) throw py::error_already_set();
    if (PyObject_SetAttrString(cls.ptr(), name, method.ptr()) < 0) throw py::error_already_set();
}

void keep_native_constructor(py::handle cls) {
    py::object ctor = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict)["__init__"];
    constructors()[cls.ptr()] = ctor.release().ptr();
}

void ensure_native(py::handle self) {
    // Already made: nothing to do (a read of the instance's own state, no call).
    if (auto *tinfo = py::detail::get_type_info(Py_TYPE(self.ptr()))) {
        auto v_h = reinterpret_cast<py::detail::instance *>(self.ptr())->get_value_and_holder(tinfo, false);
        if (v_h && v_h.holder_constructed()) return;
    }
    py::tuple mro = py::type::handle_of(self).attr("__mro__");
    for (py::handle t : mro) {
        auto it = constructors().find(t.ptr());
        if (it == constructors().end()) continue;
        // pybind11's constructor leaves an instance whose native part exists as it is.
        py::handle(it->second)(self);
        return;
    }
}

// ---- stock methods -----------------------------------------------------------------------
PyObject *StockMethod::key() const {
    if (!key_) key_ = PyUnicode_InternFromString(name_);
    return key_;
}

py::object StockMethod::get(py::handle obj) const {
    PyObject *r = PyObject_GetAttr(obj.ptr(), key());
    if (!r) throw py::error_already_set();
    py::object f = py::reinterpret_steal<py::object>(r);
    if (!PyCallable_Check(r)) raise_not_callable(name_, f);
    return f;
}

void StockMethod::capture(py::handle cls) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    fn_ = PyDict_GetItemWithError(dict, key());
    if (!fn_) throw std::runtime_error(std::string("method not bound: ") + name_);
    Py_INCREF(fn_);
}

bool StockMethod::stock(py::handle obj) const {
    if (!fn_) return false;
    PyObject **dictptr = _PyObject_GetDictPtr(obj.ptr());
    if (dictptr && *dictptr && PyDict_GetItemWithError(*dictptr, key())) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return _PyType_Lookup(Py_TYPE(obj.ptr()), key()) == fn_;
}

}  // namespace cim
