// Attaching methods to the deployment's native base class from several translation units.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/pyutil.hpp"

namespace cim::deploy {
namespace py = pybind11;

// Every method is a native road (core/pyutil.hpp): a program that ends with one in flight on
// another thread waits for it, and one entered after the exit began parks at its door.
template <typename F, typename... Extra>
void add_method(py::object cls, const char *name, F &&fn, const Extra &...extra) {
    cls.attr(name) = py::cpp_function(std::forward<F>(fn), py::name(name), py::is_method(cls),
                                      py::sibling(py::getattr(cls, name, py::none())),
                                      py::call_guard<cim::NativeRoad>(), extra...);
}

// The text that keys a peer everywhere: host, a colon, the port (both in their str form).
std::string peer_key(py::handle host, py::handle port);
// A new dict with the mapping's current items (the link's threads change the registry).
py::dict snapshot(py::handle mapping);
// True when `sock` is set and can still name its peer (a reset or closed link cannot).
bool socket_alive(py::handle sock);
// The agent link this deployment serves and dials with: its own (`_link`, set when several
// agents share one pipeline) or else the pipeline's.
py::object link_of(py::handle self);

}  // namespace cim::deploy
