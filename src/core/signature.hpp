// Docstrings that carry a CPython text signature, so help() and inspect.signature show
// the parameters of a bound function while __doc__ stays the documentation text alone
// (None where there is none):
//     .def("get_wait_time", &f, py::arg("key") = py::none(),
//          cim::doc("get_wait_time(self, key=None)", "Seconds until ..."))
// The signature names `self` (not `$self`): pybind11 methods reach Python through
// instancemethod objects, and inspect drops a `$self` twice on a bound method.
// pybind11's own generated signatures are off for every binder (run_registrations).
#pragma once

namespace cim {

// "SIGNATURE\n--\n\nDOC", kept for the life of the process. `signature` is the whole
// "name(params)" text; `doc` may be null.
const char *doc(const char *signature, const char *doc = nullptr);

}  // namespace cim
