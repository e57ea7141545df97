// One place where C++ failures that reach a caller get a sentence a caller can act on. A
// failed conversion of a Python value says only "Unable to cast Python instance of type X to
// C++ type '?'" and an exhausted allocation only "std::bad_alloc"; both come from a value the
// caller handed in (a wrong type, an absurd size), so they become the interpreter's TypeError
// and MemoryError with the type that was given.
#include <pybind11/pybind11.h>

#include <new>
#include <string>

#include "core/registry.hpp"

namespace cim {
namespace {
namespace py = pybind11;

// "<class 'list'>" -> "list" inside pybind11's conversion text; the whole text when absent.
std::string given_type(const std::string &text) {
    const std::string mark = "instance of type <class '";
    const auto at = text.find(mark);
    if (at == std::string::npos) return {};
    const auto start = at + mark.size();
    const auto end = text.find('\'', start);
    return end == std::string::npos ? std::string() : text.substr(start, end - start);
}

void translate(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const py::cast_error &e) {
        const std::string got = given_type(e.what());
        const std::string text =
            got.empty() ? std::string("a value has the wrong type for this call: ") + e.what()
                        : "a value of type '" + got + "' was given where this call needs another type " +
                              "(check the types of the arguments and of the attributes it reads)";
        PyErr_SetString(PyExc_TypeError, text.c_str());
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError,
                        "not enough memory for this call: a size or count given to it is too large");
    }
}

// Registered last, so it is asked first; what it does not know goes on to pybind11's own.
void bind_error_texts(py::module_ &) { py::register_exception_translator(&translate); }

}  // namespace

CIM_REGISTER(99990, bind_error_texts);

}  // namespace cim
