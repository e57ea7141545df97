// Signed framing of the fallback link: a 4-byte big-endian length, then a UTF-8 JSON
// object signed with HMAC-SHA256 over its members (top level sorted, "signature" left
// out). Arrays travel as {"__ndarray__": true, "data", "shape", "dtype"}. A received
// message must verify, be stamped within the freshness window and carry a signature
// not seen before in that window.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/fallback/agent.hpp"
#include "core/crypto_work.hpp"
#include "core/digest.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::fallback {

double wall_time();

std::string text_of(py::handle v) { return pystr(v); }

namespace {

struct Cached {
    py::object ndarray, np_array, make_encoder, encode_ascii, str_type, dumps, loads, scanner, time_module;
};

const Cached &cached() {
    static py::gil_safe_call_once_and_store<Cached> store;
    return store
        .call_once_and_store_result([] {
            py::module_ np = numpy();
            py::module_ json = py::module_::import("json");
            py::module_ enc = py::module_::import("json.encoder");
            Cached c;
            c.ndarray = np.attr("ndarray");
            c.np_array = np.attr("array");
            c.make_encoder = enc.attr("c_make_encoder");
            c.encode_ascii = enc.attr("encode_basestring_ascii");
            c.str_type = cim::builtin("str");
            c.dumps = json.attr("dumps");
            c.loads = json.attr("loads");
            py::object make_scanner = py::module_::import("json.scanner").attr("c_make_scanner");
            c.scanner = make_scanner.is_none() ? py::none() : make_scanner(json.attr("_default_decoder"));
            c.time_module = py::module_::import("time");
            return c;
        })
        .get_stored();
}

// json.dumps(obj, default=str): the interpreter's own encoder with those settings.
py::str dumps(py::handle obj) {
    const Cached &c = cached();
    if (c.make_encoder.is_none()) return c.dumps(obj, py::arg("default") = c.str_type);
    py::object encoder = c.make_encoder(py::dict(), c.str_type, c.encode_ascii, py::none(), ": ", ", ", false,
                                        false, true);
    py::object chunks = encoder(obj, 0);
    return py::str("").attr("join")(chunks);
}

}  // namespace

double wall_time() { return as_double(cached().time_module.attr("time")()); }

namespace {

std::string_view utf8_of(py::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    return {s, static_cast<std::size_t>(n)};
}

struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while converting a message")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

py::object encode_arrays(py::handle obj) {
    RecursionGuard guard;
    const Cached &c = cached();
    if (PyObject_IsInstance(obj.ptr(), c.ndarray.ptr()) == 1) {
        py::dict out;
        out["__ndarray__"] = true;
        out["data"] = obj.attr("ravel")().attr("tolist")();
        out["shape"] = py::list(obj.attr("shape"));
        out["dtype"] = py::str(obj.attr("dtype"));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        py::dict out;
        // A snapshot of the items, so a value's conversion cannot disturb the walk.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(obj.ptr()));
        if (!items) throw py::error_already_set();
        for (auto item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            out[kv[0]] = encode_arrays(kv[1]);
        }
        return out;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::list out;
        for (auto item : py::reinterpret_borrow<py::iterable>(obj)) out.append(encode_arrays(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// Whether anything inside obj is an array (encode) or a wire array (decode); a value
// without one is used as it is, sparing a rebuild of every list and dict of a message.
bool holds_array(py::handle obj) {
    RecursionGuard guard;
    if (PyObject_IsInstance(obj.ptr(), cached().ndarray.ptr()) == 1) return true;
    if (PyDict_Check(obj.ptr())) {
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(obj.ptr(), &pos, &key, &value))
            if (holds_array(value)) return true;
        return false;
    }
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "sequence"));
        if (!items) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            if (holds_array(PySequence_Fast_GET_ITEM(items.ptr(), i))) return true;
    }
    return false;
}

bool holds_wire_array(py::handle obj) {
    RecursionGuard guard;
    if (PyDict_Check(obj.ptr())) {
        if (PyDict_GetItemString(obj.ptr(), "__ndarray__")) return true;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(obj.ptr(), &pos, &key, &value))
            if (holds_wire_array(value)) return true;
        return false;
    }
    if (PyList_Check(obj.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj.ptr()); ++i)
            if (holds_wire_array(PyList_GET_ITEM(obj.ptr(), i))) return true;
    }
    return false;
}

