// The fallback agent's server: a listener on 127.0.0.1 only, an accept loop that hands
// each admitted connection to a daemon thread, where the TLS handshake runs under a
// deadline and the dialogue ("auth", then "predict" and "ping") follows. TLS is borrowed
// from the agent link; without it the server does not listen.
#include <algorithm>
#include <string>

#include "agents/fallback/agent.hpp"
#include "agents/link/link_core.hpp"
#include "core/model_lock.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::fallback {
namespace {

const char *kPrefix = "[ConsecutivePeerAgent] ";

void say(const std::string &text) { print_line(kPrefix + text); }

bool is_type(py::handle message, const char *type) {
    py::object t = message.attr("get")("type");
    return PyUnicode_Check(t.ptr()) && t.equal(py::str(type));
}

void close_quietly(py::handle sock) {
    py::object err;
    guarded([&] { sock.attr("close")(); }, err);
}

py::object start_thread(py::object target) { return cim::link::start_small_thread(target, py::tuple()); }

py::dict session_table(AgentCore &c) {
    if (c.sessions.is_none()) c.sessions = py::dict();
    return py::reinterpret_borrow<py::dict>(c.sessions);
}

// Records the socket the calling conversation thread serves, so a stop can wake it.
void track(py::handle self, py::handle sock) {
    session_table(core_of(self))[py::module_::import("threading").attr("current_thread")()] = sock;
}

// The connection the calling thread serves: its id among the unauthenticated ones (0 once
// it has authenticated, or outside a connection thread) and whether it holds a conversation.
struct ConnectionState {
    std::uint64_t id = 0;
    bool counted = false;
};
thread_local ConnectionState tl_connection;

// Removes an unauthenticated connection's record; false when it was displaced already.
bool forget_unauthenticated(AgentCore &c, std::uint64_t id) {
    for (auto it = c.unauthenticated.begin(); it != c.unauthenticated.end(); ++it)
        if (it->first == id) {
            c.unauthenticated.erase(it);
            return true;
        }
    return false;
}

void note_socket(AgentCore &c, std::uint64_t id, py::handle sock) {
    for (auto &entry : c.unauthenticated)
        if (entry.first == id) entry.second = py::reinterpret_borrow<py::object>(sock);
}

// The peer proved the secret: its connection leaves the unauthenticated ones and takes a
// conversation slot, if one is free. False when the connection is to be closed.
bool admit_conversation(py::handle self, const std::string &who) {
    ConnectionState &st = tl_connection;
    if (st.id == 0) return true;  // not served by the accept loop: nothing is counted
    AgentCore &c = core_of(self);
    const bool held = forget_unauthenticated(c, st.id);
    st.id = 0;
    if (!held) return false;  // displaced meanwhile: its socket is shut already
    if (c.conversations >= kMaxConversations) {
        say("Too many conversations, closing connection from " + who);
        return false;
    }
    c.conversations += 1;
    st.counted = true;
    return true;
}

// Frees what the connection holds however it ends.
struct Slot {
    py::object self;
    explicit Slot(py::object s, std::uint64_t id) : self(std::move(s)) { tl_connection = ConnectionState{id, false}; }
    ~Slot() {
        AgentCore &c = core_of(self);
        if (tl_connection.counted) c.conversations -= 1;
        if (tl_connection.id != 0) forget_unauthenticated(c, tl_connection.id);
        tl_connection = ConnectionState{};
        if (!c.sessions.is_none()) {
            py::object err;
            guarded([&] { session_table(c).attr("pop")(py::module_::import("threading").attr("current_thread")(), py::none()); },
                    err);
        }
    }
};

// A positive number set on the instance under `name` (tests shorten the waits), else `fallback`.
double seconds_setting(py::handle self, const char *name, double fallback) {
    py::object v = py::getattr(self, name, py::none());
    if ((PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) && !PyBool_Check(v.ptr()) && as_double(v) > 0) return as_double(v);
    return fallback;
}

double read_deadline(py::handle self) { return seconds_setting(self, "_read_deadline", kReadDeadline); }

double monotonic() { return as_double(py::module_::import("time").attr("monotonic")()); }

void handle_client(py::object self, py::object client, py::object addr) {
    const std::string who = text_of(addr);
    say("Client connected from " + who);
    py::object err;
    bool ok = guarded(
        [&] {
            py::object first = self.attr("_receive_message")(client);
            if (first.is_none() || !truthy(first)) {
                say("No authentication message from peer " + who);
                return;
            }
            // The signed, fresh "auth" is the proof of the shared secret; a token, if
            // any, is not read: the secret never travels.
            if (!is_type(first, "auth")) {
                say("Auth failed from " + who);
                return;
            }
            if (!admit_conversation(self, who)) return;
            py::dict accepted;
            accepted["type"] = "auth_response";
            accepted["status"] = "ok";
            self.attr("_send_message")(client, accepted);
            // A silent peer gives its slot back after the read deadline.
            client.attr("settimeout")(read_deadline(self));
            while (truthy(self.attr("running")) && !_Py_IsFinalizing()) {
                py::object message = self.attr("_receive_message")(client);
                if (message.is_none()) break;
                if (is_type(message, "predict")) {
                    py::object text = message.attr("get")("text", "");
                    say("Received prediction request!");
                    py::object result =
                        py::module_::import("asyncio").attr("run")(self.attr("predict_local")(text));
                    py::dict reply;
                    reply["type"] = "predict_response";
                    reply["prediction"] = result["prediction"];
                    reply["confidence"] = result["confidence"];
                    self.attr("_send_message")(client, reply);
                } else if (is_type(message, "ping")) {
                    py::dict pong;
                    pong["type"] = "pong";
                    self.attr("_send_message")(client, pong);
                } else {
                    // A type this agent does not serve is refused, so the asker does not wait.
                    py::dict refused;
                    refused["type"] = "error";
                    refused["error"] = "Unknown message type";
                    refused["message_type"] = message.attr("get")("type");
                    self.attr("_send_message")(client, refused);
                }
            }
        },
        err);
    if (!ok) say("Client handler error: " + text_of(err));
    close_quietly(client);
    say("Client disconnected from " + who);
}

// Handler thread body: the TLS handshake and the first message under one deadline, then
// the dialogue.
void converse(py::object self, py::object client, py::object addr, py::object context, std::uint64_t id) {
    Slot slot(self, id);
    track(self, client);
    const double handshake = seconds_setting(self, "_handshake_deadline", kHandshakeDeadline);
    const double until = monotonic() + handshake;
    py::object conn, err;
    // Wrapping detaches the plain socket, so the wrapped one is recorded before the handshake
    // starts: a stop (or a newer connection displacing this one) then wakes it through it.
    bool ok = guarded(
        [&] {
            client.attr("settimeout")(handshake);
            conn = context.attr("wrap_socket")(client, py::arg("server_side") = true,
                                               py::arg("do_handshake_on_connect") = false);
        },
        err);
    if (!ok) {
        say("Server error: " + text_of(err));
        close_quietly(client);
        return;
    }
    track(self, conn);
    note_socket(core_of(self), id, conn);
    if (!truthy(self.attr("running"))) {
        close_quietly(conn);
        return;
    }
    if (!guarded(
            [&] {
                sliced_handshake(conn);
                // The first message must come within what is left of the same deadline.
                conn.attr("settimeout")(std::max(0.001, until - monotonic()));
            },
            err)) {
        if (truthy(self.attr("running"))) say("Server error: " + text_of(err));
        close_quietly(conn);
        return;
    }
    self.attr("_handle_client")(conn, addr);
}

void server_loop(py::object self, py::object context, std::uint64_t generation) {
    py::module_ socket = py::module_::import("socket");
    py::object listener = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    // The listener is this thread's own until it listens: a stop meanwhile finds no socket to
    // close under a bind or listen in flight, and is seen by the generation check below.
    try {
        listener.attr("setsockopt")(socket.attr("SOL_SOCKET"), socket.attr("SO_REUSEADDR"), 1);
        listener.attr("bind")(py::make_tuple("127.0.0.1", self.attr("port")));
        listener.attr("settimeout")(1.0);
        listener.attr("listen")(5);
    } catch (...) {
        close_quietly(listener);
        throw;  // a set-up failure ends the thread, reported as the interpreter reports it
    }
    self.attr("server_socket") = listener;
    AgentCore &c = core_of(self);
    if (c.generation != generation) {  // stopped while setting up
        close_quietly(listener);
        return;
    }
    self.attr("running") = true;
    say("Server listening on port " + text_of(self.attr("port")) + "!");
    auto serving = [&] { return truthy(self.attr("running")) && c.generation == generation; };
    while (serving()) {
        py::object pair, err;
        bool ok = guarded([&] { pair = listener.attr("accept")(); }, err);
        if (!ok) {
            if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_TimeoutError)) continue;
            if (!serving()) break;
            say("Server error: " + text_of(err));
            if (as_index(listener.attr("fileno")()) < 0) break;  // closed under us: nothing more to accept
            continue;
        }
        py::object client = pair[py::int_(0)], addr = pair[py::int_(1)];
        if (!serving()) {  // the stop came while this connection was accepted
            close_quietly(client);
            break;
        }
        if (!self.attr("allowed_ips").contains(addr[py::int_(0)])) {
            say("Rejected connection from " + text_of(addr));
            close_quietly(client);
            continue;
        }
        if (c.conversations >= kMaxConversations) {
            say("Too many conversations, closing connection from " + text_of(addr));
            close_quietly(client);
            continue;
        }
        // Unauthenticated connections are held apart from conversations; at their bound the
        // oldest makes room, so a client that never authenticates cannot keep one out.
        while (static_cast<int>(c.unauthenticated.size()) >= kMaxUnauthenticated) {
            py::object oldest = c.unauthenticated.front().second;
            c.unauthenticated.pop_front();
            say("Too many unauthenticated connections, closing the oldest");
            cim::link::wake_socket(oldest);
        }
        const std::uint64_t id = ++c.next_connection;
        c.unauthenticated.emplace_back(id, client);
        py::object target = py::cpp_function(
            [self, client, addr, context, id]() { converse(self, client, addr, context, id); });
        ok = guarded([&] {
            py::object thread = start_thread(target);
            py::dict table = session_table(c);
            if (!table.contains(thread)) table[thread] = client;
        }, err);
        if (!ok) {
            forget_unauthenticated(c, id);
            say("Server error: " + text_of(err));
            close_quietly(client);
        }
    }
    close_quietly(listener);
}

