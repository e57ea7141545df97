// TLS for the agent link: where its two contexts come from (a caller's context, configured
// files, or the deployment's own certificate authority in the working directory). Every
// context the link builds verifies peers only against the deployment's own certificate
// material, and a failure leaves TLS on with the missing contexts None, so the transport
// refuses to run rather than fall back to plain TCP.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::link {
namespace {

// The set in the order the link writes it: each certificate before its key.
const char *const kSix[] = {"ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key"};
const char *const kAuthorityName = "CorvantisAgent-CA";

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

// A new authority and its two leaves, made in memory, written under their writing names and
// moved into place only once all six are written: a program killed meanwhile leaves only
// writing names, or the first files of the set in place and the rest under writing names.
// False when another program's "ca.crt" was there first (a program that lost the folder's turn
// while it was stopped, then wrote its set beside this one's): nothing of this call's is left.
bool generate_authority() {
    py::object x509 = pkg_attr("x509");
    py::object sha256 = pkg_attr("hashes").attr("SHA256")();
    py::object ca_key = make_key();
    py::object ca_name = common_name(kAuthorityName);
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
    std::vector<std::string> pem{cert_pem(ca_cert), key_pem(ca_key)};
    for (const char *cn : {"server", "client"}) {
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
        pem.push_back(cert_pem(cert));
        pem.push_back(key_pem(key));
    }
    std::size_t written = 0;
    try {
        for (; written < 6; ++written) {
            write_whole(writing_name(kSix[written]), pem[written], written % 2 ? 0600 : 0644);
            test_kill_point("write:" + std::to_string(written + 1));
        }
    } catch (...) {
        for (std::size_t i = 0; i < written; ++i) ::unlink(writing_name(kSix[i]).c_str());  // this call's own
        throw;
    }
    std::size_t placed = 0;
    try {
        for (; placed < 6; ++placed) {
            if (!place_file(writing_name(kSix[placed]), kSix[placed])) break;
            test_kill_point("move:" + std::to_string(placed + 1));
        }
    } catch (...) {
        for (std::size_t i = placed; i < 6; ++i) ::unlink(writing_name(kSix[i]).c_str());
        throw;
    }
    if (placed == 6) {
        sync_folder();
        return true;
    }
    for (std::size_t i = placed; i < 6; ++i) ::unlink(writing_name(kSix[i]).c_str());  // this call's own, not placed
    if (placed == 0) return false;
    throw py::value_error(std::string(kSix[placed]) + " appeared while the certificate set was written; nothing was overwritten");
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

// Why the files of the set in place are not what a link that ended while it wrote the set left
// (empty when they are): the first files in the order it writes them, regular files, only the
// last possibly empty (created, not yet written), the others its own authority, leaves that
// authority issued and the keys of the certificates before them. Anything else may be a
// user's own material, which is never moved.
std::string not_a_leftover(const std::vector<std::string> &present) {
    for (std::size_t i = 0; i < present.size(); ++i)
        if (present[i] != kSix[i]) return "they are not the first files of a set in the order the link writes them";
    py::object load_cert = pkg_attr("x509").attr("load_pem_x509_certificate");
    py::object load_key = pkg_attr("serialization").attr("load_pem_private_key");
    py::object ca, cert;
    for (std::size_t i = 0; i < present.size(); ++i) {
        const char *name = kSix[i];
        struct stat st {};
        if (::lstat(name, &st) != 0 || !S_ISREG(st.st_mode)) return std::string(name) + " is not a regular file";
        if (st.st_size == 0) {
            if (i + 1 == present.size()) break;
            return std::string(name) + " is empty";
        }
        try {
            py::object data = read_file(name);
            if (i % 2 == 0) {
                cert = load_cert(data);
                if (i == 0) {
                    ca = cert;
                    if (!py::object(ca.attr("subject")).equal(common_name(kAuthorityName)))
                        return std::string(name) + " is not the link's own authority";
                }
                if (i > 0 && !py::object(cert.attr("subject")).equal(common_name(i == 2 ? "server" : "client")))
                    return std::string(name) + " is not the link's own certificate";
                cert.attr("verify_directly_issued_by")(ca);
            } else {
                py::object key = load_key(data, py::none());
                if (!key.attr("public_key")().attr("public_numbers")().equal(cert.attr("public_key")().attr("public_numbers")()))
                    return std::string(name) + " is not the key of " + kSix[i - 1];
            }
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::string(name) + " is not the link's own";
        }
    }
    return {};
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (auto &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

void generate_self_signed_cert(py::handle self) {
    print_line(
        "⚠️  SSL running in self-signed fallback mode. Provides encryption but NOT production-grade identity "
        "verification. Supply real certs via ssl_cert_file/ssl_key_file for production use.");
    const FolderTurn turn;
    std::vector<std::string> present, missing, writing;
    for (const char *name : kSix) {
        (file_exists(name) ? present : missing).push_back(name);
        if (file_exists(writing_name(name))) writing.push_back(writing_name(name));
    }
    if (missing.empty()) {
        check_existing_authority();
        logger().attr("info")(py::str("✅ Reusing the CA, server, and client certificates of this folder."));
    } else {
        if (!present.empty() || !writing.empty()) {
            // Only a link that ended while it wrote the set leaves these; with the folder's turn
            // taken, nobody writes them now, and they are set aside for a new set.
            std::string why = turn.held() ? not_a_leftover(present) : "another link may be writing it";
            if (!why.empty() && !present.empty())
                throw py::value_error("incomplete certificate set in the working directory (present: " + joined(present) +
                                      "; missing: " + joined(missing) + "): " + why + "; nothing was overwritten");
            if (!why.empty())
                throw py::value_error("certificate files being written in the working directory (" + joined(writing) +
                                      "): " + why + "; nothing was overwritten");
            std::vector<std::string> left = present;
            left.insert(left.end(), writing.begin(), writing.end());
            const std::string moved = set_aside_newest(left, std::vector<std::string>(std::begin(kSix), std::end(kSix)));
            print_line("[!] Set aside an incomplete certificate set that a link ending while it wrote it left (" + moved +
                       "); writing a new one.");
        }
        if (generate_authority()) {
            logger().attr("info")(py::str("✅ Generated CA, server, and client certificates."));
        } else {
            // Another program placed its set while this one wrote its own: that set is used,
            // once its last file is in place.
            const std::vector<std::string> six(std::begin(kSix), std::end(kSix));
            if (!await_files(six))
                throw py::value_error("ca.crt appeared while the certificate set was written, and the set it began is "
                                      "still incomplete; nothing was overwritten");
            check_existing_authority();
            print_line("[=] Another link placed its certificate set while this one wrote its own; using that set.");
        }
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
