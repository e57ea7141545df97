// TLS for the agent link: where its two contexts come from (a caller's context, configured
// files, or the deployment's own certificate authority in the working directory). Every
// context the link builds verifies peers only against the deployment's own certificate
// material, and a failure leaves TLS on with the missing contexts None, so the transport
// refuses to run rather than fall back to plain TCP.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <pybind11/gil_safe_call_once.h>

#include "agents/link/link_core.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::link {
namespace {

const char *const kSix[] = {"ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key"};

py::module_ ssl_mod() { return py::module_::import("ssl"); }

bool is_context(py::handle v) { return !v.is_none() && py::isinstance(v, ssl_mod().attr("SSLContext")); }

bool non_empty(py::handle v) { return !v.is_none() && !(PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0); }

// A context that trusts only `ca_file` and requires the peer's certificate; host names are
// not compared (the deployment's certificates name no hosts of their own).
py::object make_context(bool server, py::handle cert, py::handle key, py::handle ca_file) {
    py::module_ ssl = ssl_mod();
    py::object ctx = ssl.attr("SSLContext")(ssl.attr(server ? "PROTOCOL_TLS_SERVER" : "PROTOCOL_TLS_CLIENT"));
    ctx.attr("load_cert_chain")(cert, key);
    ctx.attr("load_verify_locations")(ca_file);
    ctx.attr("check_hostname") = false;
    ctx.attr("verify_mode") = ssl.attr("CERT_REQUIRED");
    return ctx;
}

// find_file: the path as given (absolute, or relative to the working directory), then the
// package's folder and its "certs" folder.
py::object find_file(py::handle filename) {
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path");
    std::string shown = pystr(filename);
    std::vector<py::object> candidates;
    if (truthy(path.attr("isabs")(filename))) {
        candidates.push_back(py::reinterpret_borrow<py::object>(filename));
    } else {
        candidates.push_back(path.attr("join")(os.attr("getcwd")(), filename));
        py::object pkg_file = py::getattr(package(), "__file__", py::none());
        if (!pkg_file.is_none()) {
            py::object d = path.attr("dirname")(path.attr("abspath")(pkg_file));
            candidates.push_back(path.attr("join")(d, filename));
            candidates.push_back(path.attr("join")(d, "certs", filename));
        }
    }
    for (auto &c : candidates) {
        if (truthy(path.attr("exists")(c))) {
            print_line("✅ Found '" + shown + "' at: " + pystr(c));
            return c;
        }
    }
    print_line("❌ Could not find '" + shown + "' in any of these locations:");
    for (std::size_t i = 0; i < candidates.size() && i < 6; ++i) print_line("   " + pystr(candidates[i]));
    print_line("\n💡 Tip: place your SSL files in a certs/ folder next to your script, or pass the full path.");
    print_line("   " + pystr(os.attr("getcwd")()) + "\\" + shown);
    return py::none();
}

py::tuple resolve_and_load_ssl(py::handle self, py::handle cert_filename, py::handle key_filename) {
    py::object cert = find_file(cert_filename);
    py::object key = find_file(key_filename);
    if (cert.is_none() || key.is_none()) {
        print_line("❌ SSL load aborted — one or more files not found.");
        return py::make_tuple(py::none(), py::none(), py::none());
    }
    try {
        py::object server = make_context(true, cert, key, cert);
        print_line("✅ Server SSL context loaded.");
        py::object client = make_context(false, cert, key, cert);
        print_line("✅ Client SSL context loaded.");
        py::dict ctxs;
        ctxs["server"] = server;
        ctxs["client"] = client;
        return py::make_tuple(cert, key, ctxs);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = pystr(e.value());
        if (e.matches(ssl_mod().attr("SSLError")))
            print_line("❌ SSL error while loading cert/key: " + text);
        else
            print_line("❌ Unexpected error loading SSL: " + text);
        return py::make_tuple(cert, key, py::none());
    }
}

// Create `path` exclusively (never through a symlink) and write `data`.
void write_new_file(const char *path, py::bytes data, int mode) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        throw py::error_already_set();
    }
    std::string bytes = data;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(bytes.size())) {
        errno = n < 0 ? err : EIO;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
        throw py::error_already_set();
    }
}

py::object utc_now() {
    py::module_ dt = py::module_::import("datetime");
    return dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
}

py::object one_year() { return py::module_::import("datetime").attr("timedelta")(py::arg("days") = 365); }

py::object make_key() {
    return pkg_attr("rsa").attr("generate_private_key")(py::arg("public_exponent") = 65537, py::arg("key_size") = 2048);
}

