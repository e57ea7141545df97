// Peer assistance: the entry through which an uncertain prediction asks the link for help,
// the uncertainty gate that picks the pipeline's calibration or the peer calibration, the
// reader of an external peer message, and the sync and store of the local peer memory.
// Every step that can fail hands the caller's own probabilities back; nothing is stored
// unless the calibration succeeded.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "agents/link/link_core.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::link {
namespace {

// ---- external peer message ----

py::object external_peer_message(py::handle self) {
    py::object message = self.attr("temporary_message");
    py::tuple nothing = py::make_tuple(py::none(), py::none());
    // A stored value without a truth value (an array of several values) raises here.
    if (!truthy(message)) {
        print_line("[-] No viable messages");
        return nothing;
    }
    py::object pair;
    py::object err;
    bool ok = guarded([&] {
        py::object attn = message.attr("get")("attn_weights");
        py::object target = message.attr("get")("target_preds");
        if (truthy(attn)) {
            pair = py::make_tuple(attn, target);
        } else {
            print_line("|| Invalid format of message, may be a Nonetype object...");
            pair = nothing;
        }
    }, err);
    if (ok) return pair;
    print_line("[-] Cant get external peer message: " + pystr(err));
    return nothing;
}

// ---- forwarding to the pipeline's calibration ----

py::object process_peer_request(py::handle self, py::object probs, py::handle target_preds, py::handle attn_weights,
                                py::handle input_ids) {
    if (probs.is_none() || target_preds.is_none() || attn_weights.is_none() || input_ids.is_none()) {
        print_line("[=] Cannot process peer request due to incomplete Missing samples, returning regular probs!");
        return probs;
    }
    py::object result;
    py::object err;
    if (guarded([&] {
            result = self.attr("pipeline").attr("_calibrate_probs")(probs, target_preds, attn_weights, input_ids);
        }, err))
        return result;
    print_line("[-] Error in peer request_processing: " + pystr(err));
    return probs;
}

// ---- the uncertainty gate ----

constexpr double kGate = 0.75;

// Self attention handed over as text: its numbers, read by the peer calibration's text rule.
py::object self_attention_from_text(py::handle text) { return peer_text_numbers(text); }

py::object handle_peer_uncertainty(py::handle self, py::object probs, py::object target_preds,
                                   py::object self_attn_weights, py::object attn_weights, py::object input_ids) {
    // Without peer targets there is nothing to calibrate against: the probabilities stand.
    if (target_preds.is_none() || attn_weights.is_none()) return probs;
    py::object result;
    py::object err;
    bool ok = guarded([&] {
        py::object pipeline = self.attr("pipeline");
        py::object ndarray = module_attr("numpy", "ndarray");
        bool embedded = PyList_Check(input_ids.ptr()) || py::isinstance(input_ids, ndarray);
        if (self_attn_weights.is_none())
            self_attn_weights = pipeline.attr("model2").attr("predict")(input_ids, py::arg("embedded") = embedded)[py::int_(2)];
        if (PyTuple_Check(attn_weights.ptr())) attn_weights = attn_weights[py::int_(0)];
        if (PyTuple_Check(self_attn_weights.ptr())) self_attn_weights = self_attn_weights[py::int_(0)];
        if (PyUnicode_Check(self_attn_weights.ptr())) self_attn_weights = self_attention_from_text(self_attn_weights);
        if (PyUnicode_Check(attn_weights.ptr())) attn_weights = module_attr("numpy", "array")(attn_weights);

        py::object similarity = pipeline.attr("cosine_similarity")(attn_weights, self_attn_weights);
        double anisotropy = as_double(pipeline.attr("anisotropy_measurement")(attn_weights));
        double cme = as_double(pipeline.attr("CME_Encoder")(attn_weights));
        double cmr = 1.0 / (1.0 + std::exp(-cme));
        double rate = (1.0 - cmr) * anisotropy;
        print_line("[=] Batch similarity: " + pystr(similarity) +
                   " With quality rate of attention: " + pystr(py::float_(rate)));
        if (rate > kGate && as_double(similarity) > kGate) {
            result = self.attr("process_peer_request")(probs, target_preds, attn_weights, input_ids);
            return;
        }
        print_line("[!] Low uncertainty, normalizing with local agent data...");
        double quality = as_double(pipeline.attr("confidence_threshold")) + rate + (1.0 - cmr) * anisotropy;
        result = self.attr("_calibrate_peer_probs")(probs, target_preds, self_attn_weights, attn_weights, input_ids,
                                                    py::float_(quality));
    }, err, true);
    if (ok) return result;
    print_line("[= =] Error in uncertainty handling: " + pystr(err));
    print_traceback(err);
    return probs;
}

// ---- local peer memory sync and store ----

// The key-value items of `data` as a list of pairs; raises for a value that has none (the
// stored (attention, targets) pair among them).
py::list key_value_items(py::handle data) {
    py::list pairs;
    for (auto item : data.attr("items")()) {
        py::tuple kv = unpack(item, 2);
        pairs.append(kv);
    }
    return pairs;
}

// Adds the absent keys to the pipeline memory, under the memory's lock; returns how many.
long merge_absent(py::handle pipeline, const py::list &pairs) {
    py::object lock = py::getattr(pipeline, "_memory_lock", py::none());
    auto merge = [&] {
        py::object memory = pipeline.attr("memory");
        long added = 0;
        for (auto item : pairs) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (memory.contains(kv[0])) continue;
            memory[kv[0]] = kv[1];
            ++added;
        }
        return added;
    };
    if (lock.is_none()) return merge();
    PyLockHold hold(lock);
    return merge();
}