py::object decode_arrays(py::handle obj) {
    RecursionGuard guard;
    if (PyDict_Check(obj.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(obj);
        py::object flag = d.attr("get")("__ndarray__");
        if (truthy(flag)) {
            py::object dtype = d.attr("get")("dtype", "float64");
            py::object arr = cached().np_array(d["data"], py::arg("dtype") = dtype);
            return arr.attr("reshape")(py::tuple(d["shape"]));
        }
        py::dict out;
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(obj.ptr()));
        if (!items) throw py::error_already_set();
        for (auto item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            out[kv[0]] = decode_arrays(kv[1]);
        }
        return out;
    }
    if (PyList_Check(obj.ptr())) {
        py::list out;
        for (auto item : py::reinterpret_borrow<py::iterable>(obj)) out.append(decode_arrays(item));
        return out;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

std::string secret_of(py::handle self) {
    py::object key = self.attr("secret_key");
    if (!PyUnicode_Check(key.ptr())) throw py::type_error("secret_key must be a str");
    return std::string(utf8_of(key));
}

bool is_signature_key(PyObject *key) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "signature") == 0;
}

// One top-level member as JSON texts: the key's and the value's.
struct Member {
    std::string key;
    std::string value;
};

// The members of a dict with text keys, each value serialised once by the interpreter's
// encoder with the body settings (so the texts equal what json.dumps writes for them).
// False when a key is not a text: the caller then serialises the whole dict instead.
bool encode_members(PyObject *dict, std::vector<Member> &out) {
    const Cached &c = cached();
    if (c.make_encoder.is_none()) return false;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_Check(key)) return false;
    py::object encoder =
        c.make_encoder(py::dict(), c.str_type, c.encode_ascii, py::none(), ": ", ", ", false, false, true);
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(dict));
    if (!items) throw py::error_already_set();
    out.clear();
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(items.ptr())));
    static PyObject *const zero = PyLong_FromLong(0);  // kept for the life of the process
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        PyObject *k = PyTuple_GET_ITEM(kv, 0), *v = PyTuple_GET_ITEM(kv, 1);
        py::object key_text = py::reinterpret_steal<py::object>(PyObject_CallOneArg(c.encode_ascii.ptr(), k));
        if (!key_text) throw py::error_already_set();
        py::object chunks = py::reinterpret_steal<py::object>(PyObject_CallFunctionObjArgs(encoder.ptr(), v, zero, nullptr));
        if (!chunks) throw py::error_already_set();
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_Join(py::str("").ptr(), chunks.ptr()));
        if (!text) throw py::error_already_set();
        out.push_back({std::string(utf8_of(key_text)), std::string(utf8_of(text))});
    }
    return true;
}

// "{k: v, ...}" of the given members, in the given order.
std::string object_text(const std::vector<const Member *> &members) {
    std::size_t size = 2;
    for (const Member *m : members) size += m->key.size() + m->value.size() + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out += ", ";
        out += members[i]->key;
        out += ": ";
        out += members[i]->value;
    }
    out += '}';
    return out;
}


// The signing text: members but "signature", top-level keys sorted (text keys compare by
// code point, which is the byte order of their UTF-8 forms; the key texts are quoted, so
// the unquoted keys are compared).
std::string signing_text(py::handle message) {
    std::vector<Member> members;
    if (encode_members(message.ptr(), members)) {
        std::vector<std::pair<std::string, const Member *>> order;
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t pos = 0;
        std::size_t i = 0;
        while (PyDict_Next(message.ptr(), &pos, &key, &value)) {
            if (!is_signature_key(key)) order.emplace_back(std::string(utf8_of(key)), &members[i]);
            ++i;
        }
        std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<const Member *> sorted;
        sorted.reserve(order.size());
        for (auto &o : order) sorted.push_back(o.second);
        return object_text(sorted);
    }
    py::list keys;
    for (auto k : py::reinterpret_borrow<py::dict>(message)) {
        if (is_signature_key(k.first.ptr())) continue;
        keys.append(k.first);
    }
    if (PyList_Sort(keys.ptr()) != 0) throw py::error_already_set();
    py::dict ordered;
    py::dict src = py::reinterpret_borrow<py::dict>(message);
    for (auto k : keys) ordered[k] = src[k];
    return std::string(utf8_of(dumps(ordered)));
}

