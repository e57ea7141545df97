// Authentication, the trusted-agent registry, trust checks and the cleaning of peer input.
// The registry and the verified list change together under one re-entrant lock.
#include <string>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/texts.hpp"

namespace cim::link {
namespace {

// The agent link calls these functions to decide who a peer is, how far it is trusted and what is
// left of the text it sends. authenticate() tries the verified list, the shared secret, the
// agent's own token and finally auto-adding, and new records are written through
// _add_trusted_agent. check_trust_level() later compares the level in such a record with the one
// an operation needs. The sanitising functions keep no state: each walks one shape of input and
// hands its texts to sanitize_input(). bind_trust() attaches them all to the Python class, and
// some calls go back through the object's attributes, so a Python override takes effect.
constexpr int kMaxDepth = 100;

py::object trust_level(const char *name) { return pkg_attr("TrustLevel").attr(name); }

py::object now_local() { return module_attr("datetime", "datetime").attr("now")(); }

std::string level_name(py::handle level) { return pystr(level.attr("name")); }

// The record's level, BASIC when the record has none.
py::object record_level(py::handle record) {
    // dict.get gives None for a missing key. Records written by add_token_record() have no
    // trust_level, so they land here and read as BASIC.
    py::object lvl = record.attr("get")("trust_level");
    return lvl.is_none() ? trust_level("BASIC") : lvl;
}

// Tokens (texts) compare in constant time; an absent, empty or non-text token matches nothing.
bool token_matches(py::handle presented, py::handle expected) {
    if (!PyUnicode_Check(presented.ptr()) || !PyUnicode_Check(expected.ptr())) return false;
    std::string a = presented.cast<std::string>(), b = expected.cast<std::string>();
    // Without this test an empty token would equal an empty expected one.
    if (a.empty()) return false;
    return same_bytes(a, b);
}

// Answers whether adding this agent would exceed the limit. A known agent never counts as too
// many, because its record is replaced and the size stays the same: with a limit of 2 and A and B
// stored, B passes and C is refused. The callers hold trust_mu, so the answer still holds when
// they write.
bool registry_full(py::handle self, py::handle agent_id) {
    py::dict agents = self.attr("trusted_agents");
    if (agents.contains(agent_id)) return false;
    return static_cast<long long>(py::len(agents)) >= as_index(self.attr("max_trusted_agents"));
}

// Writes the full form of a record, with level, source, times and counters. An existing record of
// the same agent is replaced whole, so its counters start again at 0. A refusal is printed and not
// returned, so a caller that needs to know must test registry_full() itself, as authenticate()
// does.
void add_full_record(py::handle self, py::handle agent_id, py::handle token, py::handle level, py::handle source) {
    if (PyUnicode_Check(agent_id.ptr()) && agent_id.cast<std::string>() == "local") {
        print_line("[❌] Cannot add 'local' as trusted agent");
        return;
    }
    // authenticate() already holds this lock when it reaches here through _add_trusted_agent, so
    // it has to be re-entrant.
    ModelLock hold(&core(self).trust_mu);
    if (registry_full(self, agent_id)) {
        print_line("[❌] Trusted agent registry is full; not adding " + pystr(agent_id));
        return;
    }
    // One reading of the clock serves both added_at and last_seen, so a new record starts with the
    // two equal.
    py::object now = now_local();
    py::dict rec;
    rec["token"] = token;
    rec["trust_level"] = level;
    rec["added_at"] = now;
    rec["added_by"] = source;
    rec["last_seen"] = now;
    rec["successful_connections"] = 0;
    rec["failed_connections"] = 0;
    self.attr("trusted_agents")[agent_id] = rec;
    py::dict d;
    d["agent_id"] = agent_id;
    d["trust_level"] = level.attr("name");
    d["source"] = source;
    log_security_event(self, "trusted_agent_added", d);
    print_line("✅ Added trusted agent: " + pystr(agent_id) + " (trust: " + level_name(level) + ")");
}

// Writes the short form of a record: token and time, with no level or counters. record_level()
// therefore reports BASIC for it until authenticate() writes a level into it.
void add_token_record(py::handle self, py::handle agent_id, py::handle token) {
    if (PyUnicode_Check(agent_id.ptr()) && agent_id.cast<std::string>() == "local") {
        print_line("[❌] Cannot add 'local' as trusted agent");
        return;
    }
    ModelLock hold(&core(self).trust_mu);
    if (registry_full(self, agent_id)) {
        print_line("[❌] Trusted agent registry is full; not adding " + pystr(agent_id));
        return;
    }
    py::dict rec;
    rec["token"] = token;
    rec["added_at"] = now_local();
    self.attr("trusted_agents")[agent_id] = rec;
    py::dict d;
    d["agent_id"] = agent_id;
    log_security_event(self, "trusted_agent_added", d);
}

void mark_verified(py::handle self, py::handle agent_id) {
    // When the attribute is a Python list, py::list refers to that same object, so the append
    // reaches the instance. The membership test keeps an agent from being listed twice.
    py::list verified = self.attr("highly_trusted_peer");
    if (!verified.contains(agent_id)) verified.append(agent_id);
}

// The order of the steps matters: verified agent with its own token, shared secret, the record's
// token, then auto-add for unknown agents. The lock is held from the first lookup to the last
// write, so the record judged is the record changed.
bool authenticate(py::handle self, py::handle token, py::handle agent_id) {
    std::string id = pystr(agent_id);
    print_line("|| Authenticating agent: " + id + "...");
    logger().attr("info")(py::str("[==] Authenticating agent: " + id + "..."));
    ModelLock hold(&core(self).trust_mu);
    py::dict agents = self.attr("trusted_agents");
    py::object record = agents.contains(agent_id) ? py::object(agents[agent_id]) : py::object(py::none());
    // Being on the verified list is not enough: the token must match the record here too. A listed
    // agent that presents another token falls through to the checks below.
    if (!record.is_none() && py::list(self.attr("highly_trusted_peer")).contains(agent_id) &&
        token_matches(token, record.attr("get")("token"))) {
        print_line("[=+=] Agent is authenticated and already verified");
        return true;
    }
    py::object shared = self.attr("auth_token");
    if (truthy(shared) && token_matches(token, shared)) {
        print_line("[=✅=] Agent " + id + " authenticated with SHARED SECRET (FULL trust)");
        py::object full = trust_level("FULL");
        if (record.is_none()) {
            // Tested here because _add_trusted_agent returns nothing; without it a full registry
            // would still be answered with true.
            if (registry_full(self, agent_id)) {
                print_line("[❌] Trusted agent registry is full; refusing " + id);
                return false;
            }
            self.attr("_add_trusted_agent")(agent_id, token, full, "shared_secret");
            return true;
        }
        // The levels are compared by Python's own ordering of the enum. The record is the dict
        // held in the registry, so writing the level into it changes the registry directly; its
        // stored token stays as it was.
        if (record_level(record) < full) {
            record["trust_level"] = full;
            print_line("[=] Upgraded trust level to FULL");
            mark_verified(self, agent_id);
        }
        return true;
    }
    // A known agent's case ends inside this block, match or not. If a mismatch went on to the
    // auto-add below, the stored record would be replaced by one with the presented token.
    if (!record.is_none()) {
        if (token_matches(token, record.attr("get")("token"))) {
            print_line("[✅] Agent " + id + " authenticated with " + level_name(record_level(record)) + " trust");
            mark_verified(self, agent_id);
            return true;
        }
        print_line("[❌] Token mismatch for " + id);
        return false;
    }
    // An instance without this attribute behaves as if it were set to STANDARD.
    py::object setting = py::getattr(self, "min_trust_level_for_auto_add", trust_level("STANDARD"));
    print_line("[-] Agent " + id + " not in trusted list");
    print_line("[=/=] Auto-add threshold: " + level_name(setting));
    // FULL acts as the off switch for auto-adding. With another setting the agent is still added
    // at BASIC; the setting itself is not the level given.
    if (setting.equal(trust_level("FULL"))) {
        print_line("[-] Auto-add disabled (requires manual approval)");
        return false;
    }
    if (registry_full(self, agent_id)) {
        print_line("[❌] Trusted agent registry is full; refusing " + id);
        return false;
    }
    print_line("[+] Auto-adding agent " + id + " with BASIC trust");
    // The presented token is stored in the new record, so a later call by this agent is matched
    // against it in the record branch above.
    self.attr("_add_trusted_agent")(agent_id, token, trust_level("BASIC"), "auto_discovery");
    return true;
}

// An agent without a record fails whatever level is required. Otherwise the level must be equal or
// higher, so an agent at STANDARD passes a STANDARD requirement. A record without a level is
// judged as BASIC.
bool check_trust_level(py::handle self, py::handle agent_id, py::handle required) {
    ModelLock hold(&core(self).trust_mu);
    py::dict agents = self.attr("trusted_agents");
    if (!agents.contains(agent_id)) {
        print_line("[-] Agent " + pystr(agent_id) + " not trusted");
        return false;
    }
    py::object level = record_level(agents[agent_id]);
    if (level >= required) return true;
    print_line("[-] Agent " + pystr(agent_id) + " trust level " + level_name(level) + " < required " + level_name(required));
    return false;
}

// ---- sanitising ----

py::object sanitize_input(py::handle text_in, py::handle amount) {
    if (!PyUnicode_Check(text_in.ptr())) return py::str(text_in);
    // A peer's text as every reader of a title reads it (surrogates replaced).
    py::object text = readable_text(text_in);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::u32string kept;
    // Filtering only removes characters, so n is the upper bound and the buffer never has to grow.
    kept.reserve(static_cast<std::size_t>(n));
    Py_UCS4 maxc = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Drops the control codes 0 to 31 except newline, carriage return and tab: "a", code 0,
        // "b", tab, "c" becomes "ab", tab, "c".
        if (c >= 32 || c == '\n' || c == '\r' || c == '\t') {
            kept.push_back(c);
            if (c > maxc) maxc = c;
        }
    }
    // The buffer holds four bytes per character, hence the 4BYTE kind. Python picks the narrowest
    // storage for the new string itself.
    py::object cleaned = py::reinterpret_steal<py::object>(
        PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
    if (!cleaned) throw py::error_already_set();
    if (amount.is_none()) return cleaned;
    // A bool is a Python int and would pass the index test, so True would quietly cut the text to
    // one character; it is refused by name first.
    if (PyBool_Check(amount.ptr()) || !PyIndex_Check(amount.ptr())) raise_arg_type("amount", "int", amount);
    // An ordinary Python slice, counted in characters after filtering: amount 3 turns "abcdef"
    // into "abc", 0 gives an empty text, and -1 drops the last character.
    return cleaned[py::slice(py::none(), amount, py::none())];
}

// Lets numpy choose a common dtype for the data and looks at its kind: signed, unsigned, float or
// complex. [1, 2.5] is numeric, [1, "a"] becomes a text array and is not, and neither are plain
// bools. An empty list counts as numeric, since numpy makes it a float array.
bool looks_numeric(py::handle data) {
    try {
        py::object arr = module_attr("numpy", "asarray")(data);
        std::string kind = pystr(arr.attr("dtype").attr("kind"));
        return kind == "i" || kind == "u" || kind == "f" || kind == "c";
    } catch (py::error_already_set &e) {
        // Ordinary errors, such as data numpy cannot convert, mean "not numeric".
        // KeyboardInterrupt and SystemExit are not Exceptions and must go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

py::object sanitize_arrays_and_dicts(py::handle self, py::handle data, py::handle amount) {
    // A numeric list is handled item by item and its numbers come back as texts: [1, 2.5] gives
    // ["1", "2.5"]. Another list falls to the last line and becomes a single text.
    if (PyList_Check(data.ptr()) && truthy(self.attr("_looks_numeric")(data))) {
        py::list out;
        for (auto item : data) out.append(sanitize_input(item, amount));
        return out;
    }
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(data)) out[item.first] = sanitize_input(item.second, amount);
        return out;
    }
    return sanitize_input(data, amount);
}

// Cleans the texts at every level of nested lists, tuples and dict values while keeping the shape.
// Numbers, None and other objects pass through as they are. Containers are built anew, so the
// caller's data is not changed.
py::object sanitize_structured(py::handle data, py::handle amount, int depth) {
    if (PyUnicode_Check(data.ptr())) return sanitize_input(data, amount);
    bool container = PyList_Check(data.ptr()) || PyTuple_Check(data.ptr()) || PyDict_Check(data.ptr());
    if (!container) return py::reinterpret_borrow<py::object>(data);
    // The outermost container has depth 1, so 100 nested containers pass and the 101st raises.
    // Texts and plain values return before this test. The bound also ends the recursion for a list
    // that contains itself.
    if (depth > kMaxDepth) throw py::value_error("peer input nested deeper than 100 levels");
    if (PyDict_Check(data.ptr())) {
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(data)) out[item.first] = sanitize_structured(item.second, amount, depth + 1);
        return out;
    }
    py::list out;
    for (auto item : data) out.append(sanitize_structured(item, amount, depth + 1));
    // Tuples are gathered in a list first because a tuple cannot grow; the conversion restores the
    // caller's type.
    if (PyTuple_Check(data.ptr())) return py::tuple(out);
    return out;
}

}  // namespace

