// The fallback agent's peer client: one authenticated TLS connection per peer, kept in
// `connected_peers` and reused; one exchange at a time per peer; a connection whose
// exchange fails is closed and forgotten so the next call connects afresh.
#include <string>

#include "agents/fallback/agent.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::fallback {
namespace {

// Asks one peer for a prediction and returns its answer in the shape of a local one, or None.
// request takes the peer's lock, reuses the cached socket or has connect_peer make an
// authenticated one, then sends one message and reads one reply. Two kinds of lock are at work:
// the per-peer lock is held for the whole exchange, while the agent's _lock is held briefly around
// connected_peers, so a slow peer does not hold up requests to others.
const char *kPrefix = "[ConsecutivePeerAgent] ";

void say(const std::string &text) { print_line(kPrefix + text); }

// The error is dropped because the socket is being given up anyway. Callers use this on failure
// paths, where a second exception would replace the outcome they are about to report.
void close_quietly(py::handle sock) {
    py::object err;
    guarded([&] { sock.attr("close")(); }, err);
}

// The lock that orders exchanges with one peer (made on first use).
py::object peer_lock(py::handle self, const std::string &key) {
    AgentCore &c = core_of(self);
    auto found = c.peer_locks.find(key);
    if (found != c.peer_locks.end()) return found->second;
    // 256 starts a sweep but is not a hard limit: if each lock is held or belongs to a cached
    // peer, none goes and the table grows further.
    if (c.peer_locks.size() >= 256) {
        // Forget the locks nobody holds and whose peer is not cached.
        py::object peers = self.attr("connected_peers");
        for (auto it = c.peer_locks.begin(); it != c.peer_locks.end();) {
            // A held lock has to stay. If it were erased, the next request to that peer would
            // create a second lock and run alongside the exchange in progress.
            if (!truthy(it->second.attr("locked")()) && !peers.contains(py::str(it->first)))
                it = c.peer_locks.erase(it);
            else
                ++it;
        }
    }
    py::object lock = py::module_::import("threading").attr("Lock")();
    c.peer_locks.emplace(key, lock);
    return lock;
}

// A hit means the connection was cached, not that the peer is still there. A dead one shows up
// when the exchange fails; that request returns None and the next one connects again.
py::object cached_sock(py::handle self, const std::string &key) {
    PyLockHold hold(self.attr("_lock"));
    py::object peers = self.attr("connected_peers");
    py::str k(key);
    if (!peers.contains(k)) return py::none();
    return peers[k]["sock"];
}

// Closes and forgets the cached connection of `key` when it is still `sock`.
void drop(py::handle self, const std::string &key, py::handle sock) {
    PyLockHold hold(self.attr("_lock"));
    py::object peers = self.attr("connected_peers");
    py::str k(key);
    if (peers.contains(k)) {
        py::object entry = peers[k];
        py::object held = entry["sock"];
        // Compared by identity, because the entry may by now hold a newer connection under the
        // same key, which must survive.
        if (held.is(sock)) {
            close_quietly(held);
            peers.attr("pop")(k);
            return;
        }
    }
    // Reached when the table has no such entry, for instance after stop_server cleared it, or
    // holds another socket. Closing a Python socket twice does no harm.
    close_quietly(sock);
}

bool is_self(py::handle self, py::handle host, py::handle port) {
    if (!PyUnicode_Check(host.ptr())) return false;
    const std::string h = pystr(host);
    return (h == "127.0.0.1" || h == "localhost" || h == "local") && py::object(self.attr("port")).equal(port);
}

// Connects, authenticates and caches a connection; None on any failure.
py::object connect_peer(py::handle self, py::handle host, py::handle port, const std::string &key, double timeout) {
    py::object sock = py::none(), result = py::none(), err;
    bool ok = guarded(
        [&] {
            py::object context = self.attr("pipeline").attr("distribution").attr("client_ssl_context");
            // TLS never fails open: without the link's client context there is no connection.
            if (context.is_none()) throw py::value_error("the agent link has no TLS client context");
            print_line("[+] Prediction Request is Initiated with SSL.");
            py::module_ socket = py::module_::import("socket");
            py::object raw = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
            // Recorded before connecting, so the failure path below closes the plain socket if the
            // connect fails.
            sock = raw;
            raw.attr("settimeout")(timeout);
            // Port 0 lets the system choose a free source port. The source address is the one
            // agent_init puts in allowed_ips, which the accepting side checks.
            raw.attr("bind")(py::make_tuple("127.0.0.1", 0));
            sliced_connect(raw, py::make_tuple(host, port));
            // Wrapping detaches the plain socket, so sock must now name the wrapped one or the
            // cleanup would close an empty shell. The handshake is put off so that
            // sliced_handshake can run it.
            sock = context.attr("wrap_socket")(raw, py::arg("server_hostname") = host,
                                               py::arg("do_handshake_on_connect") = false);
            sliced_handshake(sock);
            if (is_self(self, host, port)) {
                print_line("[\xE2\x9D\x8C] Requesting to self, ignoring request...");
                close_quietly(sock);
                // This leaves just the lambda: ok is true and result is still None, so the caller
                // gets None without the "failed" message.
                return;
            }
            // The signed, fresh message proves the secret; the secret itself never travels.
            py::dict auth;
            // This must be the first message on the connection; the server ends the dialogue if
            // another type comes first.
            auth["type"] = "auth";
            auth["peer_id"] = self.attr("peer_id");
            if (!truthy(self.attr("_send_message")(sock, auth))) {
                say("Failed to send auth to " + key);
                close_quietly(sock);
                return;
            }
            say("Successfully send Authentication message");
            py::object answer = self.attr("_receive_message")(sock);
            say("Got Authentication response from peer!");
            // No reply, an empty one and a status other than "ok" are treated alike. The reply's
            // type is not looked at.
            if (answer.is_none() || !truthy(answer) || !py::object(answer.attr("get")("status")).equal(py::str("ok"))) {
                close_quietly(sock);
                say("Socket is closed!");
                return;
            }
            say("Received Response from peer");
            py::dict entry;
            entry["sock"] = sock;
            entry["host"] = host;
            entry["port"] = port;
            entry["last_seen"] = py::float_(wall_time());
            {
                // The lock covers the store alone, after the slow network steps, and the
                // connection enters the table only once the peer has accepted it.
                PyLockHold hold(self.attr("_lock"));
                self.attr("connected_peers")[py::str(key)] = entry;
            }
            result = sock;
        },
        err);
    if (!ok) {
        if (!sock.is_none()) close_quietly(sock);
        say("Connection to " + key + " failed: " + text_of(err));
        return py::none();
    }
    return result;
}

py::object request(py::object self, py::object host, py::object port, py::object text, double timeout) {
    if (keyless(self)) return py::none();
    const std::string key = pystr(host) + ":" + pystr(port);
    // Held until the function returns. Replies carry no request number, so two requests sharing a
    // socket could otherwise read each other's answers.
    PyLockHold exchange(peer_lock(self, key));
    py::object sock = cached_sock(self, key);
    if (sock.is_none()) {
        sock = connect_peer(self, host, port, key, timeout);
        if (sock.is_none()) return py::none();
    }
    py::object result = py::none(), err;
    bool ok = guarded(
        [&] {
            py::dict message;
            message["type"] = "predict";
            message["text"] = text;
            message["peer_id"] = self.attr("peer_id");
            // Set on each call, since a reused socket was left without a timeout by the previous
            // exchange and this call may ask for a different one.
            sock.attr("settimeout")(timeout);
            if (!truthy(self.attr("_send_message")(sock, message))) {
                say("Send Prediction request Message Failed!");
                drop(self, key, sock);
                return;
            }
            say("Prediction request Message send successful ");
            py::object answer = self.attr("_receive_message")(sock);
            sock.attr("settimeout")(py::none());
            say("Got Prediction response from peer with address: " + key);
            if (answer.is_none()) {
                // If the connection were kept, a late reply could be taken for the answer to the
                // next request.
                drop(self, key, sock);
                return;
            }
            py::object type = answer.attr("get")("type");
            // Another type, such as the server's "error" reply, is still a complete message, so
            // the connection stays cached and the caller gets None.
            if (!(PyUnicode_Check(type.ptr()) && type.equal(py::str("predict_response")))) return;
            bump(self, "peer_requests");
            py::dict out;
            out["text"] = text;
            out["prediction"] = answer.attr("get")("prediction");
            // A reply without a confidence counts as 0.0, so it cannot beat a local answer above
            // that.
            out["confidence"] = answer.attr("get")("confidence", 0.0);
            out["source"] = "peer_" + key;
            // Assigned last, so an exception while the answer is being built leaves no partial
            // result.
            result = std::move(out);
        },
        err);
    if (!ok) {
        say("Peer request error: " + text_of(err));
        // After an exception it is unknown how much was sent or read, so the connection cannot be
        // reused.
        drop(self, key, sock);
        return py::none();
    }
    return result;
}

void bind_client(py::module_ &m) {
    m.def("_fallback_request", &request, py::arg("agent"), py::arg("peer_host"), py::arg("peer_port"),
          py::arg("text"), py::arg("timeout"), cim::doc("_fallback_request(agent, peer_host, peer_port, text, timeout)"),
          py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2904, bind_client);

}  // namespace
}  // namespace cim::fallback
