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

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "agents/link/link_core.hpp"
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

bool is_plain_scalar(PyObject *o) {
    return PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || o == Py_None || PyBool_Check(o);
}

// A member name as JSON writes it: texts unchanged, other JSON scalars as their JSON text,
// anything else as its text form.
py::object member_name(py::handle key) {
    if (PyUnicode_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
    if (key.is_none() || PyBool_Check(key.ptr()) || PyLong_Check(key.ptr()) || PyFloat_Check(key.ptr()))
        return module_attr("json", "dumps")(key);
    return py::str(key);
}

// Containers rebuilt with text member names at every level; untouched parts are shared.
// Nesting deeper than kMaxDepth is refused.
py::object with_text_names(py::handle v, int depth) {
    PyObject *o = v.ptr();
    if (is_plain_scalar(o)) return py::reinterpret_borrow<py::object>(v);
    if (depth > kMaxDepth) throw py::value_error("message nested deeper than 100 levels");
    if (PyDict_Check(o)) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) out[member_name(item.first)] = with_text_names(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        py::object seq = PyList_Check(o) ? py::reinterpret_borrow<py::object>(v) : py::reinterpret_steal<py::object>(PySequence_List(o));
        if (!seq) throw py::error_already_set();
        Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
        py::object out;  // made only once an item changes
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyList_GET_ITEM(seq.ptr(), i);
            if (is_plain_scalar(item) && !out) continue;
            py::object conv = is_plain_scalar(item) ? py::reinterpret_borrow<py::object>(item) : with_text_names(item, depth + 1);
            if (!out) {
                if (conv.ptr() == item) continue;
                out = py::reinterpret_steal<py::object>(PyList_GetSlice(seq.ptr(), 0, i));
                if (!out) throw py::error_already_set();
            }
            if (PyList_Append(out.ptr(), conv.ptr()) < 0) throw py::error_already_set();
        }
        if (out) return out;
        return py::reinterpret_borrow<py::object>(v);
    }
    return py::reinterpret_borrow<py::object>(v);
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

std::string canonical_bytes(py::handle message) {
    if (!PyDict_Check(message.ptr())) raise_arg_type("message", "dict", message);
    py::dict top;
    for (auto item : py::reinterpret_borrow<py::dict>(message)) {
        py::object name = member_name(item.first);
        if (PyUnicode_Check(name.ptr()) && name.cast<std::string>() == "signature") continue;
        top[name] = with_text_names(item.second, 1);
    }
    if (top.contains("timestamp") && PyUnicode_Check(py::object(top["timestamp"]).ptr()))
        top["timestamp"] = timestamp_seconds(top["timestamp"]);
    py::object text = module_attr("json", "dumps")(top, py::arg("sort_keys") = true, py::arg("default") = module_attr("builtins", "str"));
    return text.cast<std::string>();  // ASCII by construction
}

std::string key_bytes(py::handle self) {
    py::object key = self.attr("secret_key");
    if (key.is_none() || !truthy(key)) throw py::type_error("No secret_key configured: messages cannot be signed or verified");
    if (PyBytes_Check(key.ptr())) return std::string(PyBytes_AS_STRING(key.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(key.ptr())));
    if (PyUnicode_Check(key.ptr())) return key.cast<std::string>();
    raise_arg_type("secret_key", "str", key);
}

std::string hmac_hex(const std::string &key, const std::string &data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok;
    {
        py::gil_scoped_release nogil;
        ok = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(data.data()),
                  data.size(), out, &len) != nullptr;
    }
    if (!ok) throw std::runtime_error("HMAC-SHA256 failed");
    return to_hex(out, len);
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

// The deployment's signing key: "agent_secret.key" in the working directory, created with a
// new key (mode 0600, never through a symlink) when absent. A file that others may read, or
// that holds no 64-hex key, is refused: the link then has no key and signs nothing.
py::object load_secret_key_file(py::handle self) {
    int fd = ::open(kSecretFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string key = py::str(self.attr("_generate_secret_key")()).cast<std::string>();
        bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
        ::close(fd);
        if (!ok) {
            print_line("[!] Could not write agent_secret.key: " + std::string(std::strerror(errno)));
            return py::none();
        }
        return py::str(key);
    }
    if (errno != EEXIST) {
        print_line("[!] Could not create agent_secret.key: " + std::string(std::strerror(errno)));
        return py::none();
    }
    fd = ::open(kSecretFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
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

}  // namespace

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