py::bytes key_pem(py::handle key) {
    py::object ser = pkg_attr("serialization");
    return key.attr("private_bytes")(ser.attr("Encoding").attr("PEM"), ser.attr("PrivateFormat").attr("PKCS8"),
                                     ser.attr("NoEncryption")());
}

py::bytes cert_pem(py::handle cert) { return cert.attr("public_bytes")(pkg_attr("serialization").attr("Encoding").attr("PEM")); }

py::object common_name(const char *cn) {
    py::object x509 = pkg_attr("x509");
    py::list attrs;
    attrs.append(x509.attr("NameAttribute")(pkg_attr("NameOID").attr("COMMON_NAME"), cn));
    return x509.attr("Name")(attrs);
}

void generate_authority() {
    py::object x509 = pkg_attr("x509");
    py::object sha256 = pkg_attr("hashes").attr("SHA256")();
    py::object ca_key = make_key();
    py::object ca_name = common_name("CorvantisAgent-CA");
    py::object ca_cert = x509.attr("CertificateBuilder")()
                             .attr("subject_name")(ca_name)
                             .attr("issuer_name")(ca_name)
                             .attr("public_key")(ca_key.attr("public_key")())
                             .attr("serial_number")(x509.attr("random_serial_number")())
                             .attr("not_valid_before")(utc_now())
                             .attr("not_valid_after")(utc_now() + one_year())
                             .attr("add_extension")(x509.attr("BasicConstraints")(py::arg("ca") = true, py::arg("path_length") = py::none()),
                                                    py::arg("critical") = true)
                             .attr("sign")(ca_key, sha256);
    write_new_file("ca.crt", cert_pem(ca_cert), 0644);
    write_new_file("ca.key", key_pem(ca_key), 0600);
    auto leaf = [&](const char *cn, const char *cert_path, const char *key_path) {
        py::object key = make_key();
        py::list names;
        names.append(x509.attr("DNSName")("localhost"));
        py::object cert = x509.attr("CertificateBuilder")()
                              .attr("subject_name")(common_name(cn))
                              .attr("issuer_name")(ca_cert.attr("subject"))
                              .attr("public_key")(key.attr("public_key")())
                              .attr("serial_number")(x509.attr("random_serial_number")())
                              .attr("not_valid_before")(utc_now())
                              .attr("not_valid_after")(utc_now() + one_year())
                              .attr("add_extension")(x509.attr("SubjectAlternativeName")(names), py::arg("critical") = false)
                              .attr("add_extension")(x509.attr("BasicConstraints")(py::arg("ca") = false, py::arg("path_length") = py::none()),
                                                     py::arg("critical") = true)
                              .attr("sign")(ca_key, sha256);
        write_new_file(cert_path, cert_pem(cert), 0644);
        write_new_file(key_path, key_pem(key), 0600);
    };
    leaf("server", "server.crt", "server.key");
    leaf("client", "client.crt", "client.key");
}

py::bytes read_file(const char *path) {
    return py::module_::import("pathlib").attr("Path")(path).attr("read_bytes")();
}

// The six files of an earlier generation: usable when every one parses, the leaves were
// issued by "ca.crt", "ca.key" is that authority's key and all three are valid now.
void check_existing_authority() {
    py::object x509 = pkg_attr("x509");
    py::object load = x509.attr("load_pem_x509_certificate");
    py::object ca = load(read_file("ca.crt"));
    py::object now = utc_now();
    py::object ca_key = pkg_attr("serialization").attr("load_pem_private_key")(read_file("ca.key"), py::none());
    if (!ca_key.attr("public_key")().attr("public_numbers")().equal(ca.attr("public_key")().attr("public_numbers")()))
        throw py::value_error("ca.key does not belong to ca.crt");
    ca.attr("verify_directly_issued_by")(ca);
    for (const char *name : {"ca.crt", "server.crt", "client.crt"}) {
        py::object cert = std::string(name) == "ca.crt" ? ca : load(read_file(name));
        if (std::string(name) != "ca.crt") cert.attr("verify_directly_issued_by")(ca);
        if (now < cert.attr("not_valid_before_utc") || now > cert.attr("not_valid_after_utc"))
            throw py::value_error(std::string(name) + " is outside its validity period");
    }
}

// One link at a time looks at and writes the folder's certificate files: links made at once on
// several threads or in several programs would each find the folder empty, and all but the
// first writer would then be left without TLS by the files the first one wrote. Threads take
// a lock of this program; programs lock the folder itself (flock on its descriptor, so the
// folder gains no file of its own), waiting at most kFolderWait for a writer that hangs.
py::object authority_lock() {
    static py::gil_safe_call_once_and_store<py::object> lock;
    return lock.call_once_and_store_result([] { return py::module_::import("threading").attr("Lock")(); }).get_stored();
}

