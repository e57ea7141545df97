// The server half of the agent link: the listening socket, the accept loop, the handshake of
// each peer on its own thread, the per-client loop and the dispatch by message type, the stop
// of the network side and the one-way broadcast to connected peers. Each connection keeps
// its own identity (its "host:port" key) for its whole life, whatever other peers connect.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::link {
namespace {
bool stopping_at_exit = false;  // set (under the GIL) while the exit stops what is still running

// The key of the connection served by this thread; borrowed from the frame of the function
// that serves the connection, which keeps it alive while it is set.
thread_local PyObject *tl_connection_key = nullptr;

struct ConnectionScope {
    PyObject *previous;
    explicit ConnectionScope(py::handle key) : previous(tl_connection_key) { tl_connection_key = key.ptr(); }
    ~ConnectionScope() { tl_connection_key = previous; }
};

std::string address_pair(py::handle host, py::handle port) { return "(" + pyrepr(host) + ", " + pystr(port) + ")"; }

// Whether a socket error says the peer had already closed the connection.
bool peer_gone(const py::object &err) {
    if (!err || err.is_none()) return false;
    py::object ssl = py::module_::import("ssl");
    for (const char *name : {"SSLEOFError", "SSLZeroReturnError"})
        if (py::isinstance(err, ssl.attr(name))) return true;
    py::object code = py::getattr(err, "errno", py::none());
    if (!PyLong_Check(code.ptr())) return false;
    const long e = PyLong_AsLong(code.ptr());
    return e == ENOTCONN || e == EPIPE || e == ECONNRESET;
}

bool finalizing() { return _Py_IsFinalizing() != 0; }

double monotonic() { return as_double(module_attr("time", "monotonic")()); }

// Connections admitted per remote address at once, unless the link sets its own bound.
constexpr long long kDefaultPerAddress = 16;

long long per_address_limit(py::handle self) {
    py::object v = py::getattr(self, "max_connections_per_address", py::none());
    if (v.is_none() || PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr())) return kDefaultPerAddress;
    return as_index(v);
}

// The session table of the link, made on first use (callers hold session_mu).
py::dict session_table(LinkCore &c) {
    if (!c.sessions || c.sessions.is_none()) c.sessions = py::dict();
    return py::reinterpret_borrow<py::dict>(c.sessions);
}

// Records the socket the calling session thread now serves, so a stop can wake it.
void track_socket(py::handle self, py::handle sock) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    session_table(c)[module_attr("threading", "current_thread")()] = sock;
}

// Connections held at once before they authenticate, unless the link sets its own bound.
constexpr long long kDefaultUnauthenticated = 64;

long long unauthenticated_limit(py::handle self) {
    py::object v = py::getattr(self, "max_unauthenticated_connections", py::none());
    if (v.is_none() || PyBool_Check(v.ptr()) || !PyLong_Check(v.ptr()) || as_index(v) < 1) return kDefaultUnauthenticated;
    return as_index(v);
}

long long authenticated_limit(py::handle self) { return as_index(py::getattr(self, "max_clients", py::int_(64))); }

// Records a connection that has not authenticated yet and returns its id. At the bound for its
// address (the per-address bound) or for all (`max_unauthenticated_connections`), the oldest
// such connection, of this address first, is woken and forgotten: its thread ends at once, and
// a client that never authenticates cannot keep an honest peer of its address out. `displaced`
// tells whether this address was at its bound.
std::uint64_t hold_unauthenticated(py::handle self, const std::string &host, py::handle sock, bool &displaced) {
    LinkCore &c = core(self);
    const long long per_host = per_address_limit(self);
    const long long total = unauthenticated_limit(self);
    ModelLock hold(&c.session_mu);
    displaced = false;
    auto wake_first = [&](auto match) {
        for (auto it = c.unauthenticated.begin(); it != c.unauthenticated.end(); ++it)
            if (match(*it)) {
                py::object sock = it->sock;
                c.unauthenticated.erase(it);
                wake_socket(sock);
                return true;
            }
        return false;
    };
    long long of_host = 0;
    for (auto &u : c.unauthenticated) of_host += u.host == host;
    if (of_host >= std::max<long long>(per_host, 1)) {
        displaced = wake_first([&](const LinkCore::Unauthenticated &u) { return u.host == host; });
    }
    while (static_cast<long long>(c.unauthenticated.size()) >= total)
        wake_first([](const LinkCore::Unauthenticated &) { return true; });
    const std::uint64_t id = ++c.next_connection;
    c.unauthenticated.push_back({id, host, py::reinterpret_borrow<py::object>(sock)});
    return id;
}

// Forgets an unauthenticated connection; false when a newer one displaced it already.
bool forget_unauthenticated(py::handle self, std::uint64_t id) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    for (auto it = c.unauthenticated.begin(); it != c.unauthenticated.end(); ++it)
        if (it->id == id) {
            c.unauthenticated.erase(it);
            return true;
        }
    return false;
}