bool has_items(py::handle v) { return py::hasattr(v, "items"); }

bool sync_with_local_peer(py::handle self, py::handle memory_name) {
    bool memory_exist = false;
    py::object memory_data = py::none();
    py::object err;
    bool ok = guarded([&] {
        py::object pipeline = self.attr("pipeline");
        py::object storage = pipeline.attr("storage");
        memory_exist = truthy(storage.attr("memory_exists")(self.attr("memory_name"), py::arg("type") = "Peer"));
        if (memory_exist) {
            memory_data = storage.attr("memory_retrieval")(pipeline.attr("memory_name"), py::arg("type_func") = "Peer",
                                                           py::arg("verbose") = false);
            print_line("|| Retrieved memory, Samples: " + std::to_string(py::len(memory_data)));
        }
    }, err);
    if (!ok) {
        print_line("Local peer sync failed: " + pystr(err));
        print_line("|| Memory Exist: False");
        return false;
    }
    py::object inner;
    bool synced = guarded([&] {
        if (!memory_exist || !truthy(memory_data)) return;
        print_line("[=] Syncing with local peer memory data...");
        py::object pipeline = self.attr("pipeline");
        long added = 0;
        py::list pairs;
        py::object merge_err;
        const bool key_value = has_items(memory_data);
        if (key_value && guarded([&] { pairs = key_value_items(memory_data); }, merge_err)) {
            added += merge_absent(pipeline, pairs);
        } else {
            // The stored (attention, targets) pair is no key-value data: ask the current peer
            // for its memory instead, and merge its answer when that is key-value data. Only
            // key-value data that failed to merge is a problem worth a line.
            if (key_value)
                print_line("|| Using sync memory function because of " + pystr(merge_err) +
                           " problem in regular syncing using value in items.");
            py::object answer = self.attr("sync_memory_with_agent")(self.attr("temporary_agent_id"), memory_name);
            if (!answer.is_none() && has_items(answer)) added += merge_absent(pipeline, key_value_items(answer));
        }
        print_line("✅ Synced with local peer: " + std::to_string(added) + " memories");
    }, inner);
    if (!synced) print_line("[-] Failed converting and syncing with peer, but memory exist is assured.");
    return memory_exist;
}

bool save_to_local_peer(py::handle self, py::handle memory_name, py::handle data) {
    py::object err;
    bool ok = guarded([&] {
        // The presence record has a name of its own: the pipeline memory stored under the
        // memory name stays the record the pipeline loads at its next start.
        py::object storage = self.attr("pipeline").attr("storage");
        py::object row = storage.attr("save_model_dict")(py::str(pystr(memory_name) + "::peer_presence"), data,
                                                         py::arg("model_type") = "peer_presence");
        // The store reports a failed write by printing it and giving no row id; with native
        // storage loaded no row id is given either.
        bool native = truthy(py::getattr(package(), "_NATIVE_STORAGE_AVAILABLE", py::bool_(false)));
        if (row.is_none() && !native && py::isinstance(storage, pkg_attr("ModelStorage")))
            throw py::value_error("the model store did not write the record");
    }, err);
    if (!ok) {
        print_line("Save to local peer failed: " + pystr(err));
        return false;
    }
    print_line("✅ Saved local peer presence: " + pystr(memory_name));
    return true;
}

// ---- the assistance entry ----