constexpr double kFolderWait = 30.0;

class FolderLock {
public:
    FolderLock() : fd_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        try {
            if (fd_ >= 0 && !sliced_flock(fd_, kFolderWait)) close_fd();  // the files' own checks decide then
        } catch (...) {  // the program is ending: no destructor runs for a constructor that throws
            if (fd_ >= 0) close_fd();
            throw;
        }
    }
    ~FolderLock() {
        if (fd_ < 0) return;
        ::flock(fd_, LOCK_UN);
        close_fd();
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

private:
    void close_fd() {
        ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

void generate_self_signed_cert(py::handle self) {
    print_line(
        "⚠️  SSL running in self-signed fallback mode. Provides encryption but NOT production-grade identity "
        "verification. Supply real certs via ssl_cert_file/ssl_key_file for production use.");
    const PyLockHold one_thread(authority_lock());
    const FolderLock one_program;
    py::object lexists = py::module_::import("os").attr("path").attr("lexists");
    std::vector<std::string> present, missing;
    for (const char *name : kSix) (truthy(lexists(name)) ? present : missing).push_back(name);
    if (missing.empty()) {
        check_existing_authority();
        logger().attr("info")(py::str("✅ Reusing the CA, server, and client certificates of this folder."));
    } else if (present.empty()) {
        generate_authority();
        logger().attr("info")(py::str("✅ Generated CA, server, and client certificates."));
    } else {
        std::string have, lack;
        for (auto &p : present) have += (have.empty() ? "" : ", ") + p;
        for (auto &m : missing) lack += (lack.empty() ? "" : ", ") + m;
        throw py::value_error("incomplete certificate set in the working directory (present: " + have + "; missing: " + lack +
                              "); nothing was overwritten");
    }
    try {
        py::object server = make_context(true, py::str("server.crt"), py::str("server.key"), py::str("ca.crt"));
        py::object client = make_context(false, py::str("client.crt"), py::str("client.key"), py::str("ca.crt"));
        self.attr("ssl_cert_file") = "server.crt";
        self.attr("ssl_key_file") = "server.key";
        self.attr("ssl_context") = server;
        self.attr("client_ssl_context") = client;
    } catch (py::error_already_set &e) {
        if (!e.matches(ssl_mod().attr("SSLError"))) throw;
        logger().attr("error")(py::str("❌ SSL context build failed: " + pystr(e.value())));
    }
}

void setup_ssl(py::handle self) {
    try {
        py::object server = self.attr("ssl_context");
        py::object cert = self.attr("ssl_cert_file");
        py::object key = self.attr("ssl_key_file");
        if (is_context(server)) {
            print_line("✅ Using user-provided SSL context.");
            if (is_context(self.attr("client_ssl_context"))) {
                print_line("✅ Using user-provided client SSL context.");
            } else if (non_empty(cert) && non_empty(key)) {
                self.attr("client_ssl_context") = make_context(false, cert, key, cert);
                print_line("✅ Built client SSL context from provided cert files.");
            } else {
                print_line("⚠️  No client cert available for outgoing connections. Peers requiring mTLS will reject this agent.");
                self.attr("client_ssl_context") = py::none();
            }
            return;
        }
        if (non_empty(cert) && non_empty(key)) {
            py::tuple found = self.attr("resolve_and_load_ssl")(cert, key);
            if (!found[2].is_none()) {
                self.attr("ssl_cert_file") = found[0];
                self.attr("ssl_key_file") = found[1];
                self.attr("ssl_context") = found[2]["server"];
                self.attr("client_ssl_context") = found[2]["client"];
                return;
            }
            print_line("⚠️  Provided cert/key could not be loaded, falling back to self-signed.");
        }
        self.attr("_generate_self_signed_cert")();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_line("[!] SSL setup failed: " + pystr(e.value()));
        // TLS stays on: the transport refuses to run without the contexts it lacks.
        if (!is_context(self.attr("ssl_context"))) self.attr("ssl_context") = py::none();
        if (!is_context(self.attr("client_ssl_context"))) self.attr("client_ssl_context") = py::none();
    }
}

}  // namespace

void bind_tls(LinkClass &cls) {
    cls.def("_setup_ssl", &setup_ssl, doc("_setup_ssl(self)"))
        .def("resolve_and_load_ssl", &resolve_and_load_ssl, py::arg("cert_filename"), py::arg("key_filename"),
             doc("resolve_and_load_ssl(self, cert_filename, key_filename)"))
        .def("_generate_self_signed_cert", &generate_self_signed_cert, doc("_generate_self_signed_cert(self)"));
}

}  // namespace cim::link
