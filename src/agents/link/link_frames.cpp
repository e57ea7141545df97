// Wire frames of the agent link on the interpreter's socket objects (plain or TLS): a 4-byte
// big-endian length and a UTF-8 JSON body, signed, with a fresh nonce and a time stamp.
// Reads are exact; an oversize, truncated, malformed, forged, stale or replayed frame is
// refused. One send lock and one receive lock per socket keep frames whole.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>

#include "agents/link/link_core.hpp"
#include "core/crypto_work.hpp"
#include "core/digest.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::link {
namespace {

constexpr int kMaxDepth = 100;
constexpr std::size_t kMaxNonces = 65536;

bool log_enabled(int level) {
    py::object lg = logger();
    return !py::hasattr(lg, "isEnabledFor") || truthy(lg.attr("isEnabledFor")(level));
}

// The (send lock, receive lock) pair of a socket, made on first use; kept while the socket lives.
py::object new_lock_pair() {
    py::object lock = module_attr("threading", "Lock");
    return py::make_tuple(lock(), lock());
}

py::tuple socket_locks(py::handle self, py::handle sock) {
    return per_socket(self, "_socket_locks", sock, &new_lock_pair);
}

py::object new_text_record() { return py::list(py::make_tuple(py::none(), py::none())); }

// The socket's text form, shown by every receive. The socket module's own form asks the system
// for both addresses, each call a hand-over of the GIL: it is taken once per socket and
// descriptor (a connected socket's addresses stay what they were), and again once it is closed.
std::string socket_text(py::handle self, py::handle sock) {
    if (sock.is_none() || !py::type::handle_of(sock).attr("__repr__").is(module_attr("socket", "socket").attr("__repr__")))
        return pystr(sock);
    std::string text;
    py::object err;
    bool kept = guarded(
        [&] {
            py::object fd = sock.attr("fileno")();
            py::list record = per_socket(self, "_socket_texts", sock, &new_text_record);
            if (!py::object(record[0]).equal(fd)) {
                record[1] = py::str(sock);
                record[0] = fd;
            }
            text = pystr(record[1]);
        },
        err);
    return kept ? text : pystr(sock);
}

// The C function behind the socket module's getpeername.
PyCFunction stock_getpeername() {
    static PyCFunction fn = [] {
        py::object d = py::module_::import("_socket").attr("socket").attr("getpeername");
        return Py_IS_TYPE(d.ptr(), &PyMethodDescr_Type) ? reinterpret_cast<PyMethodDescrObject *>(d.ptr())->d_method->ml_meth
                                                       : nullptr;
    }();
    return fn;
}

// Asks the socket for its peer's address, raising what the socket raises when it has none. A
// socket whose getpeername is the socket module's own is asked with the GIL held (a system call
// that answers at once costs less than the module's hand-over of the GIL around it); its own
// call is made only to raise its own error.
void ask_peer(py::handle sock) {
    py::object get = sock.attr("getpeername");
    if (PyCFunction_Check(get.ptr()) && stock_getpeername() && PyCFunction_GET_FUNCTION(get.ptr()) == stock_getpeername()) {
        const long long fd = as_index(sock.attr("fileno")());
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (fd >= 0 && ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&addr), &len) == 0) return;
    }
    get();
}

// ---- arrays ----