// The STANDARD default of the trust methods, read while the extension is being bound (the
// package namespace is not filled yet then).
py::object standard_default() {
    return py::module_::import("CorvantisIntegratedModule._records").attr("TrustLevel").attr("STANDARD");
}

// The two add methods differ by more than the underscore: _add_trusted_agent writes the full
// record with a level, add_trusted_agent the short one without. The lambdas drop self for
// functions that need no instance, and _sanitize_structured starts the depth count at 1. Default
// levels are read once, while binding.
void bind_trust(LinkClass &cls) {
    cls.def("_authenticate_agent", &authenticate, py::arg("token"), py::arg("agent_id"),
            doc("_authenticate_agent(self, token, agent_id)"))
        .def("_add_trusted_agent", &add_full_record, py::arg("agent_id"), py::arg("token"),
             py::arg("trust_level") = standard_default(), py::arg("source") = "manual",
             doc("_add_trusted_agent(self, agent_id, token, trust_level=CorvantisIntegratedModule.TrustLevel.STANDARD, source='manual')",
                 "Add a trusted agent with specified trust level"))
        .def("add_trusted_agent", &add_token_record, py::arg("agent_id"), py::arg("agent_token"),
             doc("add_trusted_agent(self, agent_id, agent_token)"))
        .def("_check_trust_level", &check_trust_level, py::arg("agent_id"), py::arg("required_trust") = standard_default(),
             doc("_check_trust_level(self, agent_id, required_trust=CorvantisIntegratedModule.TrustLevel.STANDARD)"))
        .def("_sanitize_input", [](py::handle, py::handle text, py::handle amount) { return sanitize_input(text, amount); },
             py::arg("text"), py::arg("amount") = 1000, doc("_sanitize_input(self, text, amount=1000)"))
        .def("_looks_numeric", [](py::handle, py::handle data) { return looks_numeric(data); }, py::arg("data"),
             doc("_looks_numeric(self, data)"))
        .def("_sanitize_arrays_and_dicts", &sanitize_arrays_and_dicts, py::arg("data"), py::arg("amount") = 100000,
             doc("_sanitize_arrays_and_dicts(self, data, amount=100000)"))
        .def("_sanitize_structured",
             [](py::handle, py::handle data, py::handle amount) { return sanitize_structured(data, amount, 1); },
             py::arg("data"), py::arg("amount") = 1000, doc("_sanitize_structured(self, data, amount=1000)"));
}

}  // namespace cim::link
