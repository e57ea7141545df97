// The combined weight road: the LSTM network with its confidence engine as one JSON row
// of the weight table, then the Transformer and the MLP through their own operations.
// Each model saves and loads on its own: one model's failure costs no other its turn.
#include <vector>

#include "core/checks.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

// LSTM rows are the weight rows of every model type the other weight kinds do not use
// (NULL included), so the LSTM statements exclude those kinds by name.
constexpr const char *kInsertWeights =
    "INSERT INTO weight_storage\n(memory_name, model_type, weights, is_active)\nVALUES (?, ?, ?, ?)";
constexpr const char *kRetireLstm =
    "UPDATE weight_storage SET is_active = 0\nWHERE memory_name = ? AND id != last_insert_rowid()\n"
    "AND COALESCE(model_type,'') NOT IN ('mlp','transformer','target_memory','pipeline_state')";
constexpr const char *kNewestLstm =
    "SELECT weights FROM weight_storage\nWHERE memory_name = ? AND is_active = 1\n"
    "AND COALESCE(model_type,'') NOT IN ('mlp','transformer','target_memory','pipeline_state')\nORDER BY id DESC LIMIT 1";

py::object float_list(py::handle v, const char *what) {
    if (v.is_none()) throw py::value_error(std::string("the LSTM network has no ") + what);
    return numpy().attr("asarray")(v, py::arg("dtype") = numpy().attr("float64")).attr("tolist")();
}

// The LSTMWeightsRecord of the live network and engine, keys in their stored order.
py::dict lstm_record(py::handle net, py::handle engine) {
    py::object cell = net.attr("cell");
    py::dict rec;
    rec["lstm_W"] = float_list(cell.attr("W"), "cell weights");
    rec["lstm_b"] = float_list(cell.attr("b"), "cell bias");
    py::object Wy = net.attr("Wy");
    rec["Wy"] = Wy.is_none() ? py::object(py::none()) : float_list(Wy, "output weights");
    rec["by"] = float_list(net.attr("by"), "output bias");
    // An engine calibrates its residuals and quantiles together; before that it has no
    // quantile map, and its record carries no calibration at all.
    const bool calibrated = !engine.is_none() && py::hasattr(engine, "quantiles");
    py::object none = py::none();
    rec["residual_mean"] = calibrated ? py::object(engine.attr("residual_mean")) : none;
    rec["residual_std"] = calibrated ? py::object(engine.attr("residual_std")) : none;
    py::dict quantiles;
    py::object q = calibrated ? py::object(engine.attr("quantiles")) : none;
    if (!q.is_none()) {
        for (py::handle level : q) {
            py::list pair(q[level]);
            if (pair.size() != 2)
                throw py::value_error("quantile " + pystr(level) + " is not a (low, high) pair: " + short_repr(q[level]));
            quantiles[py::str(level)] = pair;
        }
    }
    rec["quantiles"] = quantiles;
    rec["n_samples"] = calibrated ? py::object(engine.attr("n_samples")) : none;
    rec["saved_at"] = py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")();
    return rec;
}

std::vector<py::ssize_t> shape_of(py::handle v) {
    std::vector<py::ssize_t> out;
    for (py::handle n : py::tuple(numpy().attr("shape")(v))) out.push_back(as_index(n));
    return out;
}

py::array as_f64(py::handle v, const char *key) {
    try {
        return numpy().attr("array")(v, py::arg("dtype") = numpy().attr("float64"));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        throw py::value_error(std::string("stored '") + key + "' is not a numeric array: " + error_text(e));
    }
}

void require_shape(const py::array &a, const std::vector<py::ssize_t> &want, const char *what) {
    if (std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()) != want) raise_shape_mismatch(what, a, want);
}

py::object get_or_none(py::handle rec, const char *key) {
    return rec.attr("get")(key);
}

// What a complete LSTM record changes, checked and converted before anything is set.
struct LstmStage {
    py::array W, b, by;
    py::object Wy;
    bool engine = false;
    py::object mean, std_, n_samples, quantiles;
};