py::object encode_arrays(py::handle obj, int depth) {
    if (depth > kMaxDepth) throw py::value_error("message nested deeper than 100 levels");
    py::object ndarray = module_attr("numpy", "ndarray");
    if (py::isinstance(obj, ndarray)) {
        py::dict w;
        w["__ndarray__"] = true;
        w["data"] = obj.attr("ravel")().attr("tolist")();
        py::list shape;
        for (auto d : obj.attr("shape")) shape.append(py::int_(as_index(d)));
        w["shape"] = shape;
        w["dtype"] = py::str(obj.attr("dtype"));
        return w;
    }
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(obj)) out[item.first] = encode_arrays(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (auto item : obj) out.append(encode_arrays(item, depth + 1));
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// A WireArray back to an array: the type must be boolean, integer, float or text (text arrays
// take their width from their items), the shape non-negative integers whose product is the
// item count, checked before any array is made.
py::object wire_array(py::handle w) {
    py::dict m = py::reinterpret_borrow<py::dict>(w);
    if (!m.contains("data") || !m.contains("shape")) throw py::value_error("WireArray needs 'data' and 'shape'");
    py::object data = m["data"];
    py::object shape = m["shape"];
    py::object dtype_name = m.contains("dtype") ? py::object(m["dtype"]) : py::object(py::str("float64"));
    if (!PyList_Check(data.ptr()) || !PyList_Check(shape.ptr())) throw py::value_error("WireArray 'data' and 'shape' must be lists");
    if (!PyUnicode_Check(dtype_name.ptr())) throw py::value_error("WireArray 'dtype' must be a text");
    long long count = 1;
    py::list dims;
    for (auto d : shape) {
        if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr())) throw py::value_error("WireArray shape must hold integers");
        long long v = d.cast<long long>();
        if (v < 0) throw py::value_error("WireArray shape must be non-negative");
        if (v > 0 && count > (1LL << 40) / v) throw py::value_error("WireArray shape is too large");
        count *= v;
        dims.append(py::int_(v));
    }
    if (count != static_cast<long long>(py::len(data))) throw py::value_error("WireArray shape does not match its data");
    py::module_ np = py::module_::import("numpy");
    py::object dtype = np.attr("dtype")(dtype_name);
    std::string kind = pystr(dtype.attr("kind"));
    py::object arr;
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") {
        arr = np.attr("array")(data, py::arg("dtype") = dtype);
    } else if (kind == "U") {
        for (auto item : data)
            if (!PyUnicode_Check(item.ptr())) throw py::value_error("text WireArray holds a non-text item");
        arr = count ? np.attr("array")(data, py::arg("dtype") = np.attr("str_")) : np.attr("array")(data, py::arg("dtype") = "U1");
    } else {
        throw py::value_error("WireArray dtype '" + pystr(dtype_name) + "' is not accepted");
    }
    return arr.attr("reshape")(py::tuple(dims));
}

