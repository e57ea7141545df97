// Peer links of CohesiveAgentDeployment: registration by address, the discovery road's
// connect, the live-link test, the sweep of dead links and the bookkeeping of a link's
// keep-alive. The coroutines that wait around these steps live in _deployment.py.
#include <pybind11/pybind11.h>

#include <string>

#include "agents/deploy/deploy_bind.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim::deploy {

std::string peer_key(py::handle host, py::handle port) { return pystr(host) + ":" + pystr(port); }

py::dict snapshot(py::handle mapping) {
    return cim::builtin("dict")(mapping);
}

bool socket_alive(py::handle sock) {
    if (sock.is_none() || !truthy(sock)) return false;
    py::object err;
    return guarded([&] { sock.attr("getpeername")(); }, err);
}

namespace {

py::object entry_get(py::handle entry, const char *key) {
    return py::reinterpret_borrow<py::object>(entry).attr("get")(key, py::none());
}

void close_quietly(py::handle sock) {
    if (sock.is_none()) return;
    py::object err;
    guarded([&] { sock.attr("close")(); }, err);
}

// A port as the interpreter's int() gives it. With `exact`, only an int or a float
// (never a subclass such as bool) is taken; otherwise any real number is.
py::int_ port_value(py::handle v, const char *name, bool exact) {
    bool number = exact ? (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()))
                        : (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()));
    if (!number) raise_arg_type(name, "int", v);
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    return py::int_(cim::builtin("int")(v));
}

// The checked (host, port) of the discovery road's connect.
py::tuple peer_args(py::object /*self*/, py::object host, py::object port) {
    check_exact_builtin(host, "str", "host");
    return py::make_tuple(host, port_value(port, "port", false));
}

// The host's own agent-link port on a name of this host (port 0 stands for any port).
bool is_self_peer(py::handle self, py::handle host, py::handle port) {
    std::string h = host.cast<std::string>();
    bool own_name = h == "127.0.0.1" || h == "localhost" || h == "0.0.0.0" ||
                    self.attr("local_ips").attr("__contains__")(host).cast<bool>();
    if (!own_name) return false;
    py::object own_port = py::getattr(link_of(self), "port", py::none());
    return port.equal(py::int_(0)) || (!own_port.is_none() && port.equal(own_port));
}

// Registry walk of the discovery road: a live record answers at once; a dead one (its
// socket gone) is closed and dropped so that a fresh connection can replace it.
bool take_live_link(py::handle self, py::handle host, py::handle port) {
    py::object agents = link_of(self).attr("remote_agents");
    py::list snapshot = py::list(agents.attr("items")());
    bool live = false;
    for (py::handle item : snapshot) {
        py::tuple pair = unpack(item, 2);
        py::object rec = pair[1];
        if (!PyDict_Check(rec.ptr())) continue;
        if (!entry_get(rec, "host").equal(host) || !entry_get(rec, "port").equal(port)) continue;
        py::object sock = entry_get(rec, "sock");
        if (socket_alive(sock)) {
            live = true;
            break;
        }
        close_quietly(sock);
        agents.attr("pop")(pair[0], py::none());
    }
    return live;
}

// Writes the KnownPeerEntry and starts the link's keep-alive on the running loop; the
// entry is in place before the loop is asked for (the order callers rely on).
void record_peer(py::object self, py::object host, py::object port, py::object sock) {
    py::dict entry;
    entry["host"] = host;
    entry["port"] = port;
    entry["sock"] = sock;
    entry["last_seen"] = py::module_::import("datetime").attr("datetime").attr("now")();
    entry["connected"] = true;
    self.attr("_known_peers")[py::str(peer_key(host, port))] = entry;
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object task = loop.attr("create_task")(self.attr("_handle_peer_communication")(host, port, sock));
    self.attr("_peer_tasks").attr("append")(task);
}