std::string sign(py::handle self, py::handle message) {
    return digest::hmac_sha256_hex(secret_of(self), signing_text(message));
}

void check_dict(py::handle message) {
    if (!PyDict_CheckExact(message.ptr())) raise_arg_type("message", "dict", message);
}

py::object sign_message(py::object self, py::object message) {
    check_dict(message);
    return py::str(sign(self, message));
}

bool verify(py::handle self, py::handle message, py::handle signature) {
    check_dict(message);
    if (!PyUnicode_CheckExact(signature.ptr())) raise_arg_type("signature", "str", signature);
    std::string expected = sign(self, message);
    print_line("[ConsecutivePeerAgent] Comparing Signature and verifying...");
    if (!PyUnicode_IS_ASCII(signature.ptr()))
        throw py::type_error("comparing strings with non-ASCII characters is not supported");
    if (keyless(self)) return false;
    return digest::equal_ct(expected, utf8_of(signature));
}

bool verify_signature(py::object self, py::object message, py::object signature) {
    return verify(self, message, signature);
}

// Fresh (stamped within the window of our clock) and never seen: remember it.
bool admit_fresh(py::handle self, py::handle stamp, const std::string &signature) {
    AgentCore &c = core_of(self);
    if (!(PyFloat_Check(stamp.ptr()) || (PyLong_Check(stamp.ptr()) && !PyBool_Check(stamp.ptr())))) return false;
    const double ts = as_double(stamp);
    const double now = wall_time();
    if (!std::isfinite(ts) || std::fabs(now - ts) > kFreshWindow) return false;
    while (!c.seen_by_time.empty() && c.seen_by_time.begin()->first < now - kFreshWindow) {
        c.seen.erase(c.seen_by_time.begin()->second);
        c.seen_by_time.erase(c.seen_by_time.begin());
    }
    if (ts <= c.stale_floor || c.seen.count(signature)) return false;
    c.seen.insert(signature);
    c.seen_by_time.emplace(ts, signature);
    if (c.seen.size() > kSeenMax) {
        // Forgetting a signature is safe only if its time can no longer be accepted.
        auto oldest = c.seen_by_time.begin();
        if (oldest->first > c.stale_floor) c.stale_floor = oldest->first;
        c.seen.erase(oldest->second);
        c.seen_by_time.erase(oldest);
    }
    return true;
}

std::string recv_some(py::handle sock, std::size_t n, double seconds) {
    py::object chunk = sliced_recv(sock, n, seconds);
    char *data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &len) != 0) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(len));
}

bool json_space(Py_UCS4 ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// json.loads of a text: the interpreter's scanner directly, and json.loads itself for any
// text the scanner does not take whole (so errors read as json.loads words them).
py::object parse(py::handle text) {
    const Cached &c = cached();
    if (!c.scanner.is_none()) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        Py_ssize_t start = 0;
        while (start < n && json_space(PyUnicode_READ_CHAR(text.ptr(), start))) ++start;
        if (start < n) {
            py::object found = py::reinterpret_steal<py::object>(
                PyObject_CallFunction(c.scanner.ptr(), "On", text.ptr(), start));
            if (found && PyTuple_Check(found.ptr()) && PyTuple_GET_SIZE(found.ptr()) == 2) {
                Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(found.ptr(), 1));
                if (end >= 0) {
                    while (end < n && json_space(PyUnicode_READ_CHAR(text.ptr(), end))) ++end;
                    if (end == n) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(found.ptr(), 0));
                }
            }
            PyErr_Clear();
        }
    }
    return c.loads(text);
}

// Frames carry the shared seal (see digest.hpp); the HMAC of a large frame runs without the GIL,
// as work the program's exit waits for.
std::string seal(py::handle self, std::string body) {
    const std::string key = secret_of(self);
    return crypto_work(body.size(), [&] { return digest::seal_json(key, std::move(body)); });
}

bool unseal(py::handle self, std::string &body) {
    const std::string key = secret_of(self);
    return crypto_work(body.size(), [&] { return digest::unseal_json(key, body); });
}