py::object decode_arrays(py::handle obj, int depth) {
    if (depth > kMaxDepth) throw py::value_error("message nested deeper than 100 levels");
    if (PyDict_Check(obj.ptr())) {
        py::dict m = py::reinterpret_borrow<py::dict>(obj);
        if (m.contains("__ndarray__") && truthy(m["__ndarray__"])) return wire_array(obj);
        py::dict out;
        for (auto item : m) out[item.first] = decode_arrays(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(obj.ptr())) {
        py::list out;
        for (auto item : obj) out.append(decode_arrays(item, depth + 1));
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// Depth of JSON containers, stopping past the limit.
bool deeper_than(py::handle v, int limit) {
    if (limit < 0) return true;
    if (PyDict_Check(v.ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(v))
            if (deeper_than(item.second, limit - 1)) return true;
    } else if (PyList_Check(v.ptr())) {
        for (auto item : v)
            if (deeper_than(item, limit - 1)) return true;
    }
    return false;
}

void remove_dead_socket(py::handle self, py::handle sock) {
    py::dict agents = self.attr("remote_agents");
    for (auto item : py::list(agents.attr("items")())) {
        py::tuple kv = item.cast<py::tuple>();
        py::object held = kv[1].attr("get")("sock");
        if (held.equal(sock)) {
            print_line("[=] Removing dead connection to " + pystr(kv[0]));
            agents.attr("pop")(kv[0], py::none());
            return;
        }
    }
}

// ---- the seal ----

// Frames carry the shared seal (see digest.hpp); the HMAC of a large frame runs without the GIL,
// as work the program's exit waits for.
std::string seal(py::handle self, std::string body) {
    const std::string key = frame_key(self);
    return crypto_work(body.size(), [&] { return digest::seal_json(key, std::move(body)); });
}

bool unseal(py::handle self, std::string &body) {
    const std::string key = frame_key(self);
    return crypto_work(body.size(), [&] { return digest::unseal_json(key, body); });
}

// ---- sending ----

bool send_message(py::handle self, py::handle sock, py::handle message) {
    if (sock.is_none()) {
        print_line("[==] Send error: socket is None");
        return false;
    }
    try {
        ask_peer(sock);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_AttributeError)) throw;
        print_line("[==] Send error: socket is dead - " + pystr(e.value()));
        remove_dead_socket(self, sock);
        return false;
    }
    py::object err;
    bool ok = guarded(
        [&] {
            if (!PyDict_Check(message.ptr())) raise_arg_type("message", "dict", message);
            py::dict encoded = encode_arrays(message, 0);
            encoded["nonce"] = py::str(digest::random_hex(16));
            if (!encoded.contains("timestamp")) encoded["timestamp"] = module_attr("time", "time")();
            encoded["signature"] = self.attr("_sign_message")(encoded);
            print_line("[==] Sending message, Total: " + std::to_string(py::len(encoded)));
            std::string body = seal(self, frame_body(encoded));
            long long limit = as_index(self.attr("max_message_size"));
            if (static_cast<long long>(body.size()) > limit) {
                err = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
                    py::str("message body of " + std::to_string(body.size()) + " bytes exceeds max_message_size " +
                            std::to_string(limit)));
                return;
            }
            std::size_t chunk = static_cast<std::size_t>(as_index(self.attr("CHUNK_SIZE")));
            if (chunk == 0) chunk = 8192;
            unsigned char prefix[4] = {static_cast<unsigned char>(body.size() >> 24), static_cast<unsigned char>(body.size() >> 16),
                                       static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
            PyLockHold hold(socket_locks(self, sock)[0]);
            const TlsScope nonblocking(sock);  // one mode for all of the frame's writes
            // The prefix travels with the first piece: two small writes would wait on delayed acks.
            std::size_t first = std::min(chunk, body.size());
            std::string head(reinterpret_cast<char *>(prefix), 4);
            head.append(body, 0, first);
            sliced_sendall(sock, py::bytes(head));
            if (first == chunk) sliced_sleep(0.001);
            for (std::size_t at = first; at < body.size(); at += chunk) {
                std::size_t n = std::min(chunk, body.size() - at);
                sliced_sendall(sock, py::bytes(body.data() + at, n));
                if (n == chunk) sliced_sleep(0.001);
            }
            print_line("[==] Message sent successfully");
            if (log_enabled(20)) {
                py::dict shown = py::dict(encoded);
                shown.attr("pop")("token", py::none());
                std::string text = pystr(shown);
                if (text.size() > 1000) text.resize(1000);
                logger().attr("info")(py::str("[=] Message sent successfully: " + text));
            }
        },
        err, true);
    if (ok && !err) return true;
    if (ok) {  // refused before anything was written
        print_line("[==] Send error: " + pystr(err));
        return false;
    }
    print_line("[==] Send error: " + pystr(err));
    print_traceback(err);
    remove_dead_socket(self, sock);
    return false;
}

// ---- receiving ----

struct Refused {};  // the frame is refused; the reason was reported

void shut(py::handle sock) {
    py::object err;
    guarded([&] { sock.attr("shutdown")(module_attr("socket", "SHUT_RDWR")); }, err);
}

// Exactly n bytes (with at_least, as many as came from `at_least` on, up to n); an empty bytes
// object when the peer closed before the first byte. With a deadline (a monotonic time, > 0)
// every read waits at most until it, so a peer dripping bytes cannot hold a frame open longer
// than the deadline allows. The waits are the core's sliced ones, without the GIL (a TLS record
// that came in part is waited for there too), so a program that ends meanwhile does not wait
// for the peer; the socket's own time-out is kept.
std::string read_exact(py::handle sock, std::size_t n, std::size_t chunk, bool first_may_time_out, double deadline = 0,
                       std::size_t at_least = 0) {
    if (at_least == 0 || at_least > n) at_least = n;
    std::string out;
    out.reserve(n);  // the caller bounded n; growing by doubling would hold up to twice it
    py::object timeout_type = module_attr("socket", "timeout");
    py::object monotonic = module_attr("time", "monotonic");
    const double base = own_timeout(sock);
    while (out.size() < at_least) {
        py::object got;
        try {
            double limit = base;
            if (deadline > 0) {
                double left = deadline - as_double(monotonic());
                if (left <= 0) {
                    PyErr_SetString(timeout_type.ptr(), "frame deadline passed");
                    throw py::error_already_set();
                }
                if (base >= 0 && base < left) left = base;
                limit = left;
            }
            got = sliced_recv(sock, std::min(chunk, n - out.size()), limit);
        } catch (py::error_already_set &e) {
            if (e.matches(timeout_type)) {
                print_line("[-] Socket timeout");
                if (!(first_may_time_out && out.empty())) shut(sock);  // cut mid-frame: cannot resynchronise
                throw Refused{};
            }
            throw;
        }
        std::string piece = got.cast<std::string>();
        if (piece.empty()) {
            if (out.empty() && first_may_time_out) return out;
            print_line("[=] Connection closed while receiving");
            shut(sock);
            throw Refused{};
        }
        out += piece;
    }
    return out;
}

void event(py::handle self, const char *name, py::dict details) { log_security_event(self, name, details); }

bool replay_ok(py::handle self, py::dict msg, py::handle who) {
    auto refuse = [&](const char *reason) {
        py::dict d;
        d["agent_id"] = who;
        d["reason"] = reason;
        event(self, "replay_refused", d);
        return false;
    };
    if (!msg.contains("nonce") || !PyUnicode_Check(py::object(msg["nonce"]).ptr())) return refuse("missing");
    std::string nonce = py::object(msg["nonce"]).cast<std::string>();
    double window = as_double(py::getattr(self, "replay_window", py::float_(120.0)));
    double now = as_double(module_attr("time", "time")());
    double stamp = msg.contains("timestamp") ? posix_seconds(msg["timestamp"]) : std::nan("");
    LinkCore &c = core(self);
    ModelLock hold(&c.replay_mu);
    if (std::isnan(stamp) || std::fabs(now - stamp) > window || stamp <= c.replay_floor) return refuse("stale");
    // Records older than the window can never match a fresh frame: forget them first.
    while (!c.nonce_order.empty() && now - c.nonce_order.front().second > window) {
        c.nonces.erase(c.nonce_order.front().first);
        c.nonce_order.pop_front();
    }
    if (c.nonces.count(nonce)) return refuse("duplicate");
    if (c.nonce_order.size() >= kMaxNonces) {
        auto &old = c.nonce_order.front();
        c.replay_floor = std::max(c.replay_floor, old.second);
        c.nonces.erase(old.first);
        c.nonce_order.pop_front();
    }
    c.nonces.emplace(nonce, stamp);
    c.nonce_order.emplace_back(nonce, stamp);
    return true;
}

py::object receive_message(py::handle self, py::handle sock) {
    print_line("[==] Server status: " + pystr(self.attr("running")));
    print_line("[=] Sock status: " + socket_text(self, sock));
    if (sock.is_none()) {
        print_line("[=] Sock is None !");
        return py::none();
    }
    py::object who = connection_identity(self);
    py::object result = py::none();
    py::object err;
    bool ok = guarded(
        [&] {
            try {
                PyLockHold hold(socket_locks(self, sock)[1]);
                const TlsScope nonblocking(sock);  // one mode for all of the frame's reads
                std::size_t chunk = static_cast<std::size_t>(as_index(self.attr("CHUNK_SIZE")));
                if (chunk == 0) chunk = 8192;
                // The length comes in one read with the frame's first byte, most often.
                std::string prefix = read_exact(sock, 4, 4, true, 0, 1);
                if (prefix.empty()) {
                    print_line("[==] Data length received: b''");
                    print_line("[=] received empty message.");
                    return;
                }
                // From its first byte on, the frame has one deadline for all of it; before the
                // peer has authenticated, no later than its connection's own deadline.
                const UnauthenticatedReads limits = unauthenticated_reads();
                double deadline = as_double(module_attr("time", "monotonic")()) + frame_budget(self);
                if (limits.active) deadline = std::min(deadline, limits.deadline);
                if (prefix.size() < 4) prefix += read_exact(sock, 4 - prefix.size(), 3, false, deadline);
                print_line("[==] Data length received: " + pyrepr(py::bytes(prefix)));
                unsigned long long n = (static_cast<unsigned long long>(static_cast<unsigned char>(prefix[0])) << 24) |
                                       (static_cast<unsigned long long>(static_cast<unsigned char>(prefix[1])) << 16) |
                                       (static_cast<unsigned long long>(static_cast<unsigned char>(prefix[2])) << 8) |
                                       static_cast<unsigned long long>(static_cast<unsigned char>(prefix[3]));
                long long most = as_index(self.attr("max_message_size"));
                // A sender that has not authenticated may make this end hold a small frame only.
                if (limits.active) most = std::min<long long>(most, static_cast<long long>(kUnauthenticatedFrameBytes));
                if (static_cast<long long>(n) > most) {
                    print_line("[=] message size exceeds maximum to be handled");
                    py::dict d;
                    d["size"] = n;
                    event(self, "message_too_large", d);
                    shut(sock);
                    return;
                }
                std::string body = read_exact(sock, static_cast<std::size_t>(n), chunk, false, deadline);
                if (!unseal(self, body)) {
                    // Not from a holder of the key: refused before a byte of it is parsed.
                    logger().attr("warning")(py::str("[=] Invalid message signature from agent " + pystr(who)));
                    py::dict d;
                    d["agent_id"] = who;
                    event(self, "invalid_signature", d);
                    return;
                }
                py::object parsed;
                try {
                    py::object text = py::reinterpret_steal<py::object>(
                        PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
                    if (!text) throw py::error_already_set();
                    parsed = module_attr("json", "loads")(text);
                    if (deeper_than(parsed, kMaxDepth)) {
                        PyErr_SetString(PyExc_ValueError, "JSON nested deeper than 100 levels");
                        throw py::error_already_set();
                    }
                } catch (py::error_already_set &e) {
                    if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_TypeError)) throw;
                    logger().attr("warning")(py::str("[=] Invalid JSON from peer: " + pystr(e.value())));
                    event(self, "invalid_json", py::dict());
                    return;
                }
                bool signed_ok = false;
                if (PyDict_Check(parsed.ptr()) && py::reinterpret_borrow<py::dict>(parsed).contains("signature")) {
                    py::dict rest;
                    for (auto item : py::reinterpret_borrow<py::dict>(parsed))
                        if (!(PyUnicode_Check(item.first.ptr()) && item.first.cast<std::string>() == "signature")) rest[item.first] = item.second;
                    signed_ok = truthy(self.attr("_verify_signature")(rest, parsed["signature"]));
                }
                if (!signed_ok) {
                    logger().attr("warning")(py::str("[=] Invalid message signature from agent " + pystr(who)));
                    py::dict d;
                    d["agent_id"] = who;
                    event(self, "invalid_signature", d);
                    return;
                }
                if (!replay_ok(self, py::reinterpret_borrow<py::dict>(parsed), who)) return;
                py::object decoded = self.attr("_decode_arrays_from_wire")(parsed);
                print_line("[= Message received]");
                result = decoded;
            } catch (Refused &) {
            }
        },
        err, true);
    if (ok) return result;
    logger().attr("error")(py::str("[=] Receive error: " + pystr(err)));
    print_traceback(err);
    return py::none();
}

}  // namespace