bool connect_peer_now(py::object self, py::object host, py::object port) {
    const std::string key = peer_key(host, port);
    py::object connecting = self.attr("_connecting_to");
    py::str pkey(key);
    bool added = false;
    bool result = false;
    py::object err;
    auto release = [&] {
        if (!added) return;
        py::object ignored;
        guarded([&] { connecting.attr("discard")(pkey); }, ignored);
    };
    bool ok;
    try {
        ok = guarded(
            [&] {
                if (connecting.contains(pkey)) {
                    print_line("[\xe2\x9a\xa0\xef\xb8\x8f] Already connecting to " + key + ", skipping");
                    return;
                }
                connecting.attr("add")(pkey);
                added = true;
                if (take_live_link(self, host, port)) {
                    logger().attr("debug")("[=+=] Already connected to " + key);
                    result = true;
                    return;
                }
                logger().attr("info")("\xf0\x9f\x94\x97 Connecting to peer " + key);
                py::object sock = link_of(self).attr("connect_to_agent")(host, port);
                if (truthy(sock)) {
                    logger().attr("info")("\xe2\x9c\x85 Connected to peer " + key);
                    record_peer(self, host, port, sock);
                    result = true;
                } else {
                    logger().attr("warning")("[\xe2\x9d\x8c] Failed to connect to " + key);
                }
            },
            err);
    } catch (...) {
        release();
        throw;
    }
    release();
    if (!ok) {
        logger().attr("error")("[-] Peer connection error " + key + " - " + pystr(err));
        return false;
    }
    return result;
}

// Checks and self test of a registration, then the trust entry; the normalised
// (host, port) to connect to, or None for this host's own link.
py::object begin_registration(py::object self, py::object host, py::object port, py::object api_key) {
    check_exact_builtin(host, "str", "host");
    py::int_ p = port_value(port, "port", true);
    check_exact_builtin(api_key, "str", "api_key", true);
    const std::string key = peer_key(host, p);
    if (is_self_peer(self, host, p)) {
        print_line("[\xe2\x9d\x8c] Cannot add self as peer (" + key + ")");
        return py::none();
    }
    if (!api_key.is_none() && py::len(api_key) > 0) link_of(self).attr("add_trusted_agent")(py::str(key), api_key);
    return py::make_tuple(host, p);
}

bool finish_registration(py::object self, py::object host, py::object port, py::object sock) {
    const std::string key = peer_key(host, port);
    if (!truthy(sock)) {
        logger().attr("error")("[-] Failed to add peer " + key);
        return false;
    }
    record_peer(self, host, port, sock);
    logger().attr("info")("\xe2\x9c\x85 Manually added peer " + key);
    return true;
}

bool add_peer(py::object self, py::object host, py::object port, py::object api_key) {
    py::object target = begin_registration(self, host, port, api_key);
    if (target.is_none()) return false;
    py::tuple hp = target;
    py::object sock = link_of(self).attr("connect_to_agent")(hp[0], hp[1]);
    return finish_registration(self, hp[0], hp[1], sock);
}

// Done-callback of a connect that outlived its wait: a link made late is recorded and
// kept alive like any other.
void adopt_late_link(py::object self, py::object host, py::object port, py::object future) {
    if (truthy(future.attr("cancelled")())) return;
    if (!future.attr("exception")().is_none()) return;
    py::object sock = future.attr("result")();
    if (truthy(sock)) finish_registration(self, host, port, sock);
}

bool live_link(py::object self, py::object host, py::object port) {
    py::list snapshot = py::list(link_of(self).attr("remote_agents").attr("values")());
    for (py::handle rec : snapshot) {
        if (!PyDict_Check(rec.ptr())) continue;
        bool match = false;
        py::object err;
        guarded([&] { match = entry_get(rec, "host").equal(host) && entry_get(rec, "port").equal(port); }, err);
        if (match && socket_alive(entry_get(rec, "sock"))) return true;
    }
    return false;
}