// The id of the unauthenticated connection served through `sock` (0 when none is recorded).
std::uint64_t unauthenticated_id(py::handle self, py::handle sock) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    for (auto &u : c.unauthenticated)
        if (u.sock.is(sock)) return u.id;
    return 0;
}

void note_unauthenticated_socket(py::handle self, std::uint64_t id, py::handle sock) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    for (auto &u : c.unauthenticated)
        if (u.id == id) u.sock = py::reinterpret_borrow<py::object>(sock);
}

// Whether an authenticated peer of this address may have a session now: at most `max_clients`
// sessions in all, the per-address bound at once and `max_connections_per_minute` begun within
// the last minute. Only authenticated sessions count, so connections that never authenticate
// use up none of it. Counts the session when so.
bool admit_address(py::handle self, const std::string &host, std::string &why) {
    LinkCore &c = core(self);
    long long per_minute = as_index(py::getattr(self, "max_connections_per_minute", py::int_(20)));
    long long at_once = per_address_limit(self);
    long long all = authenticated_limit(self);
    double now = monotonic();
    ModelLock hold(&c.session_mu);
    auto &window = c.admissions[host];
    while (!window.empty() && now - window.front() >= 60.0) window.pop_front();
    if (c.authenticated >= all) {
        why = "connection_limit";
        return false;
    }
    if (c.per_address[host] >= at_once) {
        why = "connection_limit";
        return false;
    }
    if (static_cast<long long>(window.size()) >= per_minute) {
        why = "connection_rate";
        return false;
    }
    window.push_back(now);
    c.per_address[host] += 1;
    c.authenticated += 1;
    // Addresses without live sessions or recent admissions are forgotten.
    if (c.admissions.size() > 4096) {
        for (auto it = c.admissions.begin(); it != c.admissions.end();) {
            while (!it->second.empty() && now - it->second.front() >= 60.0) it->second.pop_front();
            if (it->second.empty() && c.per_address[it->first] == 0) {
                c.per_address.erase(it->first);
                it = c.admissions.erase(it);
            } else {
                ++it;
            }
        }
    }
    return true;
}

void release_address(py::handle self, const std::string &host) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    c.authenticated -= 1;
    auto it = c.per_address.find(host);
    if (it != c.per_address.end() && --it->second <= 0) c.per_address.erase(it);
}

py::object msg_type(py::handle self, const char *name) { return self.attr("MSG_TYPES")[py::str(name)]; }

py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

// Marks the calling thread's reads as those of a connection that has not authenticated,
// until end() or the end of the scope.
struct UnauthenticatedScope {
    explicit UnauthenticatedScope(double deadline) { unauthenticated_reads() = UnauthenticatedReads{true, deadline}; }
    void end() { unauthenticated_reads() = UnauthenticatedReads{}; }
    ~UnauthenticatedScope() { end(); }
};

// ---- server ----

py::object start_server(py::handle self) {
    LinkCore &c = core(self);
    ModelLock serialised(&c.run_mu);
    if (truthy(self.attr("enable_ssl")) && self.attr("ssl_context").is_none())
        raise_security_error("TLS is enabled but no server context is available; refusing to serve plain TCP");
    // A second start while the first serves hands back the running listener.
    py::object current = self.attr("socket");
    if (truthy(self.attr("running")) && !current.is_none() && as_index(current.attr("fileno")()) >= 0) return current;
    print_line("[!] Inspect this Information Carefully:");
    self.attr("_validate_security_config")();
    py::module_ socket_mod = py::module_::import("socket");
    py::object listener = socket_mod.attr("socket")(socket_mod.attr("AF_INET"), socket_mod.attr("SOCK_STREAM"));
    self.attr("socket") = listener;
    listener.attr("setsockopt")(socket_mod.attr("SOL_SOCKET"), socket_mod.attr("SO_REUSEADDR"), 1);
    py::object host = self.attr("_get_bind_host")();
    try {
        listener.attr("bind")(py::make_tuple(host, self.attr("port")));
        listener.attr("settimeout")(1.0);
        // A backlog that a burst of connects does not fill before the accept loop sorts them.
        listener.attr("listen")(64);
        // Port 0 asks the system for a free port: keep the one it gave, which peers dial.
        if (py::int_(0).equal(self.attr("port"))) self.attr("port") = listener.attr("getsockname")()[py::int_(1)];
    } catch (py::error_already_set &) {
        close_quietly(listener);
        throw;
    }
    self.attr("running") = true;
    bool tls = truthy(self.attr("enable_ssl"));
    std::string port = pystr(self.attr("port"));
    logger().attr("info")(py::str("[=] Server started on port " + port + " with SSL=" + (tls ? "enabled" : "disabled")));
    print_line("[🤖] Agent listening on port " + port);
    if (is_text(host, "0.0.0.0") && !tls) {
        logger().attr("warning")(
            "[⚠️] SECURITY WARNING: Server bound to 0.0.0.0 without SSL. All network interfaces are exposed. Use "
            "security_level=PRODUCTION or higher, or set enable_ssl=True for external deployments.");
        print_line("[⚠️] SECURITY WARNING: Bound to all interfaces without SSL — suitable for local P2P only");
    }
    {
        // A previous run's threads are gone before this one starts (the stop joined them).
        py::object thread = start_small_thread(self.attr("_accept_connections"), py::tuple());
        ModelLock hold(&c.session_mu);
        c.accept_thread = thread;
    }
    stop_at_exit(self);
    if (truthy(self.attr("use_async"))) {
        py::object health = py::getattr(self, "_health_thread", py::none());
        bool alive = !health.is_none() && truthy(health.attr("is_alive")());
        if (!alive && py::hasattr(self, "_start_health_checker")) self.attr("_start_health_checker")();
    }
    logger().attr("info")("[=] Server started and accepting connections...");
    return listener;
}