enum class LstmOutcome { Applied, Incomplete, Empty };

LstmOutcome restore_lstm(py::handle pipeline, py::handle rec) {
    if (!PyDict_Check(rec.ptr())) throw py::type_error("the LSTM weights record is not an object");
    py::object stored_W = get_or_none(rec, "lstm_W");
    if (stored_W.is_none()) {
        print_line("[>] LSTM Weights are not loaded due to incomplete data.");
        return LstmOutcome::Incomplete;
    }
    if (py::len(stored_W) == 0) {
        print_line("[MEMORY] LSTM Memory is None, cannot load any Memory.");
        return LstmOutcome::Empty;
    }
    py::object net = pipeline.attr("network_model");
    py::object cell = net.attr("cell");
    LstmStage st;
    st.W = as_f64(stored_W, "lstm_W");
    require_shape(st.W, shape_of(cell.attr("W")), "stored lstm_W");
    st.b = as_f64(rec[py::str("lstm_b")], "lstm_b");
    require_shape(st.b, shape_of(cell.attr("b")), "stored lstm_b");
    st.by = as_f64(rec[py::str("by")], "by");
    require_shape(st.by, shape_of(net.attr("by")), "stored by");
    st.Wy = py::none();
    py::object stored_Wy = get_or_none(rec, "Wy");
    if (!stored_Wy.is_none()) {
        py::array Wy = as_f64(stored_Wy, "Wy");
        if (Wy.size() > 0) {
            py::object live = net.attr("Wy");
            // Not built yet: the shape the network would build, (outputs, hidden units).
            std::vector<py::ssize_t> want =
                live.is_none() ? std::vector<py::ssize_t>{st.by.size(), st.W.shape(0) / 4} : shape_of(live);
            require_shape(Wy, want, "stored Wy");
            st.Wy = Wy;
        }
    }
    py::object engine = pipeline.attr("lstm_engine");
    if (!engine.is_none()) {
        st.engine = true;
        py::object v = get_or_none(rec, "residual_mean");
        st.mean = py::float_(v.is_none() ? 0.0 : as_double(v));
        v = get_or_none(rec, "residual_std");
        st.std_ = py::float_(v.is_none() ? 1.0 : as_double(v));
        v = get_or_none(rec, "n_samples");
        st.n_samples = v.is_none() ? py::object(engine.attr("n_samples")) : py::object(py::int_(as_index(v)));
        py::dict q;
        v = get_or_none(rec, "quantiles");
        if (!v.is_none()) {
            if (!PyDict_Check(v.ptr())) throw py::type_error("stored 'quantiles' is not an object");
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                py::object level = py::float_(py::reinterpret_borrow<py::object>(item.first));
                py::tuple pair = unpack(item.second, 2);
                q[level] = py::make_tuple(py::float_(as_double(pair[0])), py::float_(as_double(pair[1])));
            }
        }
        st.quantiles = q;
    }
    cell.attr("W") = st.W;
    cell.attr("b") = st.b;
    net.attr("Wy") = st.Wy;
    net.attr("by") = st.by;
    if (st.engine) {
        engine.attr("residual_mean") = st.mean;
        engine.attr("residual_std") = st.std_;
        engine.attr("n_samples") = st.n_samples;
        engine.attr("quantiles") = st.quantiles;
    }
    return LstmOutcome::Applied;
}

// Runs one step of the combined road; an ordinary failure prints `line` with its text
// (and the traceback when asked) and gives false.
template <class F>
bool step(const char *line, bool traceback, F &&f, std::string *why = nullptr) {
    py::object err;
    if (guarded([&] { as_python(f); }, err, traceback)) return true;
    print_line(line + pystr(err));
    if (traceback) print_traceback(err);
    if (why) *why = pystr(err);
    return false;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

}  // namespace