void start_server(py::object self) {
    if (keyless(self)) {
        say("No secret key: fallback link disabled");
        return;
    }
    AgentCore &c = core_of(self);
    ModelLock serialised(&c.run_mu);
    if (!c.server_thread.is_none() && truthy(c.server_thread.attr("is_alive")()) &&
        c.thread_generation == c.generation)
        return;  // a server of this agent is already setting up or serving
    py::object context, err;
    bool ok = guarded(
        [&] {
            py::object link = self.attr("pipeline").attr("distribution");
            context = link.attr("ssl_context");
            if (!truthy(link.attr("enable_ssl")) || context.is_none())
                throw py::value_error("the agent link has no TLS server context");
        },
        err);
    if (!ok) {
        say("Server not started: " + text_of(err));
        return;
    }
    const std::uint64_t generation = c.generation;
    py::object target = py::cpp_function([self, context, generation]() { server_loop(self, context, generation); });
    c.server_thread = start_thread(target);
    c.thread_generation = generation;
    cim::link::stop_at_exit(self);
}

void stop_server(py::object self) {
    // One start or stop at a time: a start replacing the server thread while a stop joins
    // it would leave that stop joining a thread it no longer holds.
    ModelLock serialised(&core_of(self).run_mu);
    self.attr("running") = false;
    core_of(self).generation += 1;
    say("Initiating Server shutdown...");
    py::object err;
    bool ok = guarded(
        [&] {
            PyLockHold hold(self.attr("_lock"));
            py::module_ socket = py::module_::import("socket");
            py::object peers = self.attr("connected_peers");
            for (auto item : py::list(peers.attr("values")())) {
                py::object ignored;
                // Closed even when the shut-down fails, so no descriptor is left behind.
                guarded([&] { item["sock"].attr("shutdown")(socket.attr("SHUT_RDWR")); }, ignored);
                guarded([&] { item["sock"].attr("close")(); }, ignored);
            }
            peers.attr("clear")();
            py::object listener = self.attr("server_socket");
            if (!listener.is_none()) {
                // Shutting the listener down wakes a thread waiting in accept and frees the
                // port at once, so a later start can bind it again.
                py::object ignored, close_err;
                guarded([&] { listener.attr("shutdown")(socket.attr("SHUT_RDWR")); }, ignored);
                if (!guarded([&] { listener.attr("close")(); }, close_err))
                    say("Cant close socket: " + text_of(close_err));
            }
            say("Server Successfully Stopped listening !");
        },
        err);
    if (!ok) say("Error closing socket: " + text_of(err));
    // Every thread of the server ends before the stop returns: the accept loop sees the
    // new generation, each conversation its socket shut down.
    AgentCore &c = core_of(self);
    py::object current = py::module_::import("threading").attr("current_thread")();
    py::object monotonic = py::module_::import("time").attr("monotonic");
    const double limit = as_double(monotonic()) + 5.0;
    bool all_ended = true;
    auto join = [&](py::handle t) {
        if (t.is(current)) return;
        py::object ignored;
        guarded([&] { t.attr("join")(std::max(0.0, limit - as_double(monotonic()))); }, ignored);
        if (truthy(t.attr("is_alive")())) all_ended = false;
    };
    // The accept loop ends first, so no conversation starts after the sessions are taken.
    py::object server = c.server_thread;
    if (!server.is_none()) join(server);
    py::list threads;
    if (!c.sessions.is_none())
        for (auto item : py::list(session_table(c).attr("items")())) {  // a copy: threads leave meanwhile
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            cim::link::wake_socket(pair[1]);
            threads.append(pair[0]);
        }
    for (auto t : threads) join(t);
    if (all_ended) cim::link::stopped_cleanly(self);
}

}  // namespace

bool unauthenticated_thread() { return tl_connection.id != 0; }

namespace {

void bind_server(py::module_ &m) {
    auto cls = agent_class(m);
    cls.def("start_server", &start_server, cim::doc("start_server(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_handle_client", &handle_client, py::arg("client"), py::arg("addr"),
            cim::doc("_handle_client(self, client, addr)"), py::call_guard<cim::NativeRoad>());
    cls.def("stop_server", &stop_server, cim::doc("stop_server(self)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2903, bind_server);

}  // namespace
}  // namespace cim::fallback
