// Private hooks of the address module on the extension (not in the package namespace),
// so tests can hold it against the interpreter's own `ipaddress`.
#include <pybind11/pybind11.h>

#include <string>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/net/ip_address.hpp"

namespace cim::net {
namespace {
namespace py = pybind11;

py::object describe(const std::string &text) {
    auto a = parse_address(text);
    if (!a) return py::none();
    return py::make_tuple(a->version, canonical(*a), is_loopback(*a), is_link_local(*a), is_private(*a));
}

py::object network(const std::string &text, bool strict) {
    auto n = parse_network(text, strict);
    if (!n) return py::none();
    Address base;
    base.version = n->version;
    base.bytes = n->base;
    return py::make_tuple(n->version, canonical(base), n->prefix);
}

py::object network_contains(const std::string &net, const std::string &addr) {
    // Parsed without strict, so a network written with host bits set still works. An IPv4 address
    // tested against an IPv6 network gives False, since None is kept for text that does not parse.
    auto n = parse_network(net, false);
    auto a = parse_address(addr);
    if (!n || !a) return py::none();
    return py::bool_(contains(*n, *a));
}

void bind_net(py::module_ &m) {
    m.def("_net_address", &describe, py::arg("text"),
          cim::doc("_net_address(text)", "(version, canonical text, loopback, link-local, private), or None."),
          py::call_guard<cim::NativeRoad>());
    m.def("_net_network", &network, py::arg("text"), py::arg("strict") = false,
          cim::doc("_net_network(text, strict=False)", "(version, network address, prefix), or None."),
          py::call_guard<cim::NativeRoad>());
    m.def("_net_contains", &network_contains, py::arg("network"), py::arg("address"),
          cim::doc("_net_contains(network, address)", "Whether the address lies in the network; None when either does not parse."),
          py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2600, bind_net);

}  // namespace
}  // namespace cim::net
