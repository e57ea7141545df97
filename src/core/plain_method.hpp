// Methods that behave as functions written in a class body do: any object may stand in for
// `self` (None included), and __init__ or __setstate__ may run again on a live object or
// from a subclass's __init__. The native part of an instance (when its class has one) is
// made through the class's own default constructor, on demand.
//
//     cim::def_plain(cls, "forward", &forward, cim::doc("forward(self, x)"), py::arg("x"));
//
// The function takes `self` as its first parameter (py::handle); the py::arg list names
// the parameters after it. `doc` comes from cim::doc and carries the text signature.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace cim {
namespace py = pybind11;

// Installs `impl` (a function of self and the rest) as cls.<name>, binding like a function.
void set_plain_method(py::handle cls, const char *name, const py::cpp_function &impl, const char *doc);

// Name pybind11 sees for a plain method (it copies it): __init__ and __setstate__ would make
// pybind11 treat the function as a one-shot constructor, so the inner function carries the
// qualified name "<Class>.__init__", which its argument errors show.
std::string plain_inner_name(py::handle cls, const char *name);

template <class Func, class... Extra>
void def_plain(py::handle cls, const char *name, Func &&f, const char *doc, const Extra &...extra) {
    const std::string inner = plain_inner_name(cls, name);
    py::cpp_function impl(std::forward<Func>(f), py::name(inner.c_str()), py::arg("self").none(true), extra..., doc);
    set_plain_method(cls, name, impl, doc);
}

// A class method whose first parameter is the class.
template <class Func, class... Extra>
void def_plain_classmethod(py::handle cls, const char *name, Func &&f, const char *doc, const Extra &...extra) {
    py::cpp_function impl(std::forward<Func>(f), py::name(name), py::arg("cls"), extra..., doc);
    PyObject *cm = PyClassMethod_New(impl.ptr());
    if (!cm) throw py::error_already_set();
    if (PyObject_SetAttrString(cls.ptr(), name, cm) < 0) {
        Py_DECREF(cm);
        throw py::error_already_set();
    }
    Py_DECREF(cm);
}

// A method name together with the function the class was bound with. `stock(obj)` is true
// when obj.<name> still resolves to that function (no instance attribute, no override in a
// subclass, no monkeypatch on the class), so native code may take its direct road.
class StockMethod {
public:
    explicit StockMethod(const char *name) : name_(name) {}
    void capture(py::handle cls);
    bool stock(py::handle obj) const;
    // obj.<name>: AttributeError when missing, TypeError naming it when not callable.
    py::object get(py::handle obj) const;
    PyObject *key() const;
    const char *name() const { return name_; }

private:
    const char *name_;
    mutable PyObject *key_ = nullptr;  // interned name
    PyObject *fn_ = nullptr;           // the class dictionary entry at binding time
};

// Native part of instances: `cls` must have been given `.def(py::init<>())`; that
// constructor is kept and the class's __init__ is then free to be replaced by a plain one.
void keep_native_constructor(py::handle cls);
// Makes the native part of `self` through the nearest class in its MRO that kept a
// constructor (nothing when it is there already, or when self is a stand-in).
void ensure_native(py::handle self);

}  // namespace cim