// The accept thread only accepts and applies the cheap checks; the TLS handshake and the
// hello run on the connection's own thread, so a silent client delays no other peer.
void accept_connections(py::handle self) {
    py::object listener = self.attr("socket");
    py::object timeout_type = module_attr("socket", "timeout");
    while (truthy(self.attr("running")) && !finalizing()) {
        leave_if_ending();
        py::object conn;
        py::object addr;
        try {
            py::tuple pair = listener.attr("accept")();
            conn = pair[0];
            addr = pair[1];
        } catch (py::error_already_set &e) {
            if (e.matches(timeout_type)) continue;
            if (!truthy(self.attr("running"))) break;  // the listener was closed by the stop
            if (e.matches(PyExc_OSError) && as_index(listener.attr("fileno")()) < 0) break;
            if (!e.matches(PyExc_Exception)) throw;
            print_line("[-] Accept error: " + pystr(e.value()));
            logger().attr("error")(py::str("[-] Accept error: " + pystr(e.value())));
            sliced_sleep(0.05);
            continue;
        }
        if (!truthy(self.attr("running"))) {
            close_quietly(conn);
            break;
        }
        py::object err;
        bool ok = guarded(
            [&] {
                // The handshake and the hello must both end within this time (see serve_connection).
                conn.attr("settimeout")(self.attr("connection_timeout"));
                keep_alive(conn);
                py::object host = addr[py::int_(0)];
                py::object port = addr[py::int_(1)];
                if ((is_text(host, "127.0.0.1") || is_text(host, "localhost")) && port.equal(self.attr("port"))) {
                    print_line("[❌] Rejected self-connection from " + pystr(host) + ":" + pystr(port));
                    close_quietly(conn);
                    return;
                }
                if (!truthy(self.attr("_check_ip_access")(host))) {
                    print_line("[-] Connection attempt from blocked IP: " + pystr(host));
                    py::dict d;
                    d["ip"] = host;
                    log_security_event(self, "connection_blocked", d);
                    close_quietly(conn);
                    return;
                }
                LinkCore &c = core(self);
                // With every session an authenticated peer could have in use, a handshake
                // could only end refused: the connection is closed before it.
                bool full = false;
                {
                    ModelLock hold(&c.session_mu);
                    full = c.authenticated >= authenticated_limit(self);
                }
                if (full) {
                    print_line("[-] Connection limit reached, refusing " + address_pair(host, port));
                    py::dict d;
                    d["ip"] = host;
                    log_security_event(self, "connection_limit", d);
                    close_quietly(conn);
                    return;
                }
                bool displaced = false;
                std::uint64_t id = hold_unauthenticated(self, pystr(host), conn, displaced);
                if (displaced) {
                    print_line("[-] Too many unauthenticated connections from " + pystr(host) + ", closing the oldest");
                    py::dict d;
                    d["ip"] = host;
                    log_security_event(self, "connection_limit", d);
                }
                ++c.active_clients;
                try {
                    ModelLock hold(&c.session_mu);
                    py::object thread = start_small_thread(self.attr("_serve_connection"), py::make_tuple(conn, addr));
                    // The thread records itself too; recorded here as well, so a stop that
                    // comes first still finds it.
                    py::dict table = session_table(c);
                    if (!table.contains(thread)) table[thread] = conn;
                } catch (...) {
                    --c.active_clients;
                    forget_unauthenticated(self, id);
                    throw;
                }
            },
            err);
        if (!ok) {
            print_line("[-] Accept error: " + pystr(err));
            close_quietly(conn);
        }
    }
}

void send_agent_info(py::handle self, py::handle client, py::handle hello_token) {
    py::dict info;
    info["type"] = msg_type(self, "AGENT_INFO");
    info["agent_id"] = module_attr("builtins", "id")(self);
    info["agent_name"] = self.attr("memory_name");
    py::object own = self.attr("auth_token");
    bool echoed = truthy(own) && PyUnicode_Check(own.ptr()) && PyUnicode_Check(hello_token.ptr()) &&
                  same_bytes(own.cast<std::string>(), hello_token.cast<std::string>());
    info["token"] = echoed ? own : py::str("");
    py::list caps;
    caps.append("prediction");
    caps.append("memory_sync");
    caps.append("ensemble");
    info["capabilities"] = caps;
    info["timestamp"] = module_attr("time", "time")();
    self.attr("_send_message")(client, info);
    print_line("[==] Sent agent info for authentication");
    logger().attr("info")("[==] Sent agent info for authentication");
}