py::object handle_peer_agent_request(py::handle self, py::object probs, py::object self_attn_weights,
                                     py::object input_ids, py::object type, py::object agreement) {
    py::object memory_name = self.attr("memory_name");
    bool memory_exist = truthy(self.attr("sync_with_local_peer")(memory_name));
    py::object peer = self.attr("temporary_agent_id");
    bool established = truthy(self.attr("query_node").attr("_establish_peer_nodes")(peer));
    if (!established) {
        print_line("[-] Connection to peer agent " + pystr(peer) + " is not permitted, returning regular probs...");
        return probs;
    }
    print_line("[||] Connection established and permitted with peer agent: " + pystr(peer));

    py::object calibrated;
    bool refused = false;  // a branch that printed its own line and hands back `probs`
    py::object err;
    bool ok = guarded([&] {
        py::object attn_weights, target_preds;
        if (memory_exist && is_text(type, "DevicePeer")) {
            py::tuple pair = unpack(self.attr("pipeline").attr("storage").attr("memory_retrieval")(
                                        memory_name, py::arg("type_func") = "Peer", py::arg("verbose") = false),
                                    2);
            attn_weights = pair[0];
            target_preds = pair[1];
            if (target_preds.is_none() || attn_weights.is_none()) {
                // No stored peer targets yet is the normal state of a fresh agent.
                print_line("|| No stored peer targets yet, keeping the regular probs");
                refused = true;
                return;
            }
        } else if (is_text(type, "ExternalPeer")) {
            py::object inner;
            if (!guarded([&] {
                    py::tuple pair = unpack(self.attr("get_external_peer_message")(), 2);
                    attn_weights = pair[0];
                    target_preds = pair[1];
                }, inner)) {
                print_line("[-] No valid in device peer memory id found in database for memory name: " +
                           pystr(memory_name) + " and error: " + pystr(inner));
                refused = true;
                return;
            }
            if (target_preds.is_none()) {
                print_line("[-] Cant get viable components needed for processing request, returning regular probs...");
                refused = true;
                return;
            }
        } else {
            print_line("[-] Invalid type..., returning regular probs...");
            refused = true;
            return;
        }
        if (truthy(agreement)) {
            py::object inner;
            if (!guarded([&] {
                    calibrated = self.attr("process_peer_request")(probs, target_preds, self_attn_weights, input_ids);
                }, inner)) {
                print_line("[-] Error processing request: " + pystr(inner) + ", returning regular probs");
                refused = true;
            }
            return;
        }
        calibrated = self.attr("handle_peer_uncertainty")(probs, target_preds, self_attn_weights, attn_weights, input_ids);
    }, err);
    if (!ok) {
        std::string text = pystr(err);
        print_line("[-] Error handling request... " + text + ", returning regular probs");
        self.attr("report_failure")(module_attr("builtins", "id")(self), "processing", py::str(text));
        return probs;
    }
    if (refused) return probs;
    // The gate and the forwarding hand back the caller's own array when they could not
    // calibrate: there is nothing new to keep then.
    if (calibrated.is(probs)) {
        print_line("[-] Peer calibration gave back the regular probs, nothing stored");
        return probs;
    }
    print_line("[||] Successfully calibrate probs with previous Peer using database!");
    self.attr("save_to_local_peer")(memory_name, calibrated);
    return calibrated;
}

}  // namespace

void bind_assist(LinkClass &cls) {
    cls.def("_handle_peer_agent_request", &handle_peer_agent_request, py::arg("probs"), py::arg("self_attn_weights"),
            py::arg("input_ids"), py::arg("type") = py::none(), py::arg("agreement") = false,
            doc("_handle_peer_agent_request(self, probs, self_attn_weights, input_ids, type=None, agreement=False)"))
        .def("get_external_peer_message", &external_peer_message, doc("get_external_peer_message(self)"))
        .def("handle_peer_uncertainty", &handle_peer_uncertainty, py::arg("probs"), py::arg("target_preds"),
             py::arg("self_attn_weights"), py::arg("attn_weights"), py::arg("input_ids"),
             doc("handle_peer_uncertainty(self, probs, target_preds, self_attn_weights, attn_weights, input_ids)"))
        .def("process_peer_request", &process_peer_request, py::arg("probs"), py::arg("target_preds"),
             py::arg("attn_weights"), py::arg("input_ids"),
             doc("process_peer_request(self, probs, target_preds, attn_weights, input_ids)"))
        .def("sync_with_local_peer", &sync_with_local_peer, py::arg("memory_name"),
             doc("sync_with_local_peer(self, memory_name)"))
        .def("save_to_local_peer", &save_to_local_peer, py::arg("memory_name"), py::arg("data"),
             doc("save_to_local_peer(self, memory_name, data)"));
}

}  // namespace cim::link
