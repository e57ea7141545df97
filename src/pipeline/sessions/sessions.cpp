// CrossSessionAutomation: the pipeline memory as JSON session files (signed when the agent
// link has a key, size-bounded, kept inside the working directory, written atomically),
// their listing, device sync over verified TLS, and the pipeline's session menu.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/checks.hpp"
#include "core/digest.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::sessions {
namespace {
namespace py = pybind11;
using py::detail::value_and_holder;

// The C++ side holds nothing. A session's state lives in Python attributes that init sets on the
// instance, and the methods read them back at each call, so changing max_session_bytes or
// ssl_context on an instance takes effect at the next use.
struct SessionState {};

py::module_ os_mod() { return py::module_::import("os"); }
py::object os_path() { return os_mod().attr("path"); }

// Session JSON: arrays as nested lists, NumPy scalars as numbers, anything else as its text.
py::object json_default() {
    // Built on first use and never released: a raw pointer has no destructor to drop a Python
    // reference after the interpreter has shut down.
    static PyObject *fn = nullptr;
    if (!fn) {
        py::cpp_function f([](py::handle v) -> py::object {
            // json calls this just for values it cannot encode itself, so a float64, being a
            // Python float, never arrives here. Dictionary keys do not come here either: a key of
            // an unsupported type, such as a tuple, makes the dump raise TypeError.
            if (py::isinstance<py::array>(v)) return v.attr("tolist")();
            if (py::isinstance(v, numpy().attr("generic"))) return v.attr("item")();
            return py::str(v);
        }, py::call_guard<cim::NativeRoad>());
        fn = f.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(fn);
}

// With json's default settings the text is pure ASCII and keys stay in insertion order. Signatures
// rest on that order, so changing an option here would make earlier signed files fail to verify.
py::str dumps(py::handle obj) {
    return py::module_::import("json").attr("dumps")(obj, py::arg("default") = json_default());
}

// The agent link's signing key as bytes, or empty when there is none.
std::string signing_key(py::handle self) {
    // An empty result means "do not sign" to export and "do not check" to import. It covers a
    // pipeline without a link, a link without a key, and a key that is None or falsy.
    py::object pipe = self.attr("pipeline");
    py::object link = py::getattr(pipe, "distribution", py::none());
    if (link.is_none()) return {};
    py::object key = py::getattr(link, "secret_key", py::none());
    if (key.is_none() || !truthy(key)) return {};
    // A text key is used as its UTF-8 bytes, so "abc" and b"abc" sign alike.
    if (PyUnicode_Check(key.ptr())) return key.cast<std::string>();
    if (PyBytes_Check(key.ptr())) return std::string(key.cast<py::bytes>());
    return pystr(key);
}

// The HMAC covers the JSON text, not the abstract content: {"a": 1, "b": 2} and {"b": 2, "a": 1}
// sign differently. Both sides must therefore pass the object without its signature entry and with
// its keys in the same order, which json.loads preserves.
std::string signature_of(const std::string &key, py::handle obj) {
    return digest::hmac_sha256_hex(key, dumps(obj).cast<std::string>());
}

// The path resolved (links followed); ValueError when it leaves the working directory.
py::object confined(py::handle path, const char *what) {
    py::object osp = os_path();
    // Both sides are resolved before comparing; a working directory reached through a link would
    // otherwise not match the resolved file path.
    py::object cwd = osp.attr("realpath")(os_mod().attr("getcwd")());
    py::object real = osp.attr("realpath")(path);
    bool inside = false;
    try {
        inside = osp.attr("commonpath")(py::make_tuple(real, cwd)).equal(cwd) && !real.equal(cwd);
    } catch (py::error_already_set &) {
        // commonpath raises when the paths have no common root, such as two Windows drives; that
        // counts as outside.
        inside = false;
    }
    if (!inside)
        throw py::value_error(std::string(what) + " " + short_repr(path) + " is outside the working directory");
    return real;
}

// Measures the resolved file but names the path as the caller gave it. A file of exactly the limit
// passes; one byte more raises.
void check_size(py::handle self, py::handle real, py::handle shown) {
    const long long limit = py::cast<long long>(self.attr("max_session_bytes"));
    const long long size = py::cast<long long>(os_path().attr("getsize")(real));
    if (size > limit)
        throw py::value_error("session file " + short_repr(shown) + " holds " + std::to_string(size) +
                              " bytes, more than the limit of " + std::to_string(limit));
}

py::object read_json(py::handle real) {
    py::object f = cim::builtin("open")(real, "r");
    py::object text;
    try {
        text = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    // Closed before parsing, so malformed JSON raises with no file left open.
    f.attr("close")();
    return py::module_::import("json").attr("loads")(text);
}

void init(value_and_holder &v_h, py::object pipeline) {
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    py::setattr(self, "pipeline", pipeline);
    py::object now = py::module_::import("datetime").attr("datetime").attr("now")();
    // Fixed at construction, so repeated exports without a name go to the same file, each
    // replacing the one before.
    py::setattr(self, "session_id", now.attr("strftime")("%Y%m%d_%H%M%S"));
    // None makes each sync build a default context; one set here must require certificates or the
    // sync refuses it.
    py::setattr(self, "ssl_context", py::none());
    py::setattr(self, "sync_timeout", py::float_(10.0));
    // 10 * 1024 * 1024 bytes, or 10 MiB.
    py::setattr(self, "max_session_bytes", py::int_(10485760));
    // Allocated last, so an earlier step that raises leaves nothing to free.
    v_h.value_ptr() = new SessionState();
}

py::object export_session(py::handle self, py::object session_name) {
    if (session_name.is_none()) session_name = py::str("session_") + self.attr("session_id");
    py::dict obj;
    obj["session_id"] = self.attr("session_id");
    obj["session_name"] = session_name;
    obj["timestamp"] = py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")();
    obj["memories"] = py::dict(self.attr("pipeline").attr("memory"));
    const std::string key = signing_key(self);
    // The signature is computed before it is added, so it covers the other four entries and not
    // itself; import removes it again before checking.
    if (!key.empty()) obj["signature"] = py::str(signature_of(key, obj));
    py::str text = dumps(obj);
    // The extension is always appended: "run1" gives run1.json, and "run1.json" gives
    // run1.json.json.
    py::object filename = py::str(session_name) + py::str(".json");
    py::object real = confined(filename, "session file");
    // Written beside its final name and renamed into place: a failed export leaves any
    // earlier file whole and no partial file.
    py::object tempfile = py::module_::import("tempfile");
    // The temporary file shares the target's folder so that the final rename stays on one
    // filesystem. The folder must already exist. The .tmp ending keeps a file in progress out of
    // list_sessions, which matches *.json.
    py::tuple made = tempfile.attr("mkstemp")(py::arg("dir") = os_path().attr("dirname")(real),
                                              py::arg("prefix") = ".session-", py::arg("suffix") = ".tmp");
    py::object fd = made[0], tmp = made[1];
    try {
        py::object f = os_mod().attr("fdopen")(fd, "w");
        try {
            f.attr("write")(text);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        // Closing flushes the text and must come before the rename: otherwise the final name could
        // show incomplete content, and Windows refuses to move an open file.
        f.attr("close")();
        os_mod().attr("replace")(tmp, real);
    } catch (...) {
        // A failed unlink is swallowed so that the rethrow below still reports the error that
        // stopped the export.
        try {
            os_mod().attr("unlink")(tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    print_line("💾 Session exported to: " + pystr(filename));
    return filename;
}

void import_session(py::handle self, py::handle filename) {
    py::object real = confined(filename, "session file");
    // Size is checked before the file is read into memory, and the signature before anything
    // reaches the pipeline.
    check_size(self, real, filename);
    py::object data = read_json(real);
    const std::string key = signing_key(self);
    if (!key.empty()) {
        // Popping the signature leaves the object as export signed it. JSON that is not an object
        // yields None and fails the text check below.
        py::object sig = PyDict_Check(data.ptr()) ? data.attr("pop")("signature", py::none()) : py::object(py::none());
        if (!PyUnicode_Check(sig.ptr()) || !digest::equal_ct(sig.cast<std::string>(), signature_of(key, data)))
            throw py::value_error("session file " + short_repr(filename) +
                                  " is not signed by this deployment's key: nothing imported");
    }
    // This and the fields printed below are read before merging, so a file lacking one of them
    // raises with the memory unchanged.
    py::object memories = data["memories"];
    print_line("\n📥 Importing session: " + pystr(data["session_name"]));
    print_line("   Created: " + pystr(data["timestamp"]));
    print_line("   Memories: " + std::to_string(py::len(memories)));
    py::object memory = self.attr("pipeline").attr("memory");
    // Entries already in memory win: {"a": 1} importing {"a": 9, "b": 2} becomes {"a": 1, "b": 2}.
    for (auto kv : as_dict(memories, "memories"))
        if (!memory.contains(kv.first)) memory[kv.first] = kv.second;
    print_line("✅ Session imported! Total memories: " + std::to_string(py::len(memory)));
}

py::list list_sessions(py::handle self, py::handle name) {
    py::object pattern = py::str(name) + py::str("*.json");
    // The folder part of the prefix must lie inside the working directory.
    py::object folder = os_path().attr("dirname")(pattern);
    // confined refuses the working directory itself, so a name inside the folder is tested
    // instead: "./mem" has folder ".", and "./x" passes. A prefix without a folder needs no test.
    if (truthy(folder)) confined(os_path().attr("join")(folder, "x"), "session prefix");
    py::list matches = py::module_::import("glob").attr("glob")(pattern);
    print_line("\n📚 Available Sessions: " + pystr(matches));
    if (py::len(matches) == 0) {
        print_line("[-] No available sessions! ");
        return matches;
    }
    for (py::handle file : matches) {
        try {
            // Each match is confined again because it may be a link leading elsewhere.
            py::object real = confined(file, "session file");
            check_size(self, real, file);
            py::object data = read_json(real);
            print_line("   • " + pystr(file) + ": " + pystr(data["session_name"]) + " (" +
                       std::to_string(py::len(data["memories"])) + " memories)");
        } catch (py::error_already_set &e) {
            // An unreadable or malformed file gets its own line and the loop goes on;
            // KeyboardInterrupt and SystemExit are not Exceptions and still propagate.
            if (!e.matches(PyExc_Exception)) throw;
            print_line("   • " + pystr(file) + ": not a session file (" + pystr(e.value()) + ")");
        }
    }
    // Holds every match, including those reported as not session files.
    return matches;
}

void sync_with_another_device(py::handle self, py::handle device_ip, py::handle port) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    // Runs outside the guarded block, so a failed export raises to the caller, while a failed
    // transfer is printed. The exported file stays on disk after the sync.
    py::object filename = me.attr("export_session")(py::str("sync_") + me.attr("session_id"));
    py::module_ ssl = py::module_::import("ssl");
    py::module_ socket = py::module_::import("socket");
    py::object sock = py::none();
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object ctx = me.attr("ssl_context");
            if (ctx.is_none()) ctx = ssl.attr("create_default_context")();
            // Applies to a supplied context as well as the default one, and comes before a socket
            // is opened.
            if (!ctx.attr("verify_mode").equal(ssl.attr("CERT_REQUIRED")))
                throw py::value_error("the TLS context does not verify the device's certificate");
            py::object raw = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
            // Recorded at once so the cleanup below closes the socket if connecting or wrapping
            // fails.
            sock = raw;
            raw.attr("settimeout")(me.attr("sync_timeout"));
            sliced_connect(raw, py::make_tuple(device_ip, port));
            // The socket is already connected, so wrap_socket would handshake immediately; turning
            // that off leaves it to sliced_handshake. The device address doubles as the name to
            // match against the certificate.
            sock = ctx.attr("wrap_socket")(raw, py::arg("server_hostname") = device_ip,
                                           py::arg("do_handshake_on_connect") = false);
            sliced_handshake(sock);
            py::object f = cim::builtin("open")(confined(filename, "session file"), "rb");
            py::object data;
            try {
                data = f.attr("read")();
            } catch (...) {
                f.attr("close")();
                throw;
            }
            f.attr("close")();
            // The file goes out as raw bytes with no length ahead of it, so the end of the
            // connection marks the end of the data.
            sliced_sendall(sock, data);
            // close_notify goes out; the receiver's own is not waited for.
            sock.attr("setblocking")(false);
            // On a non-blocking socket unwrap raises a want-read error, an OSError, when the
            // peer's reply has not arrived. That is expected here and does not fail the sync.
            try {
                sock.attr("unwrap")();
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
            print_line("📡 Synced to " + pystr(device_ip) + " || " + pystr(port));
            print_line("🚀 Succesfully sync and export memory session to another device! ");
        },
        err);
    if (!sock.is_none()) {
        try {
            sock.attr("close")();
        } catch (py::error_already_set &) {
        }
    }
    if (!ok) print_line("❌ Sync failed: " + pystr(err));
}

void cross_session_availability(py::handle self) {
    py::object input = cim::builtin("input");
    py::object err;
    const bool ok = guarded(
        [&] {
            print_line("=== CROSS SESSION MEMORY AVAILABILITY AND TRANSFER ===");
            print_line("1. Export memory session");
            print_line("2. Import memory session");
            print_line("3. Sync with another device");
            print_line("4. List sessions");
            std::string choice = py::str(input("[=] Choose Options [1/2/3/4]: ")).cast<std::string>();
            py::object automation = self.attr("session_automation");
            py::object name;
            // Every choice but 3 asks for a name, even an unknown one. For 3, name stays unset and
            // must not be used.
            if (choice != "3")
                name = input("[=] Insert filename name to export or import or list session (ex. name: memory_session): ");
            if (choice == "1") {
                // An empty name would otherwise export to a file called just ".json".
                if (!truthy(name)) {
                    print_line("[-] Invalid filename!");
                    return;
                }
                print_line("[+] Exporting memory session with name " + pystr(name) + "...");
                automation.attr("export_session")(name);
                print_line("🚀 " + pystr(name) + " successfully exported as json!");
            } else if (choice == "2") {
                // import_session takes a full file name, unlike export_session, so the extension
                // is added here.
                py::object file = py::str(name) + py::str(".json");
                print_line("[=] Importing memory session, filename: " + pystr(file) + "...");
                automation.attr("import_session")(file);
                print_line("[+] Successfully imported " + pystr(file) + "! ");
            } else if (choice == "3") {
                py::object ip = input("[=] Insert ip number of your device for syncing: ");
                if (!truthy(ip)) return;
                print_line("[=] Syncing with device to export memory session...");
                automation.attr("sync_with_another_device")(ip, py::arg("port") = 5000);
            } else if (choice == "4") {
                print_line("[=] Listing sessions...");
                print_line("[!] Note: you must put the common name of memory sessions you have, (ex: memory_sessions)");
                print_line("if your most memory sessions you have contains memory_ name in front, insert it in the input.");
                // An empty name is allowed here and lists the working directory's *.json files.
                automation.attr("list_sessions")(name);
            } else {
                print_line("[-] Invalid options! ");
            }
        },
        err);
    if (!ok) print_line("[-] Warning! Error detected during session availability: " + pystr(err));
}

void bind_sessions(py::module_ &m) {
    // dynamic_attr gives instances the attribute dictionary that init writes to; without it
    // setting those attributes would fail.
    py::class_<SessionState> cls(m, "CrossSessionAutomation", py::dynamic_attr());
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("pipeline"),
            cim::doc("__init__(self, pipeline)"), py::call_guard<cim::NativeRoad>());
    cls.def("export_session", &export_session, py::arg("session_name") = py::none(),
            cim::doc("export_session(self, session_name=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("import_session", &import_session, py::arg("filename"), cim::doc("import_session(self, filename)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("list_sessions", &list_sessions, py::arg("name"), cim::doc("list_sessions(self, name)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("sync_with_another_device", &sync_with_another_device, py::arg("device_ip"), py::arg("port") = 5000,
            cim::doc("sync_with_another_device(self, device_ip, port=5000)"), py::call_guard<cim::NativeRoad>());
}

void bind_session_menu(py::module_ &m) {
    // The menu becomes a method of the pipeline class, so its self is the pipeline, and it reaches
    // the session object through session_automation.
    pipeline::def_method(pipeline::pipeline_class(m), "_cross_session_availability", &cross_session_availability,
                         cim::doc("_cross_session_availability(self)"));
}

CIM_REGISTER(1710, bind_sessions);
CIM_REGISTER(1908, bind_session_menu);

}  // namespace
}  // namespace cim::sessions
