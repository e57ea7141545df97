// Signed discovery of CohesiveAgentDeployment: the request datagram of one cycle and the
// tests an answer must pass before the deployment connects anywhere. The loop that sends
// and waits (an asyncio datagram endpoint) lives in _deployment.py.
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "agents/deploy/deploy_bind.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/secrets.hpp"

namespace cim::deploy {
namespace {

// An answer counts only when it was signed this close to our own clock.
constexpr double kFreshSeconds = 60.0;

// 32 lowercase hexadecimal characters from the system's secure source.
std::string new_nonce() {
    gateway::Salt raw = gateway::random_salt();
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (int i = 0; i < 16; ++i) {
        out.push_back(hex[raw[i] >> 4]);
        out.push_back(hex[raw[i] & 0x0f]);
    }
    return out;
}

// (nonce, payload bytes) of one cycle's DISCOVERY datagram: the record with its nonce,
// signed over its sorted members, the signature added last.
py::tuple new_discovery_request(py::object self) {
    std::string nonce = new_nonce();
    py::dict record;
    record["type"] = "DISCOVERY";
    record["agent_id"] = cim::builtin("id")(link_of(self));
    record["port"] = self.attr("peer_discovery_port");
    record["timestamp"] = py::module_::import("time").attr("time")();
    record["nonce"] = nonce;
    py::object signature = self.attr("_sign_message")(record);
    record["signature"] = signature;
    py::object text = py::module_::import("json").attr("dumps")(record);
    return py::make_tuple(py::str(nonce), text.attr("encode")("utf-8"));
}

bool is_real_number(py::handle v) {
    return (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) && !PyBool_Check(v.ptr());
}

// The decoded answer when it passes every test (self, trusted network, signature, this
// cycle's nonce, freshness, then the rate limit, so that only authenticated answers
// count against it); None when it is dropped. A payload that is not a JSON object raises.
py::object check_discovery_answer(py::object self, py::object data, py::object host, py::object port,
                                  py::object nonce) {
    check_exact_builtin(host, "str", "host");
    const std::string h = host.cast<std::string>();
    if ((h == "127.0.0.1" || h == "localhost") && port.equal(self.attr("peer_discovery_port"))) {
        print_line("[=] Ignoring self-discovery response");
        return py::none();
    }
    if (!truthy(self.attr("_is_trusted_network")(host))) {
        logger().attr("debug")("[==] Ignoring discovery from untrusted network: " + h);
        return py::none();
    }
    py::object text = data.attr("decode")("utf-8");
    py::object message = py::module_::import("json").attr("loads")(text);
    if (!PyDict_Check(message.ptr()))
        throw py::type_error("discovery answer must be a JSON object, got " +
                             pystr(py::type::handle_of(message).attr("__name__")));
    if (!truthy(self.attr("_verify_signature")(message))) {
        logger().attr("warning")("[=-=] Invalid discovery response signature from " + h);
        return py::none();
    }
    py::dict answer = message;
    py::object got = answer.attr("get")("nonce");
    if (!PyUnicode_Check(got.ptr()) || !got.equal(nonce)) {
        logger().attr("warning")("[=-=] Discovery response from " + h + " does not answer this request");
        return py::none();
    }
    py::object stamp = answer.attr("get")("timestamp");
    double now = py::module_::import("time").attr("time")().cast<double>();
    bool fresh = false;
    if (is_real_number(stamp)) {
        py::object err;
        double t = 0;
        if (guarded([&] { t = as_double(stamp); }, err)) fresh = std::isfinite(t) && std::fabs(now - t) <= kFreshSeconds;
    }
    if (!fresh) {
        logger().attr("warning")("[=-=] Stale discovery response from " + h);
        return py::none();
    }
    if (!truthy(self.attr("_check_discovery_rate_limit")(host))) return py::none();
    return answer;
}

void bind_deploy_discovery(py::module_ &m) {
    py::object cls = m.attr("_DeploymentCore");
    add_method(cls, "_new_discovery_request", &new_discovery_request, cim::doc("_new_discovery_request(self)"));
    add_method(cls, "_check_discovery_answer", &check_discovery_answer, py::arg("data"), py::arg("host"),
               py::arg("port"), py::arg("nonce"), cim::doc("_check_discovery_answer(self, data, host, port, nonce)"));
}

}  // namespace

CIM_REGISTER(3004, bind_deploy_discovery);

}  // namespace cim::deploy
