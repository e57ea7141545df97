// Message signing: the canonical text of a message, HMAC-SHA256 over it with OpenSSL,
// constant-time verification, the random token and key generators, and the deployment's
// secret key file.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cctype>
#include <cmath>
#include <utility>
#include <vector>
#include <cerrno>
#include <cstring>
#include <string>

#include "agents/link/link_core.hpp"
#include "core/crypto_work.hpp"
#include "core/digest.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::link {

bool same_bytes(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

constexpr int kMaxDepth = 100;
constexpr const char *kSecretFile = "agent_secret.key";

std::string to_hex(const unsigned char *p, std::size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string out(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

// ---- canonical text ----
// The text json.dumps(message, sort_keys=True, default=str) writes (", " and ": " separators,
// ASCII only, NaN and Infinity, floats in their repr form), except that member names that are
// not texts are first turned into their JSON text and then sorted with the others.

void append_utf8(std::string &out, PyObject *text) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(text, &n);
    if (!p) throw py::error_already_set();
    out.append(p, static_cast<std::size_t>(n));
}

void write_string(std::string &out, PyObject *s) {
    static const char *hex = "0123456789abcdef";
    auto u_escape = [&](Py_UCS4 c) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
    };
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    out += '"';
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c >= 0x10000) {
                Py_UCS4 v = c - 0x10000;
                u_escape(0xd800 | ((v >> 10) & 0x3ff));
                u_escape(0xdc00 | (v & 0x3ff));
            } else {
                u_escape(c);
            }
        }
    }
    out += '"';
}

// The interpreter's repr of a finite double: the shortest digits that read back to the same
// value, written in fixed form when the decimal exponent is in [-4, 16) (with ".0" on whole
// numbers), else as d.ddde+XX / d.ddde-XX with at least two exponent digits.
void write_float(std::string &out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t at = 0;
    bool negative = sci[0] == '-';
    if (negative) ++at;
    std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t i = at; i < e_pos; ++i)
        if (sci[i] != '.') digits += sci[i];
    int exp10 = 0;
    std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    if (negative) out += '-';
    int n = static_cast<int>(digits.size());
    if (exp10 >= -4 && exp10 < 16) {
        if (exp10 < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp10 - 1), '0');
            out += digits;
        } else if (exp10 + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<std::size_t>(exp10 + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(exp10 + 1), std::string::npos);
        }
        return;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exp10 < 0 ? '-' : '+';
    int a = exp10 < 0 ? -exp10 : exp10;
    if (a < 10) out += '0';
    out += std::to_string(a);
}

// A member name as JSON text: texts unchanged, other JSON scalars as their JSON text, anything
// else as its text form.
py::object member_name(PyObject *key) {
    if (PyUnicode_Check(key)) return py::reinterpret_borrow<py::object>(key);
    if (key == Py_None) return py::str("null");
    if (key == Py_True) return py::str("true");
    if (key == Py_False) return py::str("false");
    if (PyLong_Check(key)) return py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(key));
    if (PyFloat_Check(key)) {
        std::string t;
        write_float(t, PyFloat_AS_DOUBLE(key));
        return py::str(t);
    }
    return py::str(py::handle(key));
}

// How a text is written: the signature's canonical text sorts members at every level and
// turns any member name into text; a frame body sorts only the top level (nested members keep
// their writer's order) and refuses names that are not JSON scalars, as json.dumps does.
struct Mode {
    bool sort_nested;
    bool strict_names;
};

void write_value(std::string &out, PyObject *v, int depth, const Mode &mode);