// Drops every registry record whose socket is gone (never the pipeline's own "local"),
// closes that socket and marks the matching known peer not connected.
void sweep_dead_links(py::object self) {
    py::object agents = link_of(self).attr("remote_agents");
    py::list snapshot = py::list(agents.attr("items")());
    py::list dead;
    for (py::handle item : snapshot) {
        py::tuple pair = unpack(item, 2);
        if (PyUnicode_Check(pair[0].ptr()) && pair[0].cast<std::string>() == "local") continue;
        py::object rec = pair[1];
        py::object sock = PyDict_Check(rec.ptr()) ? entry_get(rec, "sock") : py::none();
        if (sock.is_none()) {
            dead.append(pair);
            continue;
        }
        py::object err;
        if (!guarded([&] { sock.attr("getpeername")(); }, err)) {
            print_line("[=] Dead connection detected: " + pystr(pair[0]));
            dead.append(pair);
        }
    }
    py::object known = self.attr("_known_peers");
    for (py::handle item : dead) {
        py::tuple pair = unpack(item, 2);
        print_line("[=] Removing dead connection: " + pystr(pair[0]));
        py::object err;
        guarded([&] { agents.attr("__delitem__")(pair[0]); }, err);
        py::object rec = pair[1];
        if (!PyDict_Check(rec.ptr())) continue;
        close_quietly(entry_get(rec, "sock"));
        py::str key(peer_key(entry_get(rec, "host"), entry_get(rec, "port")));
        if (known.contains(key)) {
            py::object entry = known[key];
            if (PyDict_Check(entry.ptr())) entry[py::str("connected")] = false;
        }
    }
}

// One keep-alive look at a link: the peer-address query raises once the link is gone.
void peer_link_check(py::object /*self*/, py::object sock) {
    py::object addr = sock.attr("getpeername")();
    print_line("[==] Peer name: " + pystr(addr));
}

void peer_link_ended(py::object self, py::object host, py::object port, py::object sock) {
    py::str key(peer_key(host, port));
    py::object known = self.attr("_known_peers");
    if (known.contains(key)) known[key][py::str("connected")] = false;
    sock.attr("close")();
}

void bind_deploy_links(py::module_ &m) {
    py::object cls = m.attr("_DeploymentCore");
    add_method(cls, "add_peer", &add_peer, py::arg("host"), py::arg("port"), py::arg("api_key") = py::none(),
               cim::doc("add_peer(self, host, port, api_key=None)"));
    add_method(cls, "_peer_args", &peer_args, py::arg("host"), py::arg("port"), cim::doc("_peer_args(self, host, port)"));
    add_method(cls, "_connect_peer_now", &connect_peer_now, py::arg("host"), py::arg("port"),
               cim::doc("_connect_peer_now(self, host, port)"));
    add_method(cls, "_begin_registration", &begin_registration, py::arg("host"), py::arg("port"), py::arg("api_key"),
               cim::doc("_begin_registration(self, host, port, api_key)"));
    add_method(cls, "_finish_registration", &finish_registration, py::arg("host"), py::arg("port"), py::arg("sock"),
               cim::doc("_finish_registration(self, host, port, sock)"));
    add_method(cls, "_adopt_late_link", &adopt_late_link, py::arg("host"), py::arg("port"), py::arg("future"),
               cim::doc("_adopt_late_link(self, host, port, future)"));
    add_method(cls, "_live_link", &live_link, py::arg("host"), py::arg("port"), cim::doc("_live_link(self, host, port)"));
    add_method(cls, "_sweep_dead_links", &sweep_dead_links, cim::doc("_sweep_dead_links(self)"));
    add_method(cls, "_peer_link_check", &peer_link_check, py::arg("sock"), cim::doc("_peer_link_check(self, sock)"));
    add_method(cls, "_peer_link_ended", &peer_link_ended, py::arg("host"), py::arg("port"), py::arg("sock"),
               cim::doc("_peer_link_ended(self, host, port, sock)"));
}

}  // namespace

CIM_REGISTER(3003, bind_deploy_links);

}  // namespace cim::deploy