double frame_budget(py::handle self) {
    py::object t = py::getattr(self, "connection_timeout", py::none());
    if (t.is_none() || PyBool_Check(t.ptr()) || !(PyLong_Check(t.ptr()) || PyFloat_Check(t.ptr()))) return 30.0;
    double v = as_double(t);
    return v > 0 ? v : 30.0;
}

py::object per_socket(py::handle self, const char *table_name, py::handle sock, py::object (*make)()) {
    ModelLock hold(&core(self).lock_mu);
    py::object table = py::getattr(self, table_name, py::none());
    if (table.is_none()) {
        table = module_attr("weakref", "WeakKeyDictionary")();
        self.attr(table_name) = table;
    }
    py::object value = table.attr("get")(sock);
    if (value.is_none()) {
        value = make();
        table[sock] = value;
    }
    return value;
}

void bind_frames(LinkClass &cls) {
    cls.def("_send_message", &send_message, py::arg("sock"), py::arg("message"), doc("_send_message(self, sock, message)"))
        .def("_receive_message", &receive_message, py::arg("sock"), doc("_receive_message(self, sock)"))
        .def("_encode_arrays_for_wire", [](py::handle, py::handle obj) { return encode_arrays(obj, 0); }, py::arg("obj"),
             doc("_encode_arrays_for_wire(self, obj)"))
        .def("_decode_arrays_from_wire", [](py::handle, py::handle obj) { return decode_arrays(obj, 0); }, py::arg("obj"),
             doc("_decode_arrays_from_wire(self, obj)"))
        .def("_remove_dead_socket", &remove_dead_socket, py::arg("sock"), doc("_remove_dead_socket(self, sock)"));
}

}  // namespace cim::link