const char *kInvalidSignature = "[ConsecutivePeerAgent] Invalid signature authentication from message, Message Ignored.";

// Reads of one frame share one deadline, from its first byte on, as long as the socket's own
// time-out: a peer sending a byte now and then cannot keep a frame (and its slot) open.
struct FrameDeadline {
    double base;  // the socket's own time-out (< 0: none)
    double until = 0;
    explicit FrameDeadline(py::handle s) : base(own_timeout(s)) {}
    static double now() { return as_double(py::module_::import("time").attr("monotonic")()); }
    void start() {
        if (base >= 0 && until == 0) until = now() + base;
    }
    // How long the next read may wait: the socket's time-out until the frame began, then what
    // is left of the frame's.
    double left() const {
        if (until == 0) return base;
        const double left = until - now();
        if (left <= 0) {
            PyErr_SetString(PyExc_TimeoutError, "frame deadline passed");
            throw py::error_already_set();
        }
        return left;
    }
};

py::object receive_frame(py::handle self, py::handle sock) {
    const TlsScope nonblocking(sock);  // one mode for all of the frame's reads
    FrameDeadline deadline(sock);
    std::string prefix;
    // The prefix is read whole: a short read is completed, never taken for the length.
    while (prefix.size() < 4) {
        std::string part = recv_some(sock, 4 - prefix.size(), deadline.left());
        if (part.empty()) break;
        prefix += part;
        deadline.start();
    }
    print_line("[ConsecutivePeerAgent] Got data length: " + pyrepr(py::bytes(prefix)));
    if (prefix.size() < 4) return py::none();
    const auto *p = reinterpret_cast<const unsigned char *>(prefix.data());
    const std::uint64_t n = (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) |
                            std::uint64_t(p[3]);
    std::int64_t limit = as_index(self.attr("max_message_size"));
    // Before its sender has authenticated, a frame may cost the server little.
    if (unauthenticated_thread()) limit = std::min(limit, kUnauthenticatedFrameBytes);
    if (limit < 0 || n > static_cast<std::uint64_t>(limit)) return py::none();
    std::string body;
    // Grown as bytes arrive (at most a chunk ahead), so a declared length costs nothing unsent.
    body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kUnauthenticatedFrameBytes)));
    while (body.size() < n) {
        std::size_t want = static_cast<std::size_t>(n) - body.size();
        if (want > 4096) want = 4096;
        std::string part = recv_some(sock, want, deadline.left());
        if (part.empty()) return py::none();
        body += part;
    }
    if (!unseal(self, body)) {
        print_line(kInvalidSignature);
        return py::none();
    }
    py::object parsed;
    try {
        py::object text = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "strict"));
        if (!text) throw py::error_already_set();
        parsed = parse(text);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;  // UnicodeDecodeError and JSONDecodeError are ValueErrors
        logger().attr("warning")("[=] Invalid JSON from peer: " + pystr(e.value()));
        return py::none();
    }
    print_line("[ConsecutivePeerAgent] Received a message!");
    if (!PyDict_Check(parsed.ptr()))
        throw py::type_error("message is not a JSON object but " +
                             py::str(py::type::handle_of(parsed).attr("__name__")).cast<std::string>());
    py::dict message = py::reinterpret_borrow<py::dict>(parsed);
    if (!message.contains("signature")) {
        print_line(kInvalidSignature);
        return py::none();
    }
    py::object signature = message.attr("pop")("signature");
    if (!verify(self, message, signature)) {
        print_line(kInvalidSignature);
        return py::none();
    }
    py::object stamp = message.attr("get")("timestamp");
    if (!admit_fresh(self, stamp, std::string(utf8_of(signature)))) {
        print_line("[ConsecutivePeerAgent] Stale or replayed message, Message Ignored.");
        return py::none();
    }
    // The parsed message is ours alone: without wire arrays it is returned as it is.
    py::object out = holds_wire_array(message) ? decode_arrays(message) : py::object(message);
    out["signature"] = signature;
    return out;
}

py::object encode_for_wire(py::object, py::object obj) { return encode_arrays(obj); }
py::object decode_from_wire(py::object, py::object obj) { return decode_arrays(obj); }

py::object send_method(py::object self, py::object sock, py::object message) {
    return send_message(self, sock, message);
}
py::object receive_method(py::object self, py::object sock) { return receive_message(self, sock); }

