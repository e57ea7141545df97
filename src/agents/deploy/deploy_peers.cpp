// Known-peer files and the peer listings of CohesiveAgentDeployment.
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

#include "agents/deploy/deploy_bind.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/files.hpp"

namespace cim::deploy {
namespace {
namespace py = pybind11;

py::list default_pairs(const char *host, int first, int second) {
    py::list out;
    out.append(py::make_tuple(host, first));
    out.append(py::make_tuple(host, second));
    return out;
}

// The "known_peers" list of a peer file; `fallback` when the file does not exist.
py::object load_peer_file(py::object name, py::list fallback) {
    py::object os_path = py::module_::import("os").attr("path");
    // The fallback is returned only when the path is reported as not existing; a file that cannot
    // be opened or parsed raises instead, so a damaged file is not mistaken for a first run.
    if (!truthy(os_path.attr("exists")(name))) return fallback;
    py::object builtins = cim::builtins_module();
    py::object fh = builtins.attr("open")(name, "r");
    py::object doc;
    // The handle is closed on both paths, and a parse error reaches the caller unchanged after the
    // close.
    try {
        doc = py::module_::import("json").attr("load")(fh);
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    if (!PyDict_Check(doc.ptr()))
        throw py::type_error("peer file must hold a JSON object, got " +
                             pystr(py::type::handle_of(doc).attr("__name__")));
    py::dict d = doc;
    // An object without the key means no peers, not the defaults: a file holding {} gives an empty
    // list.
    if (!d.contains("known_peers")) return py::list();
    return d["known_peers"];
}

py::object load_known_peers(py::object self) {
    py::object name = self.attr("peer_config_name");
    print_line("[==] Loading known peers from config: " + pystr(name));
    // The defaults are tuples, while pairs read from JSON arrays arrive as lists, so code using
    // the result has to accept both.
    return load_peer_file(name, default_pairs("127.0.0.1", 5555, 5556));
}

py::object load_consecutive_known_peers(py::object self) {
    return load_peer_file(self.attr("consecutive_peer_config"), default_pairs("127.0.0.1", 5656, 5655));
}

// Written where the loader reads, replaced whole so a failed save keeps the old file.
void save_peer_config(py::object self, py::object peers) {
    check_exact_builtin(peers, "list", "peers");
    py::dict doc;
    doc["known_peers"] = peers;
    // Serialising comes before any file work, so a peer that JSON cannot represent raises here and
    // leaves the existing file as it was.
    std::string text = py::module_::import("json").attr("dumps")(doc, py::arg("indent") = 2).cast<std::string>();
    std::string path = py::str(py::module_::import("os").attr("fspath")(self.attr("peer_config_name"))).cast<std::string>();
    gateway::FileError fe;
    {
        // Path and text are already C++ strings, so nothing in this block touches a Python object
        // while the lock is given up. The error is kept in fe and raised after the block, because
        // raising needs the interpreter again.
        MaybeRelease unlocked;
        fe = gateway::replace_file(path, text);
    }
    if (fe.err) {
        // Given errno, message and filename, Python's OSError picks the matching subclass, so
        // ENOENT surfaces as FileNotFoundError.
        PyErr_SetObject(PyExc_OSError, py::make_tuple(fe.err, std::strerror(fe.err), fe.filename).ptr());
        throw py::error_already_set();
    }
    logger().attr("info")("[==] Saved " + std::to_string(py::len(peers)) + " peers to config");
}

// The fallback stands in for a missing key only; a key stored with None still yields None.
py::object entry_get(py::handle entry, const char *key, py::object fallback) {
    return py::reinterpret_borrow<py::object>(entry).attr("get")(key, fallback);
}

// The count and the per-agent records come from one snapshot, so they agree with each other. The
// known_peers value is the deployment's own mapping rather than a copy, so changes made to it by
// the receiver show up in the deployment.
py::dict get_peers_status(py::object self) {
    py::object agents = link_of(self).attr("remote_agents");
    py::dict snapshot = deploy::snapshot(agents);
    py::dict remote;
    for (auto item : snapshot) {
        py::dict e;
        e["host"] = entry_get(item.second, "host", py::none());
        e["port"] = entry_get(item.second, "port", py::none());
        e["trust"] = entry_get(item.second, "trust", py::float_(1.0));
        remote[item.first] = e;
    }
    py::dict r;
    r["connected_peers"] = py::len(snapshot);
    r["known_peers"] = self.attr("_known_peers");
    r["remote_agents"] = remote;
    return r;
}

void remove_peer(py::object self, py::object host, py::object port) {
    check_exact_builtin(host, "str", "host");
    if (PyUnicode_Check(port.ptr()) || !(PyLong_Check(port.ptr()) || PyFloat_Check(port.ptr())))
        raise_arg_type("port", "int", port);
    // Normalising through int() makes the key match the one written at registration: 5555.0
    // becomes "host:5555", not "host:5555.0". A value outside 64 bits fails in the cast.
    std::int64_t p = py::int_(cim::builtin("int")(port)).cast<std::int64_t>();
    std::string key = host.cast<std::string>() + ":" + std::to_string(p);
    py::object link = link_of(self);
    py::dict snapshot = deploy::snapshot(link.attr("remote_agents"));
    // Walking a copy keeps the iteration valid even if disconnecting changes the registry. The
    // walk stops at the first match, so one call disconnects at most one link.
    for (auto item : snapshot) {
        py::object h = entry_get(item.second, "host", py::none());
        py::object ep = entry_get(item.second, "port", py::none());
        if (!PyUnicode_Check(h.ptr()) || h.cast<std::string>() != host.cast<std::string>()) continue;
        // A record whose port is missing or a string is passed over; a float port still matches,
        // since 5555.0 equals 5555.
        if (!(PyLong_Check(ep.ptr()) || PyFloat_Check(ep.ptr())) || !ep.equal(py::int_(p))) continue;
        link.attr("disconnect_agent")(item.first);
        break;
    }
    py::object known = self.attr("_known_peers");
    // The known-peer entry goes even when no live link matched, so a peer that is already offline
    // can be forgotten too. If the disconnect raises, this step is not reached and the entry
    // stays.
    if (known.contains(py::str(key))) known.attr("pop")(py::str(key));
    logger().attr("info")("[-] Removed peer " + key);
}

// Every remote agent except the pipeline's own entry, port-0 entries and this
// deployment's own link (its port on a name of this host).
py::list list_peers(py::object self) {
    py::object link = link_of(self);
    py::object own_port = py::getattr(link, "port", py::none());
    py::object local_ips = self.attr("local_ips");
    py::dict snapshot = deploy::snapshot(link.attr("remote_agents"));
    py::object datetime = py::module_::import("datetime").attr("datetime");
    py::list out;
    for (auto item : snapshot) {
        // The type test matters because str() of a key that is not a string could also read
        // "local"; such an agent stays listed.
        if (py::str(item.first).cast<std::string>() == "local" && PyUnicode_Check(item.first.ptr())) continue;
        py::object host = entry_get(item.second, "host", py::none());
        py::object port = entry_get(item.second, "port", py::none());
        if (!port.is_none() && port.equal(py::int_(0))) continue;
        // Both port and host must match: with own port 5555, localhost:5555 is hidden but
        // localhost:5556, perhaps a second deployment on this machine, is listed. When the link
        // has no port, nothing is hidden by this test.
        if (!port.is_none() && !own_port.is_none() && port.equal(own_port) && PyUnicode_Check(host.ptr()) &&
            (host.cast<std::string>() == "localhost" || local_ips.contains(host)))
            continue;
        py::object seen = entry_get(item.second, "last_seen", py::none());
        py::dict e;
        e["agent_id"] = item.first;
        e["host"] = host;
        e["port"] = port;
        e["trust"] = entry_get(item.second, "trust", py::float_(1.0));
        // A record without a last_seen time is reported with the current time, so the field is a
        // string from isoformat in each entry.
        e["last_seen"] = (seen.is_none() ? datetime.attr("now")() : seen).attr("isoformat")();
        out.append(e);
    }
    return out;
}

// The class must already be in the module when this runs, or the attribute lookup raises. The
// argument names are what Python callers use as keywords, so they need to stay in step with the
// signatures.
void bind_deploy_peers(py::module_ &m) {
    py::object cls = m.attr("_DeploymentCore");
    add_method(cls, "_load_known_peers", &load_known_peers, cim::doc("_load_known_peers(self)"));
    add_method(cls, "save_peer_config", &save_peer_config, py::arg("peers"), cim::doc("save_peer_config(self, peers)"));
    add_method(cls, "_load_consecutive_known_peers", &load_consecutive_known_peers,
            cim::doc("_load_consecutive_known_peers(self)"));
    add_method(cls, "get_peers_status", &get_peers_status, cim::doc("get_peers_status(self)"));
    add_method(cls, "remove_peer", &remove_peer, py::arg("host"), py::arg("port"), cim::doc("remove_peer(self, host, port)"));
    add_method(cls, "list_peers", &list_peers, cim::doc("list_peers(self)"));
}

}  // namespace

CIM_REGISTER(3002, bind_deploy_peers);

}  // namespace cim::deploy