py::object ms_load_weights_row(py::object self, py::object memory_name, py::object /*type*/) {
    return load_or(py::none(), "[!] Error handling Weight dict: ", [&]() -> py::object {
        Row name = bind({memory_name});
        auto conn = open_located(self, OpenMode::ReadOnly);
        std::optional<Row> row;
        try {
            row = first_row(*conn, kNewestLstm, name);
        } catch (...) {
            close_quietly(conn);
            throw;
        }
        close_quietly(conn);
        if (!row) return py::none();
        return json_loads(from_value((*row)[0]));
    });
}

py::object ms_weight_retrieval(py::object self, py::object memory_name, py::object type, py::object verbose) {
    py::object rec = self.attr("_load_weights")(memory_name, type);
    if (rec.is_none()) {
        print_line("[-] No Saved Weight found: " + s(memory_name));
        return py::none();
    }
    return self.attr("_convertables_utility")(memory_name, rec, py::none(), py::arg("type_func") = "firstpass",
                                              py::arg("verbose") = verbose);
}

py::object ms_save_weights(py::object self, py::object memory_name, py::object model_type) {
    const ModelStorage &st = state(self);
    auto conn = open_located(self, OpenMode::ReadWrite);
    py::object pipeline = self.attr("pipeline");
    py::object net = py::getattr(pipeline, "network_model", py::none());
    bool all_saved = true;
    if (net.is_none()) {
        print_line("[>] No LSTM network to save -> the LSTM weights are skipped.");
        close_quietly(conn);
        all_saved = false;
    } else {
        py::object text = json_dumps(lstm_record(net, py::getattr(pipeline, "lstm_engine", py::none())));
        if (native_available()) {
            try {
                native_call("save_lstm_weights")(st.path, memory_name, text);
                print_line("[||] LSTM weights saved through the native weight storage.");
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[!] Native LSTM weight save failed, writing the database directly: " + error_text(e));
            }
        }
        all_saved &= step("[-] Cant save Weights due to: ", false, [&] {
            Row row = bind({memory_name, model_type, text, py::int_(1)});
            Row name = bind({memory_name});
            insert_retire(*conn, kInsertWeights, row, kRetireLstm, name);
            without_gil([&] { conn->close(); });
        });
        close_quietly(conn);
    }
    all_saved &= step("[-] Cant save Weights due to: ", false,
                      [&] { self.attr("save_transformer_weights")(memory_name); });
    all_saved &= step("[-] Cant save Weights due to: ", false, [&] {
        self.attr("save_mlp_weights")(self.attr("pipeline").attr("model3"), memory_name);
    });
    // What the answers depend on besides the weights travels with them.
    all_saved &= step("[-] Cant save Weights due to: ", false, [&] { self.attr("save_pipeline_state")(memory_name); });
    if (all_saved) print_line("[||] All Weights dictionary saved!");
    return py::none();
}