void bind_wire(py::module_ &m) {
    auto cls = agent_class(m);
    cls.def("_sign_message", &sign_message, py::arg("message"), cim::doc("_sign_message(self, message)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_verify_signature", &verify_signature, py::arg("message"), py::arg("signature"),
            cim::doc("_verify_signature(self, message, signature)"), py::call_guard<cim::NativeRoad>());
    cls.def("_send_message", &send_method, py::arg("sock"), py::arg("message"),
            cim::doc("_send_message(self, sock, message)"), py::call_guard<cim::NativeRoad>());
    cls.def("_encode_arrays_for_wire", &encode_for_wire, py::arg("obj"),
            cim::doc("_encode_arrays_for_wire(self, obj)"), py::call_guard<cim::NativeRoad>());
    cls.def("_decode_arrays_from_wire", &decode_from_wire, py::arg("obj"),
            cim::doc("_decode_arrays_from_wire(self, obj)"), py::call_guard<cim::NativeRoad>());
    cls.def("_receive_message", &receive_method, py::arg("sock"), cim::doc("_receive_message(self, sock)"),
            py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2902, bind_wire);

}  // namespace

py::object send_message(py::handle self, py::handle sock, py::handle message) {
    check_dict(message);
    if (sock.is_none()) {
        print_line("[=] Sock is None !");
        return py::none();
    }
    if (keyless(self)) return py::bool_(false);
    py::object err;
    bool ok = guarded(
        [&] {
            py::dict body;
            for (auto item : py::list(py::reinterpret_borrow<py::dict>(message).attr("items")())) {
                py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                body[kv[0]] = holds_array(kv[1]) ? encode_arrays(kv[1]) : py::object(kv[1]);
            }
            body["timestamp"] = py::float_(wall_time());
            std::string text;
            std::vector<Member> members;
            if (encode_members(body.ptr(), members)) {
                // Each value is serialised once, for the signing text and the body alike.
                std::vector<std::pair<std::string, const Member *>> order;
                std::vector<const Member *> in_order;
                const Member *signature_slot = nullptr;
                PyObject *key = nullptr, *value = nullptr;
                Py_ssize_t pos = 0;
                std::size_t i = 0;
                while (PyDict_Next(body.ptr(), &pos, &key, &value)) {
                    if (is_signature_key(key)) {
                        signature_slot = &members[i];
                    } else {
                        order.emplace_back(std::string(utf8_of(key)), &members[i]);
                    }
                    in_order.push_back(&members[i]);
                    ++i;
                }
                std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
                std::vector<const Member *> sorted;
                for (auto &o : order) sorted.push_back(o.second);
                Member signed_member{"\"signature\"", "\"" + digest::hmac_sha256_hex(secret_of(self), object_text(sorted)) + "\""};
                if (signature_slot) {
                    for (auto &m : in_order)
                        if (m == signature_slot) m = &signed_member;
                } else {
                    in_order.push_back(&signed_member);
                }
                text = object_text(in_order);
            } else {
                body["signature"] = py::str(sign(self, body));
                text = std::string(utf8_of(dumps(body)));
            }
            text = seal(self, std::move(text));
            std::string_view bytes = text;
            if (bytes.size() > 0xFFFFFFFFull) throw py::value_error("message body too long to frame");
            const auto n = static_cast<std::uint32_t>(bytes.size());
            const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                    static_cast<char>(n)};
            const TlsScope nonblocking(sock);  // one mode for both writes
            sliced_sendall(sock, py::bytes(prefix, 4));
            sliced_sendall(sock, py::bytes(bytes.data(), bytes.size()));
        },
        err);
    if (!ok) {
        print_line("[ConsecutivePeerAgent] Send error: " + pystr(err));
        return py::bool_(false);
    }
    return py::bool_(true);
}

py::object receive_message(py::handle self, py::handle sock) {
    if (keyless(self)) return py::none();
    py::object result = py::none(), err;
    bool ok = guarded([&] { result = receive_frame(self, sock); }, err);
    if (!ok) {
        print_line("[ConsecutivePeerAgent] Receive error: " + pystr(err));
        return py::none();
    }
    return result;
}

}  // namespace cim::fallback