// Removes what this connection's authentication added: its trust record when the handshake
// created it (operator records stay) and its verified mark.
void forget_authentication(py::handle self, py::handle key, bool had_record, bool had_mark) {
    ModelLock hold(&core(self).trust_mu);
    py::dict trusted = self.attr("trusted_agents");
    if (!had_record && trusted.contains(key)) trusted.attr("pop")(key, py::none());
    py::list verified = self.attr("highly_trusted_peer");
    if (!had_mark)
        while (verified.contains(key)) verified.attr("remove")(key);
}

void handle_client(py::handle self, py::handle client, py::handle addr);

// Body of a connection thread: TLS handshake, hello, authentication, reply, then the loop.
// Agents (address and announced id) served by a live incoming session; a second session of
// the same agent is refused before this link introduces itself.
bool claim_identity(py::handle self, const std::string &identity) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    return c.incoming_ids.insert(identity).second;
}

void release_identity(py::handle self, const std::string &identity) {
    LinkCore &c = core(self);
    ModelLock hold(&c.session_mu);
    c.incoming_ids.erase(identity);
}

void serve_connection(py::handle self, py::object client, py::handle addr) {
    LinkCore &c = core(self);
    py::object host = addr[py::int_(0)];
    py::object port = addr[py::int_(1)];
    py::str key(pystr(host) + ":" + pystr(port));
    ConnectionScope scope(key);
    track_socket(self, client);
    // Until the peer has authenticated, its frames are small and the handshake and hello share
    // one deadline: the link's connection time-out from now.
    const std::uint64_t pending = unauthenticated_id(self, client);
    const double until = monotonic() + frame_budget(self);
    UnauthenticatedScope unauthenticated(until);
    bool counted = false;  // an authenticated session of this address is counted
    std::string identity;
    bool had_record = false, had_mark = false;
    {
        ModelLock hold(&c.trust_mu);
        had_record = py::dict(self.attr("trusted_agents")).contains(key);
        had_mark = py::list(self.attr("highly_trusted_peer")).contains(key);
    }
    py::object err;
    bool ok = guarded(
        [&] {
            if (truthy(self.attr("enable_ssl"))) {
                py::object ctx = self.attr("ssl_context");
                if (ctx.is_none()) {
                    print_line("[-] Accept error: no TLS context; connection from " + address_pair(host, port) + " closed");
                    close_quietly(client);
                    return;
                }
                py::object herr;
                // Wrapping detaches the plain socket, so the wrapped one is recorded before the
                // handshake starts: a stop then wakes a handshake in progress through it. The
                // socket's time-out bounds the whole handshake, not each read of it.
                if (!guarded([&] { client = ctx.attr("wrap_socket")(client, py::arg("server_side") = true,
                                                                    py::arg("do_handshake_on_connect") = false); },
                             herr)) {
                    print_line("[-] Accept error: " + pystr(herr));
                    close_quietly(client);
                    return;
                }
                track_socket(self, client);
                if (pending) note_unauthenticated_socket(self, pending, client);
                if (!truthy(self.attr("running")) ||
                    !guarded([&] { sliced_handshake(client); }, herr)) {
                    if (herr && truthy(self.attr("running"))) print_line("[-] Accept error: " + pystr(herr));
                    close_quietly(client);
                    return;
                }
            }
            if (!truthy(self.attr("running"))) {
                close_quietly(client);
                return;
            }
            print_line("📡 Connected to agent at " + address_pair(host, port));
            client.attr("settimeout")(std::max(0.001, until - monotonic()));
            py::object hello = self.attr("_receive_message")(client);
            if (hello.is_none() || !truthy(hello) || !PyDict_Check(hello.ptr())) {
                print_line("[-] No authentication message from " + address_pair(host, port));
                close_quietly(client);
                return;
            }
            py::object token = get(hello, "token", py::str(""));
            if (token.is_none()) token = py::str("");
            if (!truthy(self.attr("_authenticate_agent")(token, key))) {
                print_line("[-] Authentication failed for agent with address: " + address_pair(host, port));
                py::dict d;
                d["agent"] = key;
                log_security_event(self, "authentication_failed", d);
                logger().attr("warning")(py::str("[-] Authentication failed for " + pystr(key)));
                close_quietly(client);
                return;
            }
            // Authenticated: the connection leaves the unauthenticated ones and, within the
            // bounds of authenticated sessions, becomes one.
            unauthenticated.end();
            if (pending && !forget_unauthenticated(self, pending)) {
                close_quietly(client);  // displaced meanwhile: its socket is shut down already
                return;
            }
            std::string why;
            if (!admit_address(self, pystr(host), why)) {
                print_line("[-] Too many connections from " + pystr(host) + ", refusing " + address_pair(host, port));
                py::dict d;
                d["ip"] = host;
                log_security_event(self, why.c_str(), d);
                close_quietly(client);
                return;
            }
            counted = true;
            client.attr("settimeout")(self.attr("connection_timeout"));
            // Refusals are said before this link introduces itself, so the dialler never
            // believes a refused link stands.
            if (truthy(self.attr("_is_duplicate_connection")(host, port))) {
                print_line("[⚠️] Duplicate connection from " + pystr(key) + ", rejecting");
                close_quietly(client);
                return;
            }
            // An agent is its announced id and listening port: a second live session of the
            // same agent from the same address is a duplicate.
            py::object announced = get(hello, "agent_id", py::none());
            py::object listening = get(hello, "port", py::none());
            if (!announced.is_none() && !listening.is_none()) {
                std::string wanted = pystr(host) + "|" + pystr(announced) + "|" + pystr(listening);
                if (!claim_identity(self, wanted)) {
                    print_line("[❌] Agent " + pystr(announced) + " at " + pystr(host) +
                               " is already connected, rejecting new connection");
                    close_quietly(client);
                    return;
                }
                identity = wanted;
            }
            self.attr("_send_agent_info")(client, token);
            self.attr("_handle_client")(client, addr);
        },
        err);
    if (!ok) {
        print_line("[-] Accept error: " + pystr(err));
        close_quietly(client);
    }
    if (!identity.empty()) release_identity(self, identity);
    forget_authentication(self, key, had_record, had_mark);
    // The link's log keeps no entries of a connection that is gone.
    {
        ModelLock hold(&c.comm_mu);
        py::object log = py::getattr(self, "agent_comm_log", py::none());
        if (PyDict_Check(log.ptr())) log.attr("pop")(key, py::none());
    }
    if (counted) release_address(self, pystr(host));
    if (pending) forget_unauthenticated(self, pending);
    {
        ModelLock hold(&c.session_mu);
        if (c.sessions && !c.sessions.is_none())
            session_table(c).attr("pop")(module_attr("threading", "current_thread")(), py::none());
    }
    --c.active_clients;
}

