// QueryNode: the registry through which the pipeline, the agent link and the ensemble
// admit nodes and peers. Its state lives in the instance dictionary (Python dicts, a
// threading.RLock, the package's RateLimiter), read at each use so that stand-ins are
// honoured; the operations call one another through the object.
//
// A node is known by its text: its key is a digest of that text, so equal texts share one
// entry, one trust entry and one rate-limit bucket in every run. An attempt (protocol,
// activation and save) holds the registry's lock throughout, so the permission an
// admission answers with is its own.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/nodes/trust.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "storage/deferred.hpp"

namespace cim::nodes {
namespace {

namespace py = pybind11;

// The code decides whether a node or peer may deal with the master node, and keeps the population
// and a trust score per key. An establish call runs connect(), which passes the rate limiter,
// identifies or adds the node, evaluates agreement and safety, then sets permission and moves the
// trust; activation reads that permission and the population is saved. Identification must come
// before the safety check, because it leaves the safety value on the object for the check to read.
// Scores can also exist for keys outside the population, and both sets are bounded by max_nodes.
// The C++ type is empty, as the state is held in Python attributes.
struct QueryNode {};

constexpr const char *kClassDoc =
    "Manages connection, agreement evaluation, safety checks and trust for the peer and\n"
    "child nodes that deal with the master node.";

// ---- helpers ------------------------------------------------------------------------

std::string utf8_bytes(py::handle text) {
    // Strict UTF-8 encoding fails on a lone surrogate, which a Python string may hold;
    // surrogatepass encodes it, so such a node still gets a key.
    py::object b =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The node key: from a text node its text; from any other object its type name and its
// text form, so that 1 and "1" stay two nodes.
py::int_ node_key(py::handle node) {
    std::string text;
    if (PyUnicode_Check(node.ptr())) {
        text = utf8_bytes(node);
    } else {
        // The zero byte separates the type name from the text, so the end of one cannot run into
        // the start of the other. The integer 1 is keyed from "int", a zero byte and "1".
        text = utf8_bytes(py::type::handle_of(node).attr("__qualname__"));
        text.push_back('\0');
        text += utf8_bytes(py::str(node));
    }
    return py::int_(text_key(text));
}

// Spells the value the way Python prints it.
std::string tf(bool v) { return v ? "True" : "False"; }
std::string two(double v) { return pyformat(py::float_(v), ".2f"); }

// A trust that is not a number (NaN) counts as no trust at all: it must neither clear a bar
// nor escape eviction nor spoil the registry's average.
double trust_value(py::handle v) {
    const double t = as_double(v);
    return std::isnan(t) ? 0.0 : t;
}

// A key without a score has the default trust. The lookup does not create an entry, so reading the
// trust of an unknown key leaves the registry as it was.
double trust_of(py::handle self, py::handle key) {
    py::object scores = self.attr("_trust_scores");
    if (scores.contains(key)) return trust_value(scores[key]);
    return trust_value(self.attr("_default_trust"));
}

// A shallow copy as dict(obj) makes it (py::dict of a dict would only borrow it).
py::dict copy_dict(py::handle obj) {
    PyObject *d = PyDict_Check(obj.ptr()) ? PyDict_Copy(obj.ptr()) : PyObject_CallOneArg((PyObject *)&PyDict_Type, obj.ptr());
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// The population bound, compared as the number it is (an int, or a float a caller gave).
double bound_of(py::handle self) { return as_double(self.attr("max_nodes")); }

// Holds the registry's lock (a threading.RLock).
class Hold : public PyLockHold {
public:
    explicit Hold(py::handle self) : PyLockHold(self.attr("_lock")) {}
};

// Decimal text forms read back as integer keys; anything else stays as stored.
py::object loaded_key(py::handle key) {
    // "123" becomes 123, while "-5", "12a", an empty text and a run of more than 40 digits stay
    // texts. Leading zeros are lost, so "007" becomes 7.
    if (!PyUnicode_Check(key.ptr())) return py::reinterpret_borrow<py::object>(key);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(key.ptr(), &n);
    if (!s) throw py::error_already_set();
    if (n == 0 || n > 40) return py::reinterpret_borrow<py::object>(key);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return py::reinterpret_borrow<py::object>(key);
    // No end pointer is needed: the loop above has shown that the whole text is digits.
    PyObject *v = PyLong_FromString(s, nullptr, 10);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// node_key() gives integers, so a population stored with text keys must have them turned back, or
// lookups by key would miss each loaded node. A stored value that is not a dict is passed on
// unchanged. Should two stored keys read as the same number, the later one wins.
py::object loaded_population(py::handle stored) {
    if (!PyDict_Check(stored.ptr())) return py::reinterpret_borrow<py::object>(stored);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(stored)) out[loaded_key(item.first)] = item.second;
    return out;
}

// Value equality of a stored node with the given one. A stored value whose comparison
// cannot give a truth value (an array decoded from a stored text) is simply not equal:
// one odd entry must not make every later identification fail.
bool same_node(py::handle stored, py::handle node) {
    // Python takes an object as equal to itself here without calling its comparison, so a node
    // that is the very same object matches even if it compares unequal to itself.
    int r = PyObject_RichCompareBool(stored.ptr(), node.ptr(), Py_EQ);
    if (r < 0) {
        // Interrupts and exits are not Exceptions and still reach the caller; clearing them here
        // would swallow a request to stop.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

// ---- registry ----------------------------------------------------------------------

void qn_init(py::detail::value_and_holder &v_h, py::object pipeline, py::object memory_name, py::object storage,
             py::object max_nodes, py::object requests_per_minute) {
    // The constructor is written by hand because it needs the Python object itself to set
    // attributes on, not just the C++ value.
    v_h.value_ptr() = new QueryNode();
    // From here on the instance owns the QueryNode. Doing this before the Python calls below means
    // that an error in one of them still leaves an object that frees its own value.
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("master_node") = pipeline;
    self.attr("memory_name") = memory_name;
    self.attr("storage") = storage;
    self.attr("agreement") = py::bool_(false);
    // The storage is asked first, so a first run starts with an empty population instead of a
    // failed retrieval.
    if (truthy(storage.attr("memory_exists")(memory_name, py::arg("type") = "Node"))) {
        print_line("|| Found Matched Memory for Nodes : " + pystr(memory_name) + "!");
        py::object stored = storage.attr("memory_retrieval")(memory_name, py::arg("type_func") = "Node",
                                                              py::arg("verbose") = true);
        self.attr("nodes") = loaded_population(stored);
    } else {
        print_line("|| Creating new memory for Nodes population: " + pystr(memory_name) + "!");
        self.attr("nodes") = py::dict();
    }
    self.attr("safety_check_value") = py::float_(0.0);
    self.attr("permission") = py::bool_(false);
    self.attr("peer_trust") = py::float_(1.0);
    // Scores are not loaded with the nodes, so each node of a stored population starts at the
    // default trust of 1.0 until an attempt moves it.
    self.attr("_trust_scores") = py::dict();
    self.attr("_default_trust") = py::float_(1.0);
    // It must be re-entrant because the operations nest: an establish call holds it while
    // connect(), _add_node and _evict_least_trusted take it again.
    self.attr("_lock") = py::module_::import("threading").attr("RLock")();
    self.attr("max_nodes") = max_nodes;
    self.attr("_rate_limiter") =
        pkg_attr("RateLimiter")(py::arg("requests_per_minute") = requests_per_minute, py::arg("per_key") = true);
}

// Stores the node under its key and returns the key. Adding a known node replaces the stored value
// and keeps its score.
py::object qn_add_node(py::object self, py::object node) {
    py::int_ key = node_key(node);
    {
        Hold hold(self);
        py::object nodes = self.attr("nodes");
        // Only a new key can push the population over its bound, so adding a known one evicts
        // nothing. With max_nodes 2 and A and B stored, adding C first evicts one of them, while
        // adding B again leaves both.
        if (static_cast<double>(py::len(nodes)) >= bound_of(self) && !nodes.contains(key))
            self.attr("_evict_least_trusted")();
        // Read again because the eviction runs through the object, and an override may have put
        // another dict in place.
        nodes = self.attr("nodes");
        nodes[key] = node;
        py::object scores = self.attr("_trust_scores");
        // A score that already exists is kept, so a key that earned low trust while outside the
        // population does not return to the default by being added.
        if (!scores.contains(key)) scores[key] = self.attr("_default_trust");
    }
    print_line("\xe2\x9c\x85 Node " + pystr(key) + " added to QueryNode");
    return key;
}

// Finds the lowest score with one pass over the population. An empty population is left alone,
// which matters when max_nodes is 0 and the first node is being added.
void qn_evict_least_trusted(py::object self) {
    Hold hold(self);
    py::object nodes = self.attr("nodes");
    if (py::len(nodes) == 0) return;
    py::object victim;
    double lowest = 0.0;
    for (auto key : nodes) {
        const double t = trust_of(self, key);
        // The strict comparison leaves a tie to the key met first, which in a dict is the one
        // inserted first: with trusts 1.0, 0.4 and 0.4 the second key goes.
        if (!victim || t < lowest) {
            victim = py::reinterpret_borrow<py::object>(key);
            lowest = t;
        }
    }
    // Deletion waits until the loop is over, because Python raises an error when a dict changes
    // size while it is being iterated.
    nodes.attr("__delitem__")(victim);
    py::object scores = self.attr("_trust_scores");
    // The score goes with the node; otherwise it would stay behind as an entry outside the
    // population and use up room that _adjust_trust has to bound.
    if (scores.contains(victim)) scores.attr("__delitem__")(victim);
    print_line("[=] Evicted least-trusted node " + pystr(victim) + " to stay under max_nodes=" +
               pystr(self.attr("max_nodes")));
}

// Saves the whole population, with the given node named as the one concerned. An error is printed
// and answered with False, so a failed save does not undo or interrupt the connection attempt that
// asked for it.
py::object qn_save_node_memory(py::object self, py::object node) {
    py::object err;
    const bool ok = guarded(
        [&] {
            py::int_ key = node_key(node);
            py::dict snapshot;
            {
                Hold hold(self);
                // The storage works on a copy, so nodes added or removed later cannot change the
                // dict while it is being written. The copy is shallow: the node values themselves
                // are shared.
                snapshot = copy_dict(self.attr("nodes"));
            }
            py::object store = self.attr("storage");
            py::str node_id(key), model_type("Node");
            // The direct save runs when defer_node() answers false; when it answers true, nothing
            // more is saved here.
            if (!storage::defer_node(store, self.attr("memory_name"), snapshot, node_id, model_type))
                store.attr("save_nodes_dict")(self.attr("memory_name"), snapshot, node_id,
                                              py::arg("model_type") = model_type);
            print_line("[\xf0\x9f\x92\xbe] Node " + pystr(key) + " memory saved to storage!");
        },
        err);
    if (ok) return py::bool_(true);
    print_line("[-] Error saving node memory: " + pystr(err));
    return py::bool_(false);
}

// Applies two rules. The first needs the master's agreement and a node trust above the first
// threshold; the second can succeed without that agreement. It reads self.agreement, which
// connect() copies from the master beforehand, so a direct call judges by whatever the last
// attempt left there.
py::object qn_evaluate_node_agreement(py::object self, py::object node) {
    py::object master = self.attr("master_node");
    const double ct = as_double(master.attr("confidence_threshold"));
    const double threshold = first_rule_threshold(ct);
    py::int_ key = node_key(node);
    const bool master_agreement = truthy(self.attr("agreement"));
    print_line("[=] Evaluating node " + pystr(key) + " || agreement: " + tf(master_agreement) +
               " || Master Node memory: " + pystr(self.attr("memory_name")));
    const double fcs = as_double(master.attr("final_conf_score"));
    const double temperature = as_double(master.attr("temperature"));
    const double at = agreement_threshold(ct, fcs, temperature);
    // Kept on the object on each evaluation, also when the first rule alone decides the result.
    self.attr("agreement_threshold") = py::float_(at);
    const double trust = trust_of(self, key);
    py::object peer_trust = self.attr("peer_trust");
    // Left to right with short cut: the registry-wide trust is judged only when it decides.
    bool result = master_agreement && trust > threshold;
    // The second rule needs all three comparisons, each strict. With a confidence threshold of
    // 0.6, an agreement threshold of 0.7, a node trust of 0.8 and a peer_trust of 1.0 it succeeds;
    // with a node trust of exactly 0.5 it fails.
    if (!result && at > ct && trust > 0.5) result = as_double(peer_trust) > ct;
    if (result)
        print_line("[\xe2\x9c\x85] Node " + pystr(key) + " is in agreement with the Master node (trust=" + two(trust) +
                   ")");
    else
        print_line("[-] Node " + pystr(key) + " is NOT in agreement with the Master node (trust=" + two(trust) + ")");
    return py::bool_(result);
}

// One connection attempt. The caller of an admission already holds the lock; taking it
// here too (re-entrantly) keeps the bare protocol's answer its own.
bool connect(py::object self, py::object node, bool peer) {
    Hold hold(self);
    py::int_ key = node_key(node);
    const std::string k = pystr(key);
    // The limiter comes before any other work, so a refused attempt neither adds the node nor
    // moves its trust.
    if (!truthy(self.attr("_rate_limiter").attr("acquire")(py::arg("key") = py::str(key)))) {
        if (peer)
            print_line("[\xe2\x8f\xb1\xef\xb8\x8f] Peer " + k + " rate-limited \xe2\x80\x94 rejecting");
        else
            print_line("[\xe2\x8f\xb1\xef\xb8\x8f] Node " + k +
                       " rate-limited \xe2\x80\x94 too many connection attempts, rejecting");
        // Permission is shared by all attempts. Left alone, it could still be true from an earlier
        // node, and the activation that follows would accept this one.
        self.attr("permission") = py::bool_(false);
        return false;
    }
    // Taken afresh for each attempt, because _evaluate_node_agreement reads the copy on this
    // object and not the master's own value.
    self.attr("agreement") = self.attr("master_node").attr("agreement");
    // Identification also stores the safety value that _node_safety_check reads below, so it
    // cannot be moved after it. It is not repeated once the node is added: a new node is judged in
    // this attempt with the value for an unidentified one.
    if (!truthy(self.attr("_identify_node")(node))) self.attr("_add_node")(node);
    const bool agreement = truthy(self.attr("_evaluate_node_agreement")(node));
    // Both checks are run and stored before they are combined. A short-circuit would skip the
    // safety check's own effects, which include removing a node, and leave the summary without its
    // answer.
    const bool safety = truthy(self.attr("_node_safety_check")(node));
    // Either answer is enough: a node that fails the safety check is still admitted when it is in
    // agreement.
    const bool admitted = safety || agreement;
    if (admitted) {
        print_line(peer ? "[\xf0\x9f\x94\x97] Peer with ID: " + k + " successfully connected"
                        : "[\xf0\x9f\x94\x97] Node " + k + " successfully connected to the Master node");
        self.attr("permission") = py::bool_(true);
        // The key is passed, not the node, because _adjust_trust uses its argument directly as the
        // key into the scores. The steps are uneven: one failure costs 0.15, as much as three
        // successes bring back.
        self.attr("_adjust_trust")(key, py::float_(0.05));
    } else {
        print_line(peer ? "[\xe2\x9a\xa0\xef\xb8\x8f] Peer with ID: " + k + " connection failed"
                        : "[\xe2\x9a\xa0\xef\xb8\x8f] Node " + k + " connection failed due to Disagreement");
        self.attr("permission") = py::bool_(false);
        self.attr("_adjust_trust")(key, py::float_(-0.15));
    }
    // The summary is printed for nodes and not for peers. It reads the trust again, so it shows
    // the value after the step above.
    if (!peer) {
        print_line("== Connection Evaluation Summary ==");
        print_line("[=] Node " + k);
        print_line("[=] agreement: " + tf(agreement));
        print_line("[=] safety: " + tf(safety) + " || permission: " + tf(admitted));
        print_line("[=] trust: " + two(trust_of(self, key)));
    }
    return admitted;
}

py::object qn_connect_with_node(py::object self, py::object node) { return py::bool_(connect(self, node, false)); }
py::object qn_connect_with_peer(py::object self, py::object node) { return py::bool_(connect(self, node, true)); }

// Trust moves by steps and stays in [0, 1]. Entries for keys outside the population are
// bounded by max_nodes; to make room the most trusted of them goes first, so a
// distrusted key keeps its low trust.
void qn_adjust_trust(py::object self, py::object node_id, py::object delta) {
    const double step = as_double(delta);
    // A NaN or infinite step would give a result that says nothing about the node, so it is
    // refused before the lock is taken or a score touched.
    if (!std::isfinite(step)) throw py::value_error("delta must be a finite number, got " + short_repr(delta));
    Hold hold(self);
    // Computed before room is made below. A key without an entry starts from the default trust.
    const double next = stepped_trust(trust_of(self, node_id), step);
    py::object scores = self.attr("_trust_scores");
    py::object nodes = self.attr("nodes");
    // Making room is needed only when this call creates an entry outside the population. Changing
    // an existing score, or adding one for a registered node, does not enlarge that group.
    if (!scores.contains(node_id) && !nodes.contains(node_id)) {
        // The bound is at least 1 so that the loop can end: with max_nodes 0 and no outside
        // entries, 0 < 1 stops it, while a bound of 0 would go on with nothing left to drop.
        const double bound = std::max(bound_of(self), 1.0);
        for (;;) {
            // The keys are collected first because deleting from a dict during its iteration
            // raises an error, and collected again each round because one has gone. With a bound
            // of 3 and outside trusts 0.9, 0.2 and 0.5, the 0.9 is dropped, two remain, and the
            // new entry makes three.
            std::vector<py::object> outside;
            for (auto k : scores)
                if (!nodes.contains(k)) outside.push_back(py::reinterpret_borrow<py::object>(k));
            if (static_cast<double>(outside.size()) < bound) break;
            py::object drop;
            double highest = 0.0;
            for (const auto &k : outside) {
                const double t = trust_value(scores[k]);
                if (!drop || t > highest) {
                    drop = k;
                    highest = t;
                }
            }
            scores.attr("__delitem__")(drop);
        }
    }
    scores[node_id] = py::float_(next);
}

// Looks for the node by value among the stored ones, not by its key. A stored 1 identifies a node
// 1.0, although their keys differ, and connect() then adds no second entry. Either outcome updates
// safety_check_value.
py::object qn_identify_node(py::object self, py::object node) {
    py::int_ key = node_key(node);
    print_line("[||] Identifying node " + pystr(key) + " with Master node memory: " + pystr(self.attr("memory_name")));
    py::object first;
    // Comparing values can run Python code of the nodes themselves; iterating over a copy keeps
    // the loop valid if that code changes the population.
    for (auto item : copy_dict(self.attr("nodes"))) {
        if (same_node(item.second, node)) {
            first = py::reinterpret_borrow<py::object>(item.first);
            break;
        }
    }
    py::object master = self.attr("master_node");
    const double fcs = as_double(master.attr("final_conf_score"));
    const double temperature = as_double(master.attr("temperature"));
    if (first) {
        print_line("\xe2\x9c\x85 Node " + pystr(first) + " is already identified with the Master node");
        // The value belongs to the node identified last. Another identification overwrites it, so
        // the safety check must follow for the same node.
        self.attr("safety_check_value") = py::float_(safety_value(true, fcs, temperature));
        return py::bool_(true);
    }
    print_line("[-] Node " + pystr(key) + " is NOT identified with the Master node");
    self.attr("safety_check_value") = py::float_(safety_value(false, fcs, temperature));
    return py::bool_(false);
}

// Compares the safety value left by the last _identify_node call with the master's confidence
// threshold. The node's trust has no part in passing; it counts in deciding whether a node that
// failed is also removed.
py::object qn_node_safety_check(py::object self, py::object node) {
    py::int_ key = node_key(node);
    const std::string k = pystr(key);
    const double trust = trust_of(self, key);
    py::object value = self.attr("safety_check_value");
    print_line("[\xf0\x9f\x9b\xa1\xef\xb8\x8f] Safety check for node " + k + ": safety_value=" + pyformat(value, ".3f") +
               ", trust=" + two(trust));
    const double sv = as_double(value);
    const double ct = as_double(self.attr("master_node").attr("confidence_threshold"));
    // Strictly greater: a safety value equal to the threshold fails.
    if (sv > ct) {
        print_line("\xe2\x9c\x85 Node " + k + " passed the safety check");
        return py::bool_(true);
    }
    print_line("[-] Node " + k + " failed the safety check");
    // Failing the check does not by itself cost a node its place: one that unsafe() does not name
    // stays in the population.
    if (unsafe(sv, ct, trust)) {
        print_line("[\xe2\x9a\xa0\xef\xb8\x8f] Node " + k + " is considered unsafe and will be removed");
        self.attr("_remove_node")(node);
    }
    return py::bool_(false);
}

// Drops the node and its score together and returns True. A node that is not registered is no
// error: the answer is False and the scores are left untouched.
py::object qn_remove_node(py::object self, py::object node) {
    py::int_ key = node_key(node);
    Hold hold(self);
    py::object nodes = self.attr("nodes");
    if (nodes.contains(key)) {
        nodes.attr("__delitem__")(key);
        py::object scores = self.attr("_trust_scores");
        if (scores.contains(key)) scores.attr("__delitem__")(key);
        print_line("[\xf0\x9f\x97\x91\xef\xb8\x8f] Node " + pystr(key) + " removed from Nodes population");
        return py::bool_(true);
    }
    print_line("[-] Node " + pystr(key) + " not found in Nodes population");
    return py::bool_(false);
}

// Turns the current permission into an answer and changes no state. Permission is that of the last
// attempt, whichever node made it, so the establish methods call this under the same lock as the
// attempt. An error while reading or printing is reported as False.
py::object qn_node_activation(py::object self, py::object node) {
    bool active = false;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::int_ key = node_key(node);
            if (truthy(self.attr("permission"))) {
                print_line("\xf0\x9f\x9a\x80 Node " + pystr(key) + " is now active with the Master node");
                active = true;
            } else {
                print_line("[-] Node " + pystr(key) + " cannot be activated due to lack of permission");
            }
        },
        err);
    if (!ok) {
        print_line("[-] Error during node activation: " + pystr(err));
        return py::bool_(false);
    }
    return py::bool_(active);
}

py::object qn_identify_peer_trust(py::object self, py::object peer) {
    py::int_ key = node_key(peer);
    const std::string k = pystr(key);
    const double trust = trust_of(self, key);
    print_line("[=] Identifying peer " + k + " trustworthiness: " + two(trust));
    if (trust > as_double(self.attr("master_node").attr("confidence_threshold"))) {
        print_line("[\xe2\x9c\x85] Peer " + k + " identified as trustworthy (trust=" + two(trust) + ")");
        return py::bool_(true);
    }
    print_line("[-] Peer " + k + " NOT trustworthy (trust=" + two(trust) + ")");
    return py::bool_(false);
}

// A peer is let in only when the protocol admitted it and its trust clears the master's
// bar; otherwise permission stays false and the activation refuses.
py::object qn_establish_peer_nodes(py::object self, py::object peer) {
    print_line("[=] Establishing peer connection: " + pystr(self.attr("memory_name")));
    Hold hold(self);
    bool admitted = truthy(self.attr("_connect_with_peer")(peer));
    // Asked only of a peer the protocol admitted; a rejected one is not judged a second time.
    if (admitted) admitted = truthy(self.attr("_identify_peer_trust")(peer));
    const std::string k = pystr(node_key(peer));
    if (admitted) {
        print_line("[\xe2\x9c\x85] Peer " + k + " connected and can interact");
    } else {
        // connect() has set permission to true for a peer that then fails the trust bar, so it
        // must be withdrawn before the activation reads it.
        self.attr("permission") = py::bool_(false);
        print_line("[-] Peer " + k + " cannot interact");
    }
    py::object activation = self.attr("_node_activation")(peer);
    // The population is saved after a refusal too, since the attempt may have added or removed a
    // node. The result of the save is ignored: the caller gets the activation's answer.
    self.attr("_save_node_memory")(peer);
    return activation;
}

// The node's counterpart of the peer method, without the extra trust bar: permission stays as
// connect() left it. The lock is held across all three steps, so an attempt in another thread
// cannot change permission between the connection and the activation.
py::object qn_establish_node_connection(py::object self, py::object node) {
    Hold hold(self);
    const bool admitted = truthy(self.attr("_connect_with_node")(node));
    const std::string k = pystr(node_key(node));
    print_line(admitted ? "[\xe2\x9c\x85] Node " + k + " connected and can interact" : "[-] Node " + k + " cannot interact");
    py::object activation = self.attr("_node_activation")(node);
    self.attr("_save_node_memory")(node);
    return activation;
}

// Takes its figures under the lock, so the node count and the trust figures describe the same
// moment.
py::dict qn_get_stats(py::object self) {
    Hold hold(self);
    py::dict stats;
    stats["total_nodes"] = py::int_(py::len(self.attr("nodes")));
    stats["max_nodes"] = self.attr("max_nodes");
    py::object scores = self.attr("_trust_scores");
    double sum = 0.0;
    std::int64_t n = 0, low = 0;
    // Goes over the scores, not the nodes, so entries for keys outside the population are included
    // and their number may differ from total_nodes.
    for (auto item : copy_dict(scores)) {
        const double t = trust_value(item.second);
        sum += t;
        ++n;
        // Exactly 0.3 is not counted as low. Scores of 1.0 and 0.2 give an average of 0.6 and one
        // low-trust entry.
        if (t < 0.3) ++low;
    }
    // Without scores there is nothing to divide by, so the default trust is reported as the
    // average.
    stats["avg_trust"] = n ? py::float_(sum / static_cast<double>(n)) : py::float_(trust_value(self.attr("_default_trust")));
    stats["low_trust_nodes"] = py::int_(low);
    return stats;
}

void bind_query_node(py::module_ &m) {
    // dynamic_attr gives each instance a dictionary; without it the attributes set in qn_init
    // could not be stored.
    py::class_<QueryNode> cls(m, "QueryNode", kClassDoc, py::dynamic_attr());
    // The constructor marker makes pybind11 pass the instance slot that qn_init fills, in place of
    // a finished self.
    cls.def("__init__", &qn_init, py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("memory_name"),
            py::arg("storage"), py::arg("max_nodes") = 1000, py::arg("requests_per_minute") = 30,
            cim::doc("__init__(self, pipeline, memory_name, storage, max_nodes=1000, requests_per_minute=30)"),
            py::call_guard<cim::NativeRoad>());
    // The names bound here are also the ones the C++ code looks up on the object, as connect()
    // does with _add_node, so renaming one means changing those lookups too.
    cls.def("_add_node", &qn_add_node, py::arg("node"), cim::doc("_add_node(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_evict_least_trusted", &qn_evict_least_trusted,
            cim::doc("_evict_least_trusted(self)", "bounded population, evict lowest-trust node when full."),
            py::call_guard<cim::NativeRoad>());
    cls.def("_save_node_memory", &qn_save_node_memory, py::arg("node"), cim::doc("_save_node_memory(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_evaluate_node_agreement", &qn_evaluate_node_agreement, py::arg("node"),
            cim::doc("_evaluate_node_agreement(self, node)"), py::call_guard<cim::NativeRoad>());
    cls.def("_connect_with_node", &qn_connect_with_node, py::arg("node"), cim::doc("_connect_with_node(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_connect_with_peer", &qn_connect_with_peer, py::arg("node"), cim::doc("_connect_with_peer(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_adjust_trust", &qn_adjust_trust, py::arg("node_id"), py::arg("delta"),
            cim::doc("_adjust_trust(self, node_id, delta)"), py::call_guard<cim::NativeRoad>());
    cls.def("_identify_node", &qn_identify_node, py::arg("node"), cim::doc("_identify_node(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_node_safety_check", &qn_node_safety_check, py::arg("node"), cim::doc("_node_safety_check(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_remove_node", &qn_remove_node, py::arg("node"), cim::doc("_remove_node(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_node_activation", &qn_node_activation, py::arg("node"), cim::doc("_node_activation(self, node)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_identify_peer_trust", &qn_identify_peer_trust, py::arg("peer"),
            cim::doc("_identify_peer_trust(self, peer)"), py::call_guard<cim::NativeRoad>());
    cls.def("_establish_peer_nodes", &qn_establish_peer_nodes, py::arg("peer"),
            cim::doc("_establish_peer_nodes(self, peer)"), py::call_guard<cim::NativeRoad>());
    cls.def("_establish_node_connection", &qn_establish_node_connection, py::arg("node"),
            cim::doc("_establish_node_connection(self, node)"), py::call_guard<cim::NativeRoad>());
    cls.def("get_stats", &qn_get_stats, cim::doc("get_stats(self)", "Operational visibility"),
            py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(1101, bind_query_node);

}  // namespace
}  // namespace cim::nodes
