// Helpers shared by the result queue's and the worker pool's native cores: argument
// conversions with the house messages, the request-status members, and log lines that
// are only built when the logger would emit them. Included only by the binding files of
// this folder.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace cim::serving {
namespace py = pybind11;

// Modules this folder reads at every call, imported once (module objects live as long as
// the interpreter; what callers rebind on them is still read at each use).
py::handle mod_time();
py::handle mod_builtins();
py::handle mod_asyncio();
py::handle mod_records();
py::handle mod_package();

double wall_now();

// An integer argument: ints as they are, other numbers truncated toward zero, anything
// else refused with "Argument 'NAME' has incorrect type (expected int, got TYPE)".
py::object int_arg(py::handle v, const char *name);

// Exact-type checks for the two kinds this folder checks on every request (no lookup of
// the type by name), with the house message.
void exact_str(py::handle v, const char *name, bool allow_none = false);
void exact_dict(py::handle v, const char *name);

// A random version-4 UUID in its canonical 36-character text form.
std::string uuid4_text();

// The members of RequestStatus.
struct Statuses {
    py::object pending, processing, completed, failed, timeout;
    Statuses();
    bool finished(py::handle status) const;
};
const Statuses &statuses();

// Same member (enumerations compare by identity; equality as the fallback).
bool same(py::handle a, py::handle b);

// Whether the module logger emits at `level` (logging.DEBUG = 10, INFO = 20, ...).
bool log_enabled(int level);
void log_at(const char *method, const std::string &text);


}  // namespace cim::serving
