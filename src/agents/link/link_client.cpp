// The dialling half of the agent link: outgoing connections over verified TLS, and the
// exchanges on them (predictions, votes, memory sync, pings, failure reports). One exchange
// runs at a time per connection, every request that expects an answer carries a request id,
// and the answer is the reply that echoes it, so a late reply never answers a later request.
#include <algorithm>
#include <string>

#include "agents/link/link_core.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::link {
namespace {

// The fallback stands in for an absent key only. A key that is present with the value None still
// gives None, so callers that need a real value test for that as well, as the handshake does with
// its token.
py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

py::object msg_type(py::handle self, const char *name) { return self.attr("MSG_TYPES")[py::str(name)]; }

py::object now() { return module_attr("time", "time")(); }

std::string new_request_id() { return pystr(module_attr("uuid", "uuid4")()); }

}  // namespace

// Used on paths where the outcome is already settled: an error raised by close is caught and
// dropped, so it cannot replace the result or the exception the caller is about to hand on.
void close_quietly(py::handle sock) {
    py::object err;
    guarded([&] { sock.attr("close")(); }, err);
}

// Gives each socket one lock of its own, made on first request. The keys are weak, so an entry
// goes away with its socket and the table keeps no dead connection alive. A TLS wrapper is a
// different key from the plain socket it was made from.
py::object exchange_lock(py::handle sock) {
    static ModelMutex table_mu;
    static py::object *table = nullptr;  // a WeakKeyDictionary; lives with the interpreter
    // Lookup and insertion happen under one mutex. Without it, two threads asking for a new socket
    // at the same moment could each make a lock, and both would then believe they own the
    // connection.
    ModelLock hold(&table_mu);
    if (!table) table = new py::object(module_attr("weakref", "WeakKeyDictionary")());
    py::object lock = table->attr("get")(sock);
    if (lock.is_none()) {
        lock = module_attr("threading", "Lock")();
        (*table)[sock] = lock;
    }
    return lock;
}