py::object ms_load_weights(py::object self, py::object memory_name) {
    const ModelStorage &st = state(self);
    py::object record;
    if (native_available()) {
        try {
            record = native_call("load_lstm_weights")(st.path, memory_name);
            print_line("[+] LSTM weights loaded through the native weight storage.");
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            std::string why = error_text(e);
            record = self.attr("weight_retrieval")(memory_name);
            print_line("[=] Loading the LSTM weights through the native weight storage failed: " + why +
                       ", reading the database directly.");
        }
    } else {
        record = self.attr("weight_retrieval")(memory_name);
    }

    py::object pipeline = self.attr("pipeline");
    std::vector<std::string> restored, missing;
    py::dict refused;
    auto refuse = [&](const char *name, const std::string &why) { refused[py::str(name)] = py::str(why); };

    // The pipeline's own state first: a fresh process then has the encoders, the label
    // map and the memory before the models are rebuilt from their records.
    py::object state = py::none();
    if (PyUnicode_Check(memory_name.ptr())) {
        std::string why;
        step("[!] Stored pipeline state refused: ", false, [&] {
            py::tuple r = unpack(self.attr("load_pipeline_state")(memory_name), 2);
            if (!truthy(r[0])) {
                missing.push_back("pipeline_state");
                return;
            }
            apply_pipeline_state(pipeline, r[1]);
            state = r[1];
            restored.push_back("pipeline_state");
        }, &why);
        if (!why.empty()) refuse("pipeline_state", why);
    }

    py::object rec = py::none();
    if (!truthy(record)) {
        print_line("[=] No saved weights for " + s(memory_name));
        missing.push_back("lstm");
    } else {
        std::string why;
        step("[!] Cant load any Weights due to: ", true, [&] {
            py::object r = record;
            if (PyUnicode_Check(r.ptr())) r = json_loads(r);
            const LstmOutcome o = restore_lstm(pipeline, r);
            rec = r;  // a refused record is not the one the load worked on
            switch (o) {
                case LstmOutcome::Applied:
                    restored.push_back("lstm");
                    break;
                case LstmOutcome::Incomplete:
                    why = "incomplete data";
                    break;
                case LstmOutcome::Empty:
                    why = "no weights in the record";
                    break;
            }
        }, &why);
        if (!why.empty()) refuse("lstm", why);
    }

    py::object tf_loaded = py::bool_(false), tf_weights = py::none();
    py::object mlp_loaded = py::bool_(false), mlp_weights = py::none();
    struct Model {
        const char *name, *method, *settings;
        LoadOutcome &(*outcome)();
        py::object *loaded, *payload;
    };
    for (const Model &m : {Model{"transformer", "load_transformer_weights", "transformer", &transformer_outcome,
                                 &tf_loaded, &tf_weights},
                           Model{"mlp", "load_mlp_weights", "mlp", &mlp_outcome, &mlp_loaded, &mlp_weights}}) {
        LoadOutcome &o = m.outcome();
        o = {};
        std::string why;
        const bool ran = step("[!] Cant load any Weights due to: ", true, [&] {
            py::tuple r = unpack(self.attr(m.method)(memory_name), 2);
            *m.loaded = r[0];
            *m.payload = r[1];
        }, &why);
        LoadOutcome::Kind kind = o.kind;
        // A replaced load method says only whether it loaded.
        if (kind == LoadOutcome::Unknown) kind = !ran ? LoadOutcome::Refused
                                                       : truthy(*m.loaded) ? LoadOutcome::Applied : LoadOutcome::Missing;
        switch (kind) {
            case LoadOutcome::Applied:
                restored.push_back(m.name);
                if (!state.is_none())
                    step("[!] Stored model settings refused: ", false,
                         [&] { apply_model_settings(pipeline, state, m.settings); });
                if (std::string(m.name) == "transformer" && !state.is_none()) {
                    std::string target, err;
                    step("[!] Stored target memory refused: ", false,
                         [&] { target = restore_target_memory(pipeline, state); }, &err);
                    if (!err.empty()) target = err;
                    if (target == "applied")
                        restored.push_back("target_memory");
                    else if (!target.empty())
                        refuse("target_memory", target);
                }
                break;
            case LoadOutcome::Missing:
                missing.push_back(m.name);
                break;
            default:
                refuse(m.name, why.empty() ? (o.why.empty() ? "not applied" : o.why) : why);
        }
    }
    const bool found = !restored.empty();
    print_line("[=] Transformer weights loaded: " + s(tf_loaded));
    std::string summary = "[=] Restored for " + s(memory_name) + ": " + joined(restored) + "; missing: " + joined(missing);
    if (py::len(refused)) summary += "; refused: " + pystr(refused);
    print_line(summary);
    if (found && missing.empty() && py::len(refused) == 0 && !rec.is_none()) {
        py::object saved_at = rec.attr("get")("saved_at", "unknown");
        print_line("[=] Weights loaded for " + s(memory_name) + "  (saved at " + s(saved_at) + ")");
    }
    py::dict report;
    py::list r_list, m_list;
    for (auto &n : restored) r_list.append(py::str(n));
    for (auto &n : missing) m_list.append(py::str(n));
    report["restored"] = r_list;
    report["missing"] = m_list;
    report["refused"] = refused;
    py::setattr(self, "last_restore", report);
    return py::make_tuple(py::bool_(found), rec, tf_weights, mlp_weights);
}

}  // namespace cim::storage