bool is_duplicate_connection(py::handle self, py::handle host, py::handle port) {
    py::dict agents = self.attr("remote_agents");
    for (auto item : py::list(agents.attr("values")())) {
        if (!PyDict_Check(item.ptr())) continue;
        if (get(item, "host").equal(host) && get(item, "port").equal(port)) return true;
    }
    return false;
}

void handle_client(py::handle self, py::handle client, py::handle addr) {
    LinkCore &c = core(self);
    py::object host = addr[py::int_(0)];
    py::object port = addr[py::int_(1)];
    py::str key(pystr(host) + ":" + pystr(port));
    ConnectionScope scope(key);
    self.attr("temporary_agent_id") = key;
    {
        ModelLock hold(&c.registry_mu);
        self.attr("socket_owners")[client] = module_attr("threading", "current_thread")().attr("name");
    }
    auto drop_owner = [&] {
        ModelLock hold(&c.registry_mu);
        py::dict owners = self.attr("socket_owners");
        owners.attr("pop")(client, py::none());
    };
    if ((is_text(host, "127.0.0.1") || is_text(host, "localhost") || is_text(host, "local")) &&
        port.equal(self.attr("port"))) {
        print_line("[❌] Client is self, ignoring");
        close_quietly(client);
        drop_owner();
        return;
    }
    {
        // The session's frames are read and written without switching the socket's mode per call.
        const TlsScope nonblocking(client);
        while (truthy(self.attr("running")) && !finalizing()) {
            leave_if_ending();
            py::object err;
            bool go_on = true;
            bool ok = guarded(
                [&] {
                    // An authenticated peer may stay silent: the wait for its next frame has no
                    // deadline (a stop wakes it, TCP keep-alive ends it when the peer is gone);
                    // a frame, once begun, and each reply have the connection time-out.
                    py::object ignored;
                    guarded([&] { set_own_timeout(client, py::none()); }, ignored);
                    py::object frame = self.attr("_receive_message")(client);
                    if (frame.is_none()) {
                        go_on = false;
                        return;
                    }
                    guarded([&] { set_own_timeout(client, self.attr("connection_timeout")); }, ignored);
                    py::object reply = self.attr("_process_message")(frame, key);
                    if (reply.is_none()) return;
                    if (PyDict_Check(frame.ptr()) && PyDict_Check(reply.ptr())) {
                        py::dict f = py::reinterpret_borrow<py::dict>(frame);
                        if (f.contains("request_id")) {
                            py::dict r(reply);  // a copy: a handler may hand back a shared record
                            r["request_id"] = f["request_id"];
                            reply = r;
                        }
                    }
                    self.attr("_send_message")(client, reply);
                },
                err);
            if (!ok) {
                print_line("[=] Handler error for " + pystr(key) + ": " + pystr(err));
                break;
            }
            if (!go_on) break;
        }
    }
    {
        ModelLock hold(&c.registry_mu);
        py::dict agents = self.attr("remote_agents");
        if (agents.contains(key)) {
            print_line("[===] Removing Agent id: " + pystr(key));
            agents.attr("pop")(key, py::none());
        }
        py::list conns = self.attr("connections");
        while (conns.contains(client)) conns.attr("remove")(client);
        py::dict owners = self.attr("socket_owners");
        owners.attr("pop")(client, py::none());
    }
    close_quietly(client);
    print_line("📡 Disconnected from " + pystr(key));
}