namespace {


// None means the link's own connection_timeout; a number is taken as seconds.
double bound_of(py::handle self, py::handle timeout) {
    return timeout.is_none() ? as_double(self.attr("connection_timeout")) : as_double(timeout);
}

// Completes a pending request of this link that the reply echoes.
void complete_pending(py::handle self, py::handle reply) {
    if (!PyDict_Check(reply.ptr())) return;
    py::object rid = get(reply, "request_id");
    if (rid.is_none()) return;
    // The lookup and the completion share request_lock with the code that registers and removes
    // futures, so a request cannot be forgotten between the two steps.
    PyLockHold hold(self.attr("request_lock"));
    py::object fut = py::dict(self.attr("pending_requests")).attr("get")(rid);
    // A finished Future raises when it is given a second result, so a repeated reply for the same
    // id is ignored here.
    if (!fut.is_none() && !truthy(fut.attr("done")())) fut.attr("set_result")(reply);
}

// Sends `request` (with a request id) and reads until the reply that echoes its id, or a reply
// of `expected` type that carries no id, within `timeout` seconds. Frames that answer nothing
// this call waits for are dropped. Returns None when no answer came. The socket's time-out is
// the link's connection_timeout afterwards.
py::object exchange(py::handle self, py::handle sock, py::dict request, py::handle expected, double timeout,
                    bool *busy = nullptr) {
    // An id the caller has set is kept: request_prediction_direct registers its future under that
    // id before it comes here. A new id is written into the caller's own dict, since the parameter
    // shares that object.
    if (!request.contains("request_id")) request["request_id"] = new_request_id();
    py::object rid = request["request_id"];
    py::object monotonic = module_attr("time", "monotonic");
    // One deadline covers the wait for the lock, the sending and the reading. With a timeout of 5
    // and 3 seconds spent waiting for the lock, about 2 seconds are left for the reply. The
    // monotonic clock keeps changes of the system time out of this.
    double deadline = as_double(monotonic()) + timeout;
    // The wait for another exchange on this socket counts against this one's time.
    PyLockHold hold(exchange_lock(sock), timeout);
    // Both a busy socket and a silent peer end in None. This flag is what tells them apart, and
    // broadcast_ping needs it to avoid dropping a peer that is merely in use.
    if (busy) *busy = !hold.held();
    if (!hold.held()) return py::none();
    leave_if_ending();  // the wait for the socket may have outlasted the program
    py::object answer = py::none();
    py::object err;
    // The request and its reply are written and read without switching the socket's mode per call.
    const TlsScope nonblocking(sock);
    bool ok = guarded(
        [&] {
            // A bound of zero or less becomes 0.001 seconds here, because a Python socket reads a
            // time-out of 0 as non-blocking mode and refuses a negative one.
            set_own_timeout(sock, py::float_(std::max(timeout, 0.001)));
            self.attr("_send_message")(sock, request);
            while (true) {
                leave_if_ending();
                // Worked out anew for each frame, so unrelated traffic cannot stretch the wait: if
                // a foreign frame arrives 3.2 seconds into a 5 second bound, the next read gets
                // about 1.8 seconds.
                double left = deadline - as_double(monotonic());
                if (left <= 0) return;
                set_own_timeout(sock, py::float_(left));
                py::object reply = self.attr("_receive_message")(sock);
                // The read waits at most until the deadline: nothing means the time is up, the
                // peer closed, or the frame was refused.
                if (reply.is_none()) return;
                if (!PyDict_Check(reply.ptr())) continue;
                py::object got = get(reply, "request_id");
                // The echoed id decides, whatever the type, so an error reply with the right id
                // also ends the wait and callers must check the type. A reply of the expected type
                // that carries another id is not accepted, since it belongs to another request.
                if (got.equal(rid) || (got.is_none() && get(reply, "type").equal(expected))) {
                    answer = reply;
                    return;
                }
                // The frame may still answer a request registered in pending_requests, so its
                // future gets the chance to complete before the frame is let go.
                complete_pending(self, reply);
            }
        },
        err, true);
    py::object ignored;
    // Runs after success and failure alike, before the error is raised again. A failure to restore
    // the time-out, for instance on a socket that has been closed, is ignored so that it does not
    // hide the real outcome.
    guarded([&] { set_own_timeout(sock, self.attr("connection_timeout")); }, ignored);
    if (!ok) {
        // The caught exception is raised again as the same object, so callers see its original
        // type and message.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    return answer;
}

// Gives None for an unknown agent. The stored value is not checked to be a dict, so callers that
// read fields from it have to be sure of that themselves.
py::object record_of(py::handle self, py::handle agent_id) {
    py::dict agents = self.attr("remote_agents");
    return agents.contains(agent_id) ? py::object(agents[agent_id]) : py::object(py::none());
}

// ---- outgoing connections ----

bool loopback_host(py::handle host) {
    if (is_text(host, "localhost")) return true;
    py::object result = py::bool_(false);
    py::object err;
    // Only address literals get a verdict here. For a host name ip_address raises ValueError, the
    // guard catches it and the answer stays false, which is why "localhost" is compared as text
    // beforehand.
    guarded([&] { result = module_attr("ipaddress", "ip_address")(host).attr("is_loopback"); }, err);
    return truthy(result);
}

// The registry key of a dialled peer: its announced id when it is usable and held by no
// other peer, else the dialled address.
py::object registry_key(py::handle self, py::handle announced, py::handle host, py::handle port, const std::string &dialled) {
    // Python's bool is a kind of int, so True and False are excluded by name. Text must have 1 to
    // 128 characters and may not be "local", the key that request_prediction_method answers from
    // this process's own pipeline; a peer registered under it could not be reached that way.
    bool usable = (PyLong_Check(announced.ptr()) && !PyBool_Check(announced.ptr())) ||
                  (PyUnicode_Check(announced.ptr()) && !is_text(announced, "local") && PyUnicode_GET_LENGTH(announced.ptr()) <= 128 &&
                   PyUnicode_GET_LENGTH(announced.ptr()) > 0);
    if (usable) {
        py::object rec = record_of(self, announced);
        // A record with the same host and port is the same peer dialling anew, so it keeps its
        // key. If id 42 is recorded for port 9000 and a peer on port 9001 of that host announces
        // 42 too, the second one is registered under its dialled address instead.
        if (rec.is_none() || !PyDict_Check(rec.ptr()) || (get(rec, "host").equal(host) && get(rec, "port").equal(port)))
            return py::reinterpret_borrow<py::object>(announced);
    }
    return py::str(dialled);
}

// Returns the connected socket once the peer is registered, and None in the other cases. The steps
// run from cheap to costly: refusals by name, rate limit and address rules come before a socket
// exists, then come connection, TLS, the exchange of AGENT_INFO, the query node's consent and the
// entry in the registry.
py::object connect_to_agent(py::handle self, py::handle host, py::handle port) {
    if (is_text(host, "local")) {
        print_line("[❌] Cannot connect to 'local'");
        return py::none();
    }
    std::string dialled = pystr(host) + ":" + pystr(port);
    // Refuses the link's own listening port under these host spellings, and port 0 with them. With
    // an own port of 5000, "localhost" and 5000 gives None, while "localhost" and 5001 goes on.
    if ((is_text(host, "127.0.0.1") || is_text(host, "localhost") || is_text(host, "0.0.0.0")) &&
        (port.equal(self.attr("port")) || port.equal(py::int_(0)))) {
        print_line("[❌] Rejecting self-connection attempt to " + dialled);
        return py::none();
    }
    py::str agent_id(dialled);
    print_line("🔗 Attempting to connect to agent: " + dialled);
    py::object sock = py::none();
    py::object err;
    py::object result = py::none();
    bool ok = guarded(
        [&] {
            if (!truthy(self.attr("_check_rate_limit")(agent_id))) {
                print_line("[❌] Rate limit exceeded for " + dialled);
                py::dict d;
                d["type"] = "connection_attempt";
                d["agent"] = agent_id;
                log_security_event(self, "rate_limit_exceeded", d);
                self.attr("report_failure")(agent_id, "connection_attempt", "Rate limit exceeded for " + dialled);
                return;
            }
            if (!truthy(self.attr("_check_ip_access")(host))) {
                print_line("[-] Connection attempt to blocked IP: " + pystr(host));
                py::dict d;
                d["ip"] = host;
                log_security_event(self, "connection_blocked", d);
                return;
            }
            bool tls = truthy(self.attr("enable_ssl"));
            py::object client_ctx = self.attr("client_ssl_context");
            // Decided before the socket is created, so there is nothing to close on this way out.
            if (tls && client_ctx.is_none()) {
                print_line("[❌] Failed to connect to " + dialled + ": no client TLS context; refusing plain TCP");
                return;
            }
            py::module_ sm = py::module_::import("socket");
            // The outer variable holds the socket from here on, so the failure path below can
            // close it whichever later step raises.
            sock = sm.attr("socket")(sm.attr("AF_INET"), sm.attr("SOCK_STREAM"));
            // Both buffers are set to 1 MiB before connecting, because TCP settles its window
            // scaling during the connection set-up and a larger receive buffer set later may not
            // be used in full.
            sock.attr("setsockopt")(sm.attr("SOL_SOCKET"), sm.attr("SO_RCVBUF"), 1048576);
            sock.attr("setsockopt")(sm.attr("SOL_SOCKET"), sm.attr("SO_SNDBUF"), 1048576);
            keep_alive(sock);
            // Frames are written in one piece; do not hold small ones back for acknowledgements.
            sock.attr("setsockopt")(sm.attr("IPPROTO_TCP"), sm.attr("TCP_NODELAY"), 1);
            print_line("[connect_to_agent() SOCKET CREATED] id=" + pystr(module_attr("builtins", "id")(sock)));
            sock.attr("settimeout")(self.attr("connection_timeout"));
            print_line("[==] Connecting to " + dialled + "...");
            sliced_connect(sock, py::make_tuple(host, port));
            if (tls) {
                // The handshake verifies the server against the deployment's authority before
                // anything is sent; a failure closes the socket below.
                sock = client_ctx.attr("wrap_socket")(sock, py::arg("server_hostname") = host,
                                                      py::arg("do_handshake_on_connect") = false);
                // The wrapper was told not to shake hands by itself, so this call has to come
                // before the first frame. The wrapper has also taken over the descriptor of the
                // plain socket, which is why `sock` now names the wrapper.
                sliced_handshake(sock);
                print_line("[==] Socket Connected with SSL Provided!");
            }
            py::dict hello;
            hello["type"] = msg_type(self, "AGENT_INFO");
            // An object's id is unique only within its own process, so two peers may announce the
            // same number. registry_key settles such a clash.
            hello["agent_id"] = module_attr("builtins", "id")(self);
            hello["agent_name"] = py::getattr(self, "memory_name", py::str("unknown"));
            hello["port"] = self.attr("port");  // with the id, the identity a server tells duplicates by
            // The shared token travels only inside verified TLS or to this machine.
            hello["token"] = (tls || loopback_host(host)) ? py::object(self.attr("auth_token")) : py::object(py::none());
            hello["timestamp"] = now();
            if (!truthy(self.attr("_send_message")(sock, hello))) {
                print_line("[-] Failed to send authentication to " + dialled);
                py::dict d;
                d["agent"] = agent_id;
                log_security_event(self, "authentication_failed", d);
                close_quietly(sock);
                return;
            }
            print_line("[=?=] Authentication sent");
            py::object reply = self.attr("_receive_message")(sock);
            // An empty dict is falsy and therefore counts as no response too.
            if (reply.is_none() || !truthy(reply) || !PyDict_Check(reply.ptr())) {
                print_line("[-] No response from " + dialled);
                close_quietly(sock);
                return;
            }
            py::object token = get(reply, "token", py::str(""));
            // The fallback above covers a missing token only; a token sent as null arrives as None
            // and is turned into empty text here.
            if (token.is_none()) token = py::str("");
            if (!truthy(self.attr("_authenticate_agent")(token, agent_id))) {
                print_line("[-] Authentication failed for agent " + dialled);
                py::dict d;
                d["agent"] = agent_id;
                log_security_event(self, "authentication_failed", d);
                close_quietly(sock);
                return;
            }
            py::object rtype = get(reply, "type");
            // True equals 1 in Python, so without the bool test a reply whose type is True would
            // pass for a message type numbered 1.
            if (rtype.is_none() || PyBool_Check(rtype.ptr()) || !rtype.equal(msg_type(self, "AGENT_INFO"))) {
                print_line("[❌] Invalid agent response from " + dialled);
                close_quietly(sock);
                self.attr("report_failure")(agent_id, "authentication", "Failed authentication from " + dialled);
                return;
            }
            py::object remote_id = registry_key(self, get(reply, "agent_id", agent_id), host, port, dialled);
            // The query node is asked about the key the peer will be registered under, while the
            // failure report below names the dialled address.
            if (!truthy(self.attr("query_node").attr("_establish_peer_nodes")(remote_id))) {
                print_line("[❌] Connection to peer " + pystr(remote_id) + " denied by query node.");
                close_quietly(sock);
                self.attr("report_failure")(agent_id, "peer_establishment", "Connection to peer " + pystr(remote_id) + " denied");
                return;
            }
            print_line("[===] Connection to peer is permitted");
            py::dict rec;
            rec["sock"] = sock;
            rec["host"] = host;
            rec["port"] = port;
            rec["trust"] = 1.0;
            rec["last_seen"] = module_attr("datetime", "datetime").attr("now")();
            rec["failures"] = 0;
            // The first eight characters of a fresh UUID, which is its first group of hexadecimal
            // digits.
            rec["connection_id"] = py::str(pystr(module_attr("uuid", "uuid4")())).attr("__getitem__")(py::slice(0, 8, 1));
            py::object old;
            {
                // The record and the connection list change together under registry_mu, so another
                // holder of the mutex does not see a new record beside the replaced socket. The
                // loop takes out each occurrence of the old socket, as a list may hold it more
                // than once.
                ModelLock hold(&core(self).registry_mu);
                py::dict agents = self.attr("remote_agents");
                old = agents.contains(remote_id) ? get(agents[remote_id], "sock") : py::object(py::none());
                agents[remote_id] = rec;
                py::list conns = self.attr("connections");
                if (!old.is_none() && !old.is(sock))
                    while (conns.contains(old)) conns.attr("remove")(old);
                conns.append(sock);
            }
            // The replaced socket is closed after the mutex is released, so a slow close does not
            // hold up other users of the registry.
            if (!old.is_none() && !old.is(sock)) close_quietly(old);
            print_line("[=✅=] Connected to agent " + pystr(remote_id) + " at " + dialled);
            if (truthy(self.attr("running"))) print_line("[=+=] server is still listening for messages!");
            // Set as the last step, so a caller that receives a socket knows the peer is
            // registered.
            result = sock;
        },
        err, true);
    if (ok) return result;
    if (!sock.is_none()) close_quietly(sock);
    // Time-outs and refusals are ordinary network outcomes and get one line; other errors are
    // printed with their traceback.
    if (py::isinstance(err, module_attr("socket", "timeout")))
        print_line("[❌] Connection timeout to " + dialled);
    else if (py::isinstance(err, py::reinterpret_borrow<py::object>(PyExc_ConnectionRefusedError)))
        print_line("[❌] Connection refused by " + dialled + " - server not running?");
    else {
        print_line("[❌] Failed to connect to " + dialled + ": " + pystr(err));
        print_traceback(err);
    }
    return py::none();
}

void disconnect_agent(py::handle self, py::handle agent_id) {
    if (record_of(self, agent_id).is_none()) return;
    py::object err;
    guarded(
        [&] {
            py::dict bye;
            bye["type"] = msg_type(self, "DISCONNECT");
            // The notice has to go out while the socket is still open. Its result is not examined,
            // so a send that merely reports failure does not stop the removal.
            self.attr("_send_message")(self.attr("remote_agents")[agent_id].attr("get")("sock"), bye);
            py::object sock = self.attr("remote_agents")[agent_id].attr("get")("sock");
            {
                ModelLock hold(&core(self).registry_mu);
                py::list conns = self.attr("connections");
                while (!sock.is_none() && conns.contains(sock)) conns.attr("remove")(sock);
            }
            if (!sock.is_none()) sock.attr("close")();
            print_line("[===] Removing Agent id: " + pystr(agent_id));
            // The mutex was released for the close and is taken again for the record. The default
            // given to pop makes it harmless if another thread has removed the entry in between.
            ModelLock hold(&core(self).registry_mu);
            self.attr("remote_agents").attr("pop")(agent_id, py::none());
        },
        err);
    print_line("🔌 Disconnected from agent " + pystr(agent_id));
}

// ---- exchanges ----

py::dict predict_request(py::handle self, py::handle text) {
    // The id is set here rather than left to exchange, because request_prediction_direct needs it
    // before anything is sent.
    py::dict req;
    req["type"] = msg_type(self, "PREDICT_REQUEST");
    req["text"] = text;
    req["request_id"] = new_request_id();
    req["token"] = py::none();  // the signature authenticates the request
    req["timestamp"] = now();
    return req;
}

// The forgiving form of a prediction request: an unknown agent, a failed exchange and a missing or
// unsuitable answer each give None. For "local" the pipeline is called directly and the timeout
// plays no part.
py::object request_prediction_method(py::handle self, py::handle agent_id, py::handle text, py::handle timeout) {
    if (is_text(agent_id, "local")) return self.attr("pipeline").attr("predict_single")(text);
    py::object rec = record_of(self, agent_id);
    if (rec.is_none()) {
        print_line("Agent " + pystr(agent_id) + " not connected");
        return py::none();
    }
    py::object answer = py::none();
    py::object err;
    py::object expected = msg_type(self, "PREDICT_RESPONSE");
    if (!guarded([&] {
            answer = exchange(self, get(rec, "sock"), predict_request(self, text), expected, bound_of(self, timeout));
        }, err)) {
        print_line("Request failed for " + pystr(agent_id) + ": " + pystr(err));
        return py::none();
    }
    if (answer.is_none() || !truthy(answer) || !get(answer, "type").equal(expected)) return py::none();
    return answer;
}

// The strict form of a prediction request: it raises where request_prediction_method gives None.
// The answer travels through a future in pending_requests, completed by complete_pending when the
// peer echoes the id and set directly when it does not.
py::object request_prediction_direct(py::handle self, py::handle agent_id, py::handle text, py::handle timeout) {
    py::dict req = predict_request(self, text);
    py::object rid = req["request_id"];
    py::object fut = module_attr("concurrent.futures", "Future")();
    {
        // The future is registered before the request is sent, so it can already be found when the
        // first reply arrives.
        PyLockHold hold(self.attr("request_lock"));
        self.attr("pending_requests")[rid] = fut;
    }
    // Runs on success and on failure, so the table does not keep growing with requests that nobody
    // waits for any more.
    auto forget = [&] {
        PyLockHold hold(self.attr("request_lock"));
        py::dict(self.attr("pending_requests")).attr("pop")(rid, py::none());
    };
    try {
        py::object sock = self.attr("remote_agents")[agent_id].attr("get")("sock");
        if (sock.is_none()) {
            self.attr("_send_message")(sock, req);  // reports the missing socket
            // Nothing was sent, so nothing can answer: no reason to wait out the time-out.
            PyErr_SetString(PyExc_ConnectionError, ("No open connection to agent " + pystr(agent_id)).c_str());
            throw py::error_already_set();
        }
        py::object answer = exchange(self, sock, req, msg_type(self, "PREDICT_RESPONSE"), bound_of(self, timeout));
        if (!answer.is_none()) {
            complete_pending(self, answer);
            if (!truthy(fut.attr("done")())) fut.attr("set_result")(answer);  // a peer that does not echo
        }
        // The exchange has already used up the waiting time, so this only collects what is there.
        py::object value = fut.attr("result")(py::arg("timeout") = 0.0);  // TimeoutError when nothing came
        forget();
        return value;
    } catch (...) {
        forget();
        throw;
    }
}

// Texts one batch may carry, and characters one text may have, as the serving layer bounds them.
constexpr long long kMaxBatchTexts = 100;
// Compared with the length of a Python str, so it counts code points and not encoded bytes.
constexpr long long kMaxTextLength = 10000;

// Asks for each text on a small thread pool and returns the answers in the order of the texts. The
// input is collected and checked in full before the first request, so a bad item at the end means
// that none of the batch is sent.
py::list request_prediction_batch(py::handle self, py::handle agent_id, py::handle texts, py::handle timeout) {
    // A text is one request, not a batch of its characters.
    if (PyUnicode_Check(texts.ptr()) || PyBytes_Check(texts.ptr()) || PyByteArray_Check(texts.ptr()) ||
        PyDict_Check(texts.ptr()) || !py::hasattr(texts, "__iter__"))
        raise_arg_type("texts", "list of str", texts);
    py::list items;
    for (auto text : py::reinterpret_borrow<py::iterable>(texts)) {  // read no further than the bound
        // Tested before the append: 100 texts pass, and the arrival of a 101st raises. An endless
        // generator is therefore stopped as well.
        if (static_cast<long long>(py::len(items)) >= kMaxBatchTexts)
            raise_security_error("[-] Batch size must be between 1 and " + std::to_string(kMaxBatchTexts));
        items.append(text);
    }
    for (auto text : items) {
        if (!PyUnicode_Check(text.ptr())) raise_arg_type("texts", "list of str", text);
        if (PyUnicode_GET_LENGTH(text.ptr()) > kMaxTextLength)
            raise_security_error("[-] Text exceeds maximum length of " + std::to_string(kMaxTextLength));
    }
    py::list out;
    // Besides saving work, this keeps the worker count above zero, which ThreadPoolExecutor
    // requires. Three texts get three threads, and twenty get eight.
    if (py::len(items) == 0) return out;
    std::size_t workers = std::min<std::size_t>(8, py::len(items));
    py::object pool = module_attr("concurrent.futures", "ThreadPoolExecutor")(py::arg("max_workers") = workers);
    // Every answer is in (or the call gives up) before the pool is let go: nothing waits for
    // its threads, whose join would be a wait inside CPython.
    auto let_go = [&](bool cancel) {
        py::object ignored;
        // Cancelling drops the requests that have not started; those already running go on to
        // their own end.
        guarded([&] { pool.attr("shutdown")(py::arg("wait") = false, py::arg("cancel_futures") = cancel); }, ignored);
    };
    py::list futures;
    try {
        for (auto text : items) {
            try {
                futures.append(pool.attr("submit")(self.attr("request_prediction"), agent_id, text, timeout));
            } catch (py::error_already_set &e) {
                // The interpreter's executors refuse work once its shutdown has begun.
                if (e.matches(PyExc_RuntimeError) && shutdown_begun()) raise_ending("the batch was not asked");
                throw;
            }
        }
        const double limit = timeout.is_none() ? -1.0 : as_double(timeout);
        // The limit is given to each future afresh and is not one budget for the batch. Collecting
        // in submission order keeps the results aligned with the texts, and the first failure ends
        // the call and discards the answers gathered so far.
        for (auto f : futures) out.append(sliced_result(f, limit));
    } catch (...) {
        let_go(true);
        throw;
    }
    let_go(false);
    return out;
}

// An unknown agent gives a plain None, while a failed or unanswered request gives the pair (None,
// None). Callers that unpack the result must handle both.
py::object request_ensemble_vote(py::handle self, py::handle agent_id, py::handle text, py::handle timeout) {
    py::object rec = record_of(self, agent_id);
    if (rec.is_none()) return py::none();
    py::dict req;
    req["type"] = msg_type(self, "ENSEMBLE_VOTE_REQUEST");
    req["text"] = text;
    py::object expected = msg_type(self, "ENSEMBLE_VOTE_RESPONSE");
    py::object pair = py::make_tuple(py::none(), py::none());
    py::object err;
    if (!guarded([&] {
            py::object answer = exchange(self, get(rec, "sock"), req, expected, bound_of(self, timeout));
            // The fields are read inside the guard, so a response that lacks one of them ends as
            // (None, None) instead of raising.
            if (!answer.is_none() && get(answer, "type").equal(expected))
                pair = py::make_tuple(answer[py::str("prediction")], answer[py::str("confidence")]);
        }, err)) {
        print_line("[-] Vote request failed: " + pystr(err));
        return py::make_tuple(py::none(), py::none());
    }
    return pair;
}

// None stands for an unknown agent, a failure or no suitable answer; an empty dict means that the
// peer answered without a "data" field. sync_with_local_peer relies on this difference and merges
// only an answer that is not None and has items.
py::object sync_memory_with_agent(py::handle self, py::handle agent_id, py::handle memory_name, py::handle timeout) {
    py::object rec = record_of(self, agent_id);
    if (rec.is_none()) return py::none();
    py::dict req;
    req["type"] = msg_type(self, "MEMORY_SYNC_REQUEST");
    req["memory_name"] = memory_name;
    req["peer_type"] = "external";
    py::object expected = msg_type(self, "MEMORY_SYNC_RESPONSE");
    py::object result = py::none();
    py::object err;
    if (!guarded([&] {
            py::object answer = exchange(self, get(rec, "sock"), req, expected, bound_of(self, timeout));
            if (!answer.is_none() && get(answer, "type").equal(expected)) result = get(answer, "data", py::dict());
        }, err)) {
        print_line("Memory sync failed: " + pystr(err));
        return py::none();
    }
    return result;
}

void report_failure(py::handle self, py::handle agent_id, py::handle task_type, py::handle reason) {
    py::dict report;
    report["type"] = msg_type(self, "FAILURE_REPORT");
    report["failed_agent"] = agent_id;
    report["task_type"] = task_type;
    report["reason"] = reason;
    report["timestamp"] = now();
    // Copied into a list first, because a peer joining or leaving during the sends would otherwise
    // change the dict while it is being iterated, which Python refuses.
    py::list entries(py::dict(self.attr("remote_agents")).attr("items")());
    for (auto item : entries) {
        py::tuple kv = item.cast<py::tuple>();
        // The agent that failed is not told about its own failure, and entries that are no dict
        // have no socket to send to.
        if (py::object(kv[0]).equal(agent_id) || !PyDict_Check(kv[1].ptr())) continue;
        py::object sock = get(kv[1], "sock");
        if (sock.is_none()) continue;
        self.attr("_send_message")(sock, py::dict(report));
    }
}

void drop_agent(py::handle self, py::handle agent_id, py::handle sock) {
    print_line("[===] Removing Agent id: " + pystr(agent_id));
    {
        ModelLock hold(&core(self).registry_mu);
        py::dict agents = self.attr("remote_agents");
        py::object rec = agents.attr("get")(agent_id);
        // The record goes only if it still holds this very socket. If the peer has reconnected
        // meanwhile, the key already belongs to the new connection, and just the old socket is
        // removed and closed.
        if (!rec.is_none() && PyDict_Check(rec.ptr()) && get(rec, "sock").is(sock)) agents.attr("pop")(agent_id, py::none());
        py::list conns = self.attr("connections");
        while (conns.contains(sock)) conns.attr("remove")(sock);
    }
    close_quietly(sock);
}

// Pings the peers one after another and returns the keys of those that count as alive. A silent
// peer can cost the whole connection_timeout, so with 10 seconds and three silent peers the call
// may take about 30.
py::list broadcast_ping(py::handle self) {
    py::list alive;
    py::list entries(py::dict(self.attr("remote_agents")).attr("items")());
    py::object pong = msg_type(self, "PONG");
    for (auto item : entries) {
        py::tuple kv = item.cast<py::tuple>();
        if (!PyDict_Check(kv[1].ptr())) continue;
        py::object sock = get(kv[1], "sock");
        if (sock.is_none()) continue;  // the pipeline's own entry cannot answer and stays
        // A new dict for each peer, because exchange writes a request id into it and keeps one it
        // finds; a shared dict would send the first peer's id to all the others.
        py::dict ping;
        ping["type"] = msg_type(self, "PING");
        py::object answer = py::none();
        py::object err;
        bool busy = false;
        guarded([&] { answer = exchange(self, sock, ping, pong, bound_of(self, py::none()), &busy); }, err);
        if (busy) {
            // Another exchange held the socket for all of the ping's time: the peer is in use,
            // which is no sign that it is gone.
            alive.append(kv[0]);
        } else if (!answer.is_none() && get(answer, "type").equal(pong)) {
            alive.append(kv[0]);
            // The tuple refers to the record in the registry itself, so the new time is visible
            // there without storing the record again.
            kv[1][py::str("last_seen")] = module_attr("datetime", "datetime").attr("now")();
        } else {
            // Reached after no answer, an answer of another type or an exception in the exchange,
            // since the guard leaves `answer` as None in that last case.
            drop_agent(self, kv[0], sock);
        }
    }
    return alive;
}

}  // namespace

// Methods bound here are called by the link's own code through `self`, as with report_failure, so
// a Python subclass that overrides one changes those calls too. The default timeouts differ by
// task, and an explicit None selects connection_timeout wherever bound_of is used.
void bind_client(LinkClass &cls) {
    cls.def("connect_to_agent", &connect_to_agent, py::arg("host"), py::arg("port"), doc("connect_to_agent(self, host, port)"))
        .def("disconnect_agent", &disconnect_agent, py::arg("agent_id"), doc("disconnect_agent(self, agent_id)"))
        .def("request_prediction_method", &request_prediction_method, py::arg("agent_id"), py::arg("text"),
             py::arg("timeout") = 5, doc("request_prediction_method(self, agent_id, text, timeout=5)"))
        .def("request_prediction_direct", &request_prediction_direct, py::arg("agent_id"), py::arg("text"),
             py::arg("timeout") = 5, doc("request_prediction_direct(self, agent_id, text, timeout=5)"))
        .def("request_prediction_batch", &request_prediction_batch, py::arg("agent_id"), py::arg("texts"),
             py::arg("timeout") = 30.0, doc("request_prediction_batch(self, agent_id, texts, timeout=30.0)"))
        .def("request_ensemble_vote", &request_ensemble_vote, py::arg("agent_id"), py::arg("text"), py::arg("timeout") = 5,
             doc("request_ensemble_vote(self, agent_id, text, timeout=5)"))
        .def("sync_memory_with_agent", &sync_memory_with_agent, py::arg("agent_id"), py::arg("memory_name"),
             py::arg("timeout") = 10, doc("sync_memory_with_agent(self, agent_id, memory_name, timeout=10)"))
        .def("report_failure", &report_failure, py::arg("agent_id"), py::arg("task_type"), py::arg("reason") = "unknown",
             doc("report_failure(self, agent_id, task_type, reason='unknown')"))
        .def("broadcast_ping", &broadcast_ping, doc("broadcast_ping(self)"));
}

}  // namespace cim::link