// Members in ascending order of their names (UTF-8 byte order is code point order), or as
// given when `sorted` is false.
void write_members(std::string &out, std::vector<std::pair<std::string, std::pair<py::object, PyObject *>>> &members,
                   int depth, const Mode &mode, bool sorted) {
    if (sorted)
        std::stable_sort(members.begin(), members.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (auto &m : members) {
        if (!first) out += ", ";
        first = false;
        write_string(out, m.second.first.ptr());
        out += ": ";
        write_value(out, m.second.second, depth + 1, mode);
    }
    out += '}';
}

void check_name(PyObject *key) {
    if (PyUnicode_Check(key) || key == Py_None || PyBool_Check(key) || PyLong_Check(key) || PyFloat_Check(key)) return;
    throw py::type_error(std::string("keys must be str, int, float, bool or None, not ") + Py_TYPE(key)->tp_name);
}

std::string sort_key(PyObject *name) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(name, "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

void write_value(std::string &out, PyObject *v, int depth, const Mode &mode) {
    if (v == Py_None) {
        out += "null";
    } else if (v == Py_True) {
        out += "true";
    } else if (v == Py_False) {
        out += "false";
    } else if (PyUnicode_Check(v)) {
        write_string(out, v);
    } else if (PyLong_Check(v)) {
        py::object r = py::reinterpret_steal<py::object>(PyLong_Type.tp_repr(v));
        if (!r) throw py::error_already_set();
        append_utf8(out, r.ptr());
    } else if (PyFloat_Check(v)) {
        write_float(out, PyFloat_AS_DOUBLE(v));
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
        if (depth > kMaxDepth) throw py::value_error("message nested deeper than 100 levels");
        py::object seq = py::reinterpret_borrow<py::object>(v);
        out += '[';
        Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        PyObject **items = PySequence_Fast_ITEMS(v);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            write_value(out, items[i], depth + 1, mode);
        }
        out += ']';
    } else if (PyDict_Check(v)) {
        if (depth > kMaxDepth) throw py::value_error("message nested deeper than 100 levels");
        py::object hold = py::reinterpret_borrow<py::object>(v);
        std::vector<std::pair<std::string, std::pair<py::object, PyObject *>>> members;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(v, &pos, &key, &value)) {
            if (mode.strict_names) check_name(key);
            py::object name = member_name(key);
            members.push_back({mode.sort_nested ? sort_key(name.ptr()) : std::string(), {name, value}});
        }
        write_members(out, members, depth, mode, mode.sort_nested);
    } else {
        py::object text = py::str(py::handle(v));
        write_string(out, text.ptr());
    }
}

// POSIX seconds of an ISO 8601 text ("Z" read as +00:00, no offset read as local time); the
// current clock reading when the text does not parse.
py::object timestamp_seconds(py::handle text) {
    try {
        py::object s = text.attr("replace")("Z", "+00:00");
        return module_attr("datetime", "datetime").attr("fromisoformat")(s).attr("timestamp")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return module_attr("time", "time")();
    }
}

// The members of a top-level mapping, "signature" left out when `drop_signature`, a text
// "timestamp" replaced by its POSIX seconds when `timestamp_seconds_too`.
std::string top_level_text(py::handle message, const Mode &mode, bool drop_signature, bool convert_timestamp) {
    if (!PyDict_Check(message.ptr())) raise_arg_type("message", "dict", message);
    py::object hold = py::reinterpret_borrow<py::object>(message);
    std::vector<py::object> keep;  // converted time stamps stay alive while written
    std::vector<std::pair<std::string, std::pair<py::object, PyObject *>>> members;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(message.ptr(), &pos, &key, &value)) {
        if (mode.strict_names) check_name(key);
        py::object name = member_name(key);
        std::string sk = sort_key(name.ptr());
        if (drop_signature && sk == "signature") continue;
        if (convert_timestamp && sk == "timestamp" && PyUnicode_Check(value)) {
            keep.push_back(timestamp_seconds(value));
            value = keep.back().ptr();
        }
        members.push_back({sk, {name, value}});
    }
    std::string out;
    write_members(out, members, 1, mode, true);
    return out;
}

std::string canonical_bytes(py::handle message) { return top_level_text(message, Mode{true, false}, true, true); }