// ---- dispatch ----

py::dict refusal() {
    py::dict d;
    d["type"] = "error";
    d["message"] = "Insufficient trust level";
    return d;
}

py::dict error_form(py::handle type, const char *text) {
    py::dict d;
    d["type"] = type;
    d["error"] = text;
    return d;
}

// Checks the wire adds before the memory-sync and vote handlers: a trusted sender within its
// request rate. None when the request may go on, else the answer.
py::object wire_checks(py::handle self, py::handle sender_id, py::handle response_type) {
    if (!truthy(self.attr("_check_trust_level")(sender_id, pkg_attr("TrustLevel").attr("STANDARD")))) return refusal();
    if (!truthy(self.attr("_check_rate_limit")(sender_id, py::arg("kind") = "request")))
        return error_form(response_type, "Rate limit exceeded");
    return py::none();
}

py::object process_message(py::handle self, py::handle message, py::handle sender_id) {
    py::object type = PyDict_Check(message.ptr()) ? get(message, "type") : py::object(py::none());
    // A boolean is no message number, though it compares equal to 1.
    if (PyBool_Check(type.ptr())) type = py::none();
    auto is = [&](const char *name) { return !type.is_none() && type.equal(msg_type(self, name)); };
    if (is("PREDICT_REQUEST")) return self.attr("_handle_predict_request")(message, sender_id);
    if (is("MEMORY_SYNC_REQUEST")) {
        py::object refused = wire_checks(self, sender_id, msg_type(self, "MEMORY_SYNC_RESPONSE"));
        if (!refused.is_none()) return refused;
        // A peer asking for a stored memory gets only this link's own.
        if (is_text(get(message, "peer_type"), "local") && !get(message, "memory_name").equal(self.attr("memory_name")))
            return error_form(msg_type(self, "MEMORY_SYNC_RESPONSE"), "Memory not shared");
        return self.attr("_handle_memory_sync_request")(message, sender_id);
    }
    if (is("ENSEMBLE_VOTE_REQUEST")) {
        py::object refused = wire_checks(self, sender_id, msg_type(self, "ENSEMBLE_VOTE_RESPONSE"));
        if (!refused.is_none()) return refused;
        py::dict cleaned(py::reinterpret_borrow<py::dict>(message));
        if (cleaned.contains("text") && truthy(cleaned["text"])) cleaned["text"] = self.attr("_sanitize_input")(cleaned["text"]);
        return self.attr("_handle_ensemble_vote_request")(cleaned, sender_id);
    }
    if (is("FAILURE_REPORT")) {
        self.attr("_handle_failure_report")(message, sender_id);
        return py::none();  // one-way
    }
    if (is("TRUST_UPDATE")) return self.attr("_handle_trust_update")(message, sender_id);
    if (is("PING")) {
        py::dict pong;
        pong["type"] = msg_type(self, "PONG");
        pong["timestamp"] = module_attr("time", "time")();
        return pong;
    }
    if (is("DISCONNECT")) return py::none();
    // A type this link does not serve is refused, never acknowledged as done.
    py::dict d;
    d["type"] = "error";
    d["error"] = "Unknown message type";
    d["message_type"] = type;
    return d;
}

// ---- stop and broadcast ----

void stop_server(py::handle self) {
    LinkCore &c = core(self);
    ModelLock serialised(&c.run_mu);
    self.attr("running") = false;
    py::list conns;
    {
        ModelLock hold(&c.registry_mu);
        conns = py::list(self.attr("connections"));
    }
    py::dict bye;
    bye["type"] = msg_type(self, "DISCONNECT");
    for (auto sock : conns) {
        py::object err;
        // A peer socket its owner already closed (a deployment closes its links first) has no
        // one to say goodbye to; that is not a failure of the stop.
        py::object fd;
        if (guarded([&] { fd = sock.attr("fileno")(); }, err) && PyLong_Check(fd.ptr()) &&
            PyLong_AsLong(fd.ptr()) < 0)
            continue;
        // A socket whose peer closed first has no one to say goodbye to either: it is
        // closed quietly, and so is one whose peer goes while the goodbye is on its way.
        if (!guarded([&] { sock.attr("getpeername")(); }, err) && peer_gone(err)) {
            close_quietly(sock);
            continue;
        }
        bool ok = (guarded([&] { self.attr("_send_message")(sock, bye); }, err) || peer_gone(err)) &&
                  (guarded([&] { sock.attr("shutdown")(module_attr("socket", "SHUT_RDWR")); }, err) ||
                   peer_gone(err)) &&
                  guarded([&] { sock.attr("close")(); }, err);
        if (!ok) {
            print_line("[= ERROR =] Socket cant be shutdown due to: " + pystr(err));
            close_quietly(sock);
        }
    }
    {
        ModelLock hold(&c.registry_mu);
        self.attr("connections").attr("clear")();
    }
    py::object current = module_attr("threading", "current_thread")();
    double limit = monotonic() + 5.0;
    auto join = [&](py::handle t) {
        if (t.is(current)) return;
        py::object err;
        guarded([&] { t.attr("join")(std::max(0.0, limit - monotonic())); }, err);
    };
    // The accept loop ends before its listener is closed, so it never waits on a descriptor
    // that a later start may have reused.
    py::object listener = self.attr("socket");
    py::object acceptor;
    {
        ModelLock hold(&c.session_mu);
        if (c.accept_thread && !c.accept_thread.is_none()) acceptor = c.accept_thread;
        c.accept_thread = py::none();
    }
    if (!listener.is_none()) wake_socket(listener);
    if (acceptor) join(acceptor);
    if (!listener.is_none()) {
        py::object err;
        if (!guarded([&] { listener.attr("close")(); }, err))
            print_line("[= ERROR =] Socket cant be closed due to: " + pystr(err));
    }
    // Every session is woken (its socket shut down; the session closes it itself, so no
    // descriptor is closed under a reader) and every thread of the network side is joined.
    py::list threads;
    {
        ModelLock hold(&c.session_mu);
        if (c.sessions && !c.sessions.is_none())
            for (auto item : py::list(session_table(c).attr("items")())) {
                py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
                wake_socket(pair[1]);
                threads.append(pair[0]);
            }
    }
    for (const char *name : {"queue_processor_thread", "_health_thread"}) {
        py::object t = py::getattr(self, name, py::none());
        if (!t.is_none() && py::hasattr(t, "join")) threads.append(t);
    }
    for (auto t : threads) join(t);
    bool all_ended = true;
    for (auto t : threads)
        if (!t.is(current) && truthy(t.attr("is_alive")())) all_ended = false;
    if (all_ended) stopped_cleanly(self);
    // A stop the exit makes on the owner's behalf says nothing: the program's last line stays its own.
    if (!stopping_at_exit) print_line("[🛑] Server stopped");
}

py::list broadcast(py::handle self, py::handle message_type, py::handle payload, py::handle timeout) {
    py::dict message;
    message["type"] = message_type;
    message["payload"] = payload;
    py::list reached;
    py::list entries;
    {
        ModelLock hold(&core(self).registry_mu);
        entries = py::list(py::dict(self.attr("remote_agents")).attr("items")());
    }
    for (auto item : entries) {
        py::tuple kv = item.cast<py::tuple>();
        if (is_text(kv[0], "local") || !PyDict_Check(kv[1].ptr())) continue;
        py::object sock = get(kv[1], "sock");
        if (sock.is_none()) continue;
        py::object err;
        bool sent = false;
        guarded(
            [&] {
                const double own = own_timeout(sock);
                py::object before = own < 0 ? py::object(py::none()) : py::object(py::float_(own));
                set_own_timeout(sock, timeout);
                try {
                    sent = truthy(self.attr("_send_message")(sock, message));
                } catch (...) {
                    py::object ignored;
                    guarded([&] { set_own_timeout(sock, before); }, ignored);
                    throw;
                }
                set_own_timeout(sock, before);
            },
            err);
        if (sent) reached.append(kv[0]);
    }
    return reached;
}

}  // namespace

UnauthenticatedReads &unauthenticated_reads() {
    thread_local UnauthenticatedReads reads;
    return reads;
}

void keep_alive(py::handle sock) {
    py::module_ sm = py::module_::import("socket");
    sock.attr("setsockopt")(sm.attr("SOL_SOCKET"), sm.attr("SO_KEEPALIVE"), 1);
    if (py::hasattr(sm, "TCP_KEEPIDLE")) {
        sock.attr("setsockopt")(sm.attr("IPPROTO_TCP"), sm.attr("TCP_KEEPIDLE"), 10);
        sock.attr("setsockopt")(sm.attr("IPPROTO_TCP"), sm.attr("TCP_KEEPINTVL"), 5);
        sock.attr("setsockopt")(sm.attr("IPPROTO_TCP"), sm.attr("TCP_KEEPCNT"), 3);
    }
}

void wake_socket(py::handle sock) {
    if (sock.is_none()) return;
    py::object err;
    guarded([&] { module_attr("socket", "socket").attr("shutdown")(sock, module_attr("socket", "SHUT_RDWR")); }, err);
}