std::string key_bytes(py::handle self) {
    py::object key = self.attr("secret_key");
    if (key.is_none() || !truthy(key)) throw py::type_error("No secret_key configured: messages cannot be signed or verified");
    if (PyBytes_Check(key.ptr())) return std::string(PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
    if (PyUnicode_Check(key.ptr())) return key.cast<std::string>();
    raise_arg_type("secret_key", "str", key);
}

std::string hmac_hex(const std::string &key, const std::string &data) {
    return crypto_work(data.size(), [&] { return digest::hmac_sha256_hex(key, data); });
}

std::string sign_message(py::handle self, py::handle message) {
    std::string sig = hmac_hex(key_bytes(self), canonical_bytes(message));
    std::string count = std::to_string(py::len(message));
    print_line("|| Signing message with: " + count + " total of size");
    logger().attr("info")(py::str("[=] Signing message: " + count));
    return sig;
}

bool verify_signature(py::handle self, py::handle message, py::handle signature) {
    print_line("|| Verifying message signature total: " + std::to_string(py::len(message)));
    std::string expected = hmac_hex(key_bytes(self), canonical_bytes(message));
    if (!PyUnicode_Check(signature.ptr()) || !PyUnicode_IS_ASCII(signature.ptr()))
        throw py::type_error("signature must be an ASCII text");
    bool ok = same_bytes(expected, signature.cast<std::string>());
    print_line("[=] Comparing result...");
    print_line(std::string("|| Signature verification result: ") + (ok ? "True" : "False"));
    logger().attr("info")(py::str(std::string("[-] Signature verification result: ") + (ok ? "True" : "False")));
    return ok;
}

bool is_hex64(const std::string &s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A key file that a link ending between creating and writing it left: empty, a regular file of
// this user's readable by its owner only, as that link made it. A user's file is anything else.
bool empty_leftover_key_file() {
    struct stat st {};
    return ::lstat(kSecretFile, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == ::geteuid() &&
           (st.st_mode & 0777) == 0600;
}

// The key in agent_secret.key, or None when it is refused (others may read it, it is no
// regular file, or it holds no 64-hex key).
py::object read_secret_key_file() {
    int fd = ::open(kSecretFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        print_line("[!] Refusing agent_secret.key: " + std::string(std::strerror(errno)));
        return py::none();
    }
    struct stat st {};
    std::string content;
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_size <= 4096;
    if (usable) {
        char buf[4097];
        ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
        if (n > 0) content.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back()))) content.pop_back();
    if (!usable) {
        print_line("[!] Refusing agent_secret.key: it must be a regular file readable by its owner only (mode 0600)");
        return py::none();
    }
    if (!is_hex64(content)) {
        print_line("[!] Refusing agent_secret.key: it does not hold a 64-character hexadecimal key");
        return py::none();
    }
    return py::str(content);
}

// The deployment's signing key: "agent_secret.key" in the working directory, made with a new
// key (mode 0600, never through a symlink) when absent. Like the certificate set, it appears
// whole or not at all: written under its writing name, then moved into place, in the folder's
// turn, which sets aside what a link that ended while it wrote the key left. A file that
// others may read, or that holds no 64-hex key, is refused: the link then has no key and
// signs nothing.
py::object load_secret_key_file(py::handle self) {
    const FolderTurn turn;
    const std::string writing = writing_name(kSecretFile);
    std::string key;
    try {
        if (turn.held()) {
            std::vector<std::string> left;
            if (empty_leftover_key_file()) left.push_back(kSecretFile);
            if (file_exists(writing)) left.push_back(writing);
            if (!left.empty())
                print_line("[!] Set aside the key file a link ending while it wrote it left (" +
                           set_aside_newest(left, {kSecretFile}) + ").");
        }
        if (file_exists(kSecretFile)) return read_secret_key_file();
        key = py::str(self.attr("_generate_secret_key")()).cast<std::string>();
        write_whole(writing, key, 0600);
        test_kill_point("secret");
        if (!place_file(writing, kSecretFile)) {  // another program's, made outside the folder's turn
            ::unlink(writing.c_str());
            return read_secret_key_file();
        }
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        print_line("[!] Could not create agent_secret.key: " + pystr(e.value()));
        return py::none();
    }
    sync_folder();
    return py::str(key);
}

}  // namespace

std::string frame_key(py::handle self) { return key_bytes(self); }

std::string frame_body(py::handle message) { return top_level_text(message, Mode{false, true}, false, false); }

double posix_seconds(py::handle stamp) {
    if (PyUnicode_Check(stamp.ptr())) {
        try {
            py::object s = stamp.attr("replace")("Z", "+00:00");
            return as_double(module_attr("datetime", "datetime").attr("fromisoformat")(s).attr("timestamp")());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nan("");
        }
    }
    if (PyBool_Check(stamp.ptr()) || !(PyFloat_Check(stamp.ptr()) || PyLong_Check(stamp.ptr()))) return std::nan("");
    return as_double(stamp);
}

std::string random_hex_digest(int n) {
    std::string raw(static_cast<std::size_t>(n), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), n) != 1) throw std::runtime_error("random source failed");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(raw.data()), raw.size(), digest);
    OPENSSL_cleanse(raw.data(), raw.size());
    return to_hex(digest, sizeof(digest));
}

void bind_signing(LinkClass &cls) {
    cls.def("_sign_message", &sign_message, py::arg("message"), doc("_sign_message(self, message)"))
        .def("_verify_signature", &verify_signature, py::arg("message"), py::arg("signature"),
             doc("_verify_signature(self, message, signature)"))
        .def("_canonical_text", [](py::handle self, py::handle message) { return py::str(canonical_bytes(message)); },
             py::arg("message"), doc("_canonical_text(self, message)"))
        .def("_generate_auth_token", [](py::handle) { return random_hex_digest(32); }, doc("_generate_auth_token(self)"))
        .def("_generate_secret_key", [](py::handle) { return random_hex_digest(48); }, doc("_generate_secret_key(self)"))
        .def("_load_secret_key_file", &load_secret_key_file, doc("_load_secret_key_file(self)"));
}

}  // namespace cim::link