namespace {
// Every thread of the network side, so the exit can wait for those a stop could not join
// within its limit (a prediction still running, say). A daemon thread still running when the
// interpreter finalises is ended from under its native frames, which then drop Python objects
// without the interpreter lock.
py::object *network_threads = nullptr;  // a WeakSet; lives with the interpreter
constexpr double kExitWait = 30.0;

// Stack to ask for so that a thread has `usable` bytes of it. The C library carves each
// thread's static TLS (and its guard page) out of the stack asked for, and a runtime loaded
// before the program can keep a lot there (the thread sanitizer's keeps about 770 KiB per
// thread, and raises a smaller stack to its TLS plus only 128 KiB). glibc tells what it
// takes through __pthread_get_minstack; a C library without it takes what it is asked for.
std::size_t stack_with_room(std::size_t usable) {
    using MinStack = std::size_t (*)(const pthread_attr_t *);
    static const std::size_t taken = [] {
        auto min_stack = reinterpret_cast<MinStack>(dlsym(RTLD_DEFAULT, "__pthread_get_minstack"));
        pthread_attr_t attr;
        if (!min_stack || pthread_attr_init(&attr) != 0) return std::size_t{0};
        const std::size_t n = min_stack(&attr);
        pthread_attr_destroy(&attr);
        return n;
    }();
    constexpr std::size_t kPage = 64 * 1024;
    return (usable + taken + kPage - 1) / kPage * kPage;
}
}  // namespace

py::object start_small_thread(py::object target, py::tuple args) {
    // Connection threads need little stack (half a megabyte of their own, a prediction
    // road included); the default reserves megabytes each.
    static const std::size_t kStack = stack_with_room(512 * 1024);
    py::module_ threading = py::module_::import("threading");
    py::object thread = threading.attr("Thread")(py::arg("target") = target, py::arg("args") = args,
                                                 py::arg("daemon") = true);
    static std::mutex size_mu;  // the size is process-wide: set and restored around one start
    py::object previous;
    {
        MaybeRelease nogil;
        size_mu.lock();
    }
    try {
        previous = threading.attr("stack_size")(kStack);
        thread.attr("start")();
        threading.attr("stack_size")(previous);
    } catch (...) {
        py::object ignored;
        if (previous) guarded([&] { threading.attr("stack_size")(previous); }, ignored);
        size_mu.unlock();
        throw;
    }
    size_mu.unlock();
    if (!network_threads) network_threads = new py::object(module_attr("weakref", "WeakSet")());
    network_threads->attr("add")(thread);
    return thread;
}

namespace {
py::object *exit_servers = nullptr;  // a WeakSet of servers with threads; lives with the interpreter
}

void stopped_cleanly(py::handle server) {
    if (exit_servers) exit_servers->attr("discard")(server);
}

void stop_at_exit(py::handle server) {
    py::object *&servers = exit_servers;
    if (!servers) {
        servers = new py::object(module_attr("weakref", "WeakSet")());
        py::object held = *servers;
        module_attr("atexit", "register")(py::cpp_function([held]() {
            exit_begins();  // what the stops below break under other threads is the exit's doing
            stopping_at_exit = true;
            for (auto s : py::list(held)) {
                py::object err;
                guarded([&] { s.attr("stop_server")(); }, err);
            }
            if (!network_threads) return;
            py::object current = module_attr("threading", "current_thread")();
            double limit = monotonic() + kExitWait;
            for (auto t : py::list(*network_threads)) {
                if (t.is(current)) continue;
                py::object err;
                guarded([&] { t.attr("join")(std::max(0.0, limit - monotonic())); }, err);
            }
        }));
    }
    servers->attr("add")(server);
}

py::object connection_identity(py::handle self) {
    if (tl_connection_key) return py::reinterpret_borrow<py::object>(tl_connection_key);
    return self.attr("temporary_agent_id");
}

void bind_server(LinkClass &cls) {
    cls.def("start_server", &start_server, doc("start_server(self)"))
        .def("_accept_connections", &accept_connections, doc("_accept_connections(self)"))
        .def("_serve_connection", &serve_connection, py::arg("client"), py::arg("addr"),
             doc("_serve_connection(self, client, addr)"))
        .def("_send_agent_info", &send_agent_info, py::arg("client"), py::arg("hello_token"),
             doc("_send_agent_info(self, client, hello_token)"))
        .def("_handle_client", &handle_client, py::arg("client"), py::arg("addr"), doc("_handle_client(self, client, addr)"))
        .def("_process_message", &process_message, py::arg("message"), py::arg("sender_id"),
             doc("_process_message(self, message, sender_id)"))
        .def("_is_duplicate_connection", &is_duplicate_connection, py::arg("host"), py::arg("port"),
             doc("_is_duplicate_connection(self, host, port)"))
        .def("stop_server", &stop_server, doc("stop_server(self)"))
        .def("broadcast", &broadcast, py::arg("message_type"), py::arg("payload"), py::arg("timeout"),
             doc("broadcast(self, message_type, payload, timeout)"));
}

}  // namespace cim::link
