// The MLP weight record: every built layer's W and b in one compressed array archive
// (Base64 inside the JSON row), a descriptor per layer and the error-correction counters.
// A restore checks and converts the whole record before any layer or counter changes.
#include <array>
#include <memory>
#include <vector>

#include "core/aside.hpp"
#include "core/lessons.hpp"
#include "models/mlp/mlp.hpp"
#include "core/prediction_lock.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

constexpr const char *kInsertMlp =
    "INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, ?)";
// A save retires the rows of its own model type only: a save under another type never
// retires the "mlp" rows the load reads.
constexpr const char *kRetireMlp =
    "UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND model_type = ? AND is_active = 1 AND id != last_insert_rowid()";
constexpr const char *kNewestMlp =
    "SELECT weights FROM weight_storage WHERE memory_name = ? AND model_type = 'mlp' AND is_active = 1 "
    "ORDER BY id DESC LIMIT 1";

py::object counters(py::handle v) {
    if (v.is_none()) return py::none();
    return numpy().attr("asarray")(v, py::arg("dtype") = numpy().attr("float64")).attr("tolist")();
}

std::string idx(std::size_t i) { return std::to_string(i); }

constexpr std::int64_t kMaxWidth = std::int64_t(1) << 24;
constexpr std::int64_t kMaxWeights = std::int64_t(1) << 28;

struct Staged {
    py::object layer, W, b, rows;
};

py::object meta_get(py::handle d, const char *key, py::object fallback) {
    if (!PyDict_Check(d.ptr())) throw py::value_error("a stored layer descriptor is not an object");
    return d.attr("get")(key, fallback);
}

// An MLP shaped as the stored descriptors say, for a pipeline that has none yet (a fresh
// process): the chain of layer sizes, the layer kind and the activations. NumPy's
// process-wide generator is left where it was: the stored arrays replace the drawn ones.
py::object mlp_for(const py::list &meta) {
    if (meta.empty()) throw py::value_error("the stored MLP has no layers");
    py::object kind = meta_get(meta[0], "kind", py::str("Dense"));
    py::object hidden_act = meta_get(meta[0], "activation", py::str("relu"));
    py::object out_act = meta_get(meta[meta.size() - 1], "activation", py::none());
    py::list hidden;
    for (std::size_t i = 0; i < meta.size(); ++i) {
        py::handle d = meta[i];
        if (!truthy(meta_get(d, "has_W", py::bool_(false))))
            throw py::value_error("stored layer " + idx(i) + " has no weights");
        if (!meta_get(d, "kind", py::str("Dense")).equal(kind))
            throw py::value_error("the stored layers are of mixed kinds");
        const std::int64_t in = as_index(meta_get(d, "input_size", py::none()));
        const std::int64_t out = as_index(meta_get(d, "output_size", py::none()));
        if (in < 1 || out < 1) throw py::value_error("stored layer " + idx(i) + " has no size");
        // Sizes are read before any allocation: a layer no stored archive can fill is refused.
        if (in > kMaxWidth || out > kMaxWidth || in * out > kMaxWeights)
            throw py::value_error("stored layer " + idx(i) + " is larger than any stored MLP (" + std::to_string(in) +
                                  " x " + std::to_string(out) + ")");
        if (i > 0 && in != as_index(meta_get(meta[i - 1], "output_size", py::none())))
            throw py::value_error("stored layer " + idx(i) + " does not take the previous layer's outputs");
        if (i + 1 < meta.size()) {
            if (!meta_get(d, "activation", py::str("relu")).equal(hidden_act))
                throw py::value_error("the stored hidden layers have mixed activations");
            hidden.append(py::int_(out));
        }
    }
    const std::string k = pystr(kind);
    if (k != "Dense" && k != "QATDense") throw py::value_error("stored layers of kind " + k + " cannot be built");
    py::object cls = pkg_attr("MLP");
    py::object rng = np_random().attr("get_state")();
    py::object net;
    try {
        net = cls.attr(k == "Dense" ? "from_sizes" : "from_qat_sizes")(
            meta_get(meta[0], "input_size", py::none()), hidden, meta_get(meta[meta.size() - 1], "output_size", py::none()),
            py::arg("activation") = hidden_act, py::arg("output_activation") = out_act);
    } catch (...) {
        np_random().attr("set_state")(rng);
        throw;
    }
    np_random().attr("set_state")(rng);
    return net;
}

}  // namespace

py::object ms_serialize_mlp(py::object /*self*/, py::object mlp) {
    py::list meta;
    py::dict arrays;
    std::size_t i = 0;
    for (py::handle layer : py::list(mlp.attr("layers"))) {
        py::object W = layer.attr("W");
        py::dict d;
        if (W.is_none()) {
            d["input_size"] = layer.attr("input_size");
            d["output_size"] = layer.attr("output_size");
            d["has_W"] = false;
        } else {
            py::object w = numpy().attr("asarray")(W);
            py::tuple shape(w.attr("shape"));
            if (shape.size() != 2)
                throw py::value_error("layer " + idx(i) + " weights are not a matrix: shape " + pystr(shape));
            arrays[py::str("W" + idx(i))] = w;
            arrays[py::str("b" + idx(i))] = numpy().attr("asarray")(layer.attr("b"));
            d["input_size"] = shape[0];
            d["output_size"] = shape[1];
            d["has_W"] = true;
        }
        d["kind"] = py::type::handle_of(layer).attr("__name__");
        py::object act = py::getattr(layer, "activation_name", py::none());
        d["activation"] = PyUnicode_Check(act.ptr()) ? act : py::object(py::none());
        meta.append(d);
        ++i;
    }
    py::bytes blob = archive_bytes(arrays);
    py::object b64 = py::module_::import("base64").attr("b64encode")(blob).attr("decode")("ascii");
    py::dict rec;
    rec["mlp_layer_meta"] = meta;
    rec["mlp_layer_blob"] = b64;
    rec["mlp_error_counts"] = counters(mlp.attr("error_counts"));
    rec["mlp_pred_counts"] = counters(mlp.attr("pred_counts"));
    py::object decay = mlp.attr("error_decay");
    rec["mlp_error_decay"] = decay.is_none() ? py::object(py::none()) : py::object(py::float_(as_double(decay)));
    return rec;
}

namespace {

// The checked assignment of a record to mlp; `why` says why it does not fit (then nothing
// is staged). Errors of the record's own form raise.
struct MlpFit {
    std::function<void()> apply;
    std::string why;
    std::vector<std::pair<std::int64_t, std::int64_t>> shapes;
    std::string rebuilt;  // the derived counters rebuilt instead of taken, and why
};

MlpFit fit_mlp(py::handle mlp, py::handle payload) {
    MlpFit fit;
    if (!PyDict_Check(payload.ptr())) throw py::value_error("the stored MLP record is not an object");
    py::object meta_obj = payload.attr("get")("mlp_layer_meta");
    if (!meta_obj.is_none() && !PyList_Check(meta_obj.ptr())) throw py::value_error("stored mlp_layer_meta is not a list");
    py::list meta = meta_obj.is_none() ? py::list() : py::reinterpret_borrow<py::list>(meta_obj);
    py::list layers(mlp.attr("layers"));
    if (meta.empty() || layers.empty()) {
        fit.why = "no saved layers, or model not built yet";
        return fit;
    }
    if (meta.size() != layers.size()) {
        fit.why = "layer count " + idx(meta.size()) + " != " + idx(layers.size());
        return fit;
    }
    py::object blob = payload.attr("get")("mlp_layer_blob");
    if (!PyUnicode_Check(blob.ptr())) throw py::value_error("stored mlp_layer_blob is not text");
    py::object raw = py::module_::import("base64").attr("b64decode")(blob, py::arg("validate") = true);
    py::dict archive = read_archive(raw);

    auto staged = std::make_shared<std::vector<Staged>>();
    for (std::size_t i = 0; i < meta.size(); ++i) {
        py::object d = meta[i];
        if (!PyDict_Check(d.ptr())) throw py::value_error("a stored layer descriptor is not an object");
        py::object layer = layers[i];
        if (!truthy(d.attr("get")("has_W", false))) {
            // A layer saved unbuilt keeps the live layer's own sizes and weights; a network
            // with a layer that has weights neither stored nor live answers nothing.
            if (py::getattr(layer, "W", py::none()).is_none())
                throw py::value_error("the stored MLP holds no weights for layer " + idx(i) +
                                      " and the live layer has none either (a network that was never trained)");
            py::object in = layer.attr("input_size"), out = layer.attr("output_size");
            fit.shapes.emplace_back(in.is_none() ? -1 : as_index(in), out.is_none() ? -1 : as_index(out));
            continue;
        }
        const std::string Wk = "W" + idx(i), bk = "b" + idx(i);
        if (!archive.contains(Wk) || !archive.contains(bk))
            throw py::value_error("layer " + idx(i) + ": the archive has no " + Wk + " or " + bk);
        py::object W = archive[py::str(Wk)];
        py::object b = archive[py::str(bk)];
        py::array w = py::reinterpret_borrow<py::array>(W);
        const char kind = w.dtype().kind();
        if (w.ndim() != 2 || (kind != 'f' && kind != 'i' && kind != 'u'))
            throw py::value_error("layer " + idx(i) + ": saved weights are not a numeric matrix (shape " +
                                  pystr(w.attr("shape")) + ", dtype " + pystr(w.dtype()) + ")");
        py::object in = layer.attr("input_size"), out = layer.attr("output_size");
        py::int_ rows(w.shape(0)), cols(w.shape(1));
        if (!cols.equal(out) || (!in.is_none() && !rows.equal(in))) {
            fit.why = "layer " + idx(i) + ": saved " + pystr(w.attr("shape")) + " vs built (" + pystr(in) + "," +
                      pystr(out) + ")";
            return fit;
        }
        py::array bias = py::reinterpret_borrow<py::array>(b);
        const char bkind = bias.dtype().kind();
        if ((bkind != 'f' && bkind != 'i' && bkind != 'u') || bias.size() != w.shape(1) || bias.ndim() > 2)
            throw py::value_error("layer " + idx(i) + ": saved bias of shape " + pystr(bias.attr("shape")) +
                                  " does not match " + idx(static_cast<std::size_t>(w.shape(1))) + " outputs");
        // The layers compute in float64: weights stored as integers are an edit, not a save.
        py::array w64 = float_weights(w, "layer " + idx(i) + " weights");
        py::array b64 = float_weights(bias, "layer " + idx(i) + " bias");
        fit.shapes.emplace_back(w.shape(0), w.shape(1));
        staged->push_back({layer, w64.attr("copy")(), b64.attr("copy")(), rows});
    }
    if (staged->empty()) throw py::value_error("the stored MLP holds no weights (a network that was never trained)");
    // The counters are converted before any layer changes, so a ragged counter leaves the
    // whole network as it was. They are derived from answers given: counters of another class
    // count (a manager's that knew no class, say) are rebuilt as fresh zeros, not a reason to
    // refuse the weights; values that are not finite are refused.
    static const char *names[2] = {"error_counts", "pred_counts"};
    const std::int64_t classes = fit.shapes.back().second;
    auto counts = std::make_shared<std::array<py::object, 2>>();
    for (int k = 0; k < 2; ++k) {
        py::object v = payload.attr("get")(std::string("mlp_") + names[k]);
        if (v.is_none()) {
            (*counts)[k] = py::none();
            continue;
        }
        py::array given = numpy().attr("asarray")(v);
        require_counts(given, std::string("stored ") + names[k]);
        py::array a = numpy().attr("array")(given, py::arg("dtype") = numpy().attr("float64"));
        if (a.ndim() != 1 || (classes > 0 && a.shape(0) != classes)) {
            fit.rebuilt += std::string(fit.rebuilt.empty() ? "" : "; ") + "stored " + names[k] + " of shape " +
                           pystr(a.attr("shape")) + " did not fit " + std::to_string(classes) +
                           " classes: rebuilt as zeros";
            a = numpy().attr("zeros")(classes > 0 ? classes : 0, py::arg("dtype") = numpy().attr("float64"));
        }
        (*counts)[k] = a;
    }
    py::object decay = payload.attr("get")("mlp_error_decay");
    if (!decay.is_none()) {
        const double v = PyBool_Check(decay.ptr()) ? -1.0 : as_double(decay);
        if (!(v >= 0.0 && v <= 1.0)) throw py::value_error("stored mlp_error_decay is not in [0, 1]: " + short_repr(decay));
        decay = py::float_(v);
    }
    py::object net = py::reinterpret_borrow<py::object>(mlp);
    fit.apply = [staged, counts, decay, net] {
        for (Staged &s : *staged) {
            s.layer.attr("W") = s.W;
            s.layer.attr("b") = s.b;
            s.layer.attr("input_size") = s.rows;
            s.layer.attr("opt") = py::none();
        }
        mlp::mark_trained(net);  // stored weights answer
        for (int k = 0; k < 2; ++k) net.attr(names[k]) = (*counts)[k];
        if (!decay.is_none()) net.attr("error_decay") = decay;
    };
    return fit;
}

// What a pipeline needs to take a record of other sizes, for the refusal's text; empty when
// the descriptors do not say.
std::string build_hint(py::handle payload) {
    std::string out;
    py::object ignored;
    guarded(
        [&] {
            py::object meta = payload.attr("get")("mlp_layer_meta");
            if (!PyList_Check(meta.ptr()) || py::len(meta) == 0) return;
            py::list layers = py::reinterpret_borrow<py::list>(meta);
            std::string hidden;
            for (std::size_t i = 0; i + 1 < layers.size(); ++i)
                hidden += (i ? ", " : "") + std::to_string(as_index(meta_get(layers[i], "output_size", py::none())));
            const std::int64_t in = as_index(meta_get(layers[0], "input_size", py::none()));
            const std::int64_t classes = as_index(meta_get(layers[layers.size() - 1], "output_size", py::none()));
            out = "; the save holds an MLP of input_dim " + std::to_string(in) + ", hidden_layers [" + hidden +
                  "], output_dim " + std::to_string(classes) + ": build it with initialize_mlp_model(input_dim=" +
                  std::to_string(in) + ", output_dim=" + std::to_string(classes) + ", hidden_layers=[" + hidden +
                  "]) before restoring, or restore into a new pipeline";
        },
        ignored);
    return out;
}

}  // namespace

RowStatements mlp_rows() { return {kRetireMlp, kNewestMlp, true}; }

StagedModel stage_mlp(py::handle pipeline, py::handle rec, std::string *mismatch) {
    if (!PyDict_Check(rec.ptr())) throw py::value_error("the stored MLP record is not an object");
    if (!py::reinterpret_borrow<py::dict>(rec).contains("mlp_layer_meta"))
        throw py::value_error("a legacy row without weights");
    StagedModel out;
    out.model = py::getattr(pipeline, "model3", py::none());
    // No MLP yet: one is built as the record describes, and becomes the pipeline's only once
    // the weights are in it.
    out.built = out.model.is_none();
    if (out.built) {
        py::object meta = rec[py::str("mlp_layer_meta")];
        if (!PyList_Check(meta.ptr())) throw py::value_error("stored mlp_layer_meta is not a list");
        out.model = mlp_for(py::reinterpret_borrow<py::list>(meta));
    }
    MlpFit fit = fit_mlp(out.model, rec);
    if (!fit.apply && !out.built) fit.why += build_hint(rec);
    if (!fit.apply && mismatch) {
        *mismatch = fit.why;
        return out;
    }
    if (!fit.apply) throw py::value_error(fit.why);
    out.layer_shapes = fit.shapes;
    out.rebuilt = fit.rebuilt;
    py::object model = out.model, owner = py::reinterpret_borrow<py::object>(pipeline);
    const bool built = out.built;
    auto apply = fit.apply;
    out.apply = [apply, model, owner, built] {
        apply();
        if (built) {
            py::setattr(owner, "model3", model);
            print_line("[||] MLP built from the stored record.");
        }
    };
    return out;
}

py::object ms_restore_mlp(py::object /*self*/, py::object mlp, py::object payload) {
    MlpFit fit = fit_mlp(mlp, payload);
    if (!fit.apply) return py::make_tuple(false, fit.why);
    fit.apply();
    if (!fit.rebuilt.empty()) print_line("[=] MLP " + fit.rebuilt + ".");
    return py::make_tuple(true, "ok");
}

namespace {

// The record as a new process restores it (into an MLP built from its descriptors), checked as
// that restore checks it, nothing kept: a save the restore would refuse is not written. A
// record with a layer saved unbuilt restores only into a network that has that layer, which
// the save cannot judge (false then); its form is checked when it is read.
bool require_restorable_mlp(py::handle rec) {
    if (PyDict_Check(rec.ptr())) {
        py::object meta = rec.attr("get")("mlp_layer_meta");
        if (PyList_Check(meta.ptr()))
            for (py::handle d : meta)
                if (PyDict_Check(d.ptr()) && !truthy(d.attr("get")("has_W", false))) return false;
    }
    py::object fresh = py::module_::import("types").attr("SimpleNamespace")(py::arg("model3") = py::none());
    stage_mlp(fresh, rec);
    return true;
}

}  // namespace

py::object ms_save_mlp_weights(py::object self, py::object /*mlp*/, py::object memory_name, py::object model_type) {
    // A save writes one state of the pipeline: it waits for a training under way (and a
    // training waits for it).
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    require_text_name(memory_name);
    constexpr const char *failed = "[-] Cant save Weights due to: ";
    py::object model = self.attr("pipeline").attr("model3");
    auto conn = save_step(failed, [&] { return open_located(self, OpenMode::ReadWrite); });
    try {
        save_step(failed, [&] {
            py::object text = json_dumps(self.attr("_serialize_mlp")(model));
            // Rows of another model type are no part of a whole restore.
            if (require_restorable_mlp(json_loads(text)) && model_type.equal(py::str("mlp")))
                require_restorable_single(self, memory_name, SavePart::Mlp, text);
            Row row = bind({memory_name, model_type, text, py::int_(1)});
            Row retire = bind({memory_name, model_type});
            insert_retire(*conn, kInsertMlp, row, kRetireMlp, retire);
            without_gil([&] { conn->close(); });
        });
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    print_line("[||] MLP Weights dictionary saved!");
    return py::none();
}

py::object ms_load_mlp_weights(py::object self, py::object memory_name) {
    // A restore and a training of the pipeline take turns: nothing is applied under a training.
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    require_text_name(memory_name);
    Row name = as_python([&] { return bind({memory_name}); });
    auto conn = open_located(self, OpenMode::ReadOnly);
    std::optional<Row> row;
    try {
        row = first_row(*conn, kNewestMlp, name);
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    close_quietly(conn);
    LoadOutcome &outcome = mlp_outcome();
    outcome = {LoadOutcome::Missing, ""};
    if (!row) {
        print_line("[=] No saved MLP weights for " + s(memory_name));
        return py::make_tuple(false, py::none());
    }
    py::object result = py::make_tuple(false, py::none());
    py::object err;
    const bool ok = guarded(
        [&] {
            as_python([&] {
                py::object rec = from_value((*row)[0]);
                if (PyUnicode_Check(rec.ptr())) rec = json_loads(rec);
                if (!PyDict_Check(rec.ptr())) throw py::value_error("the stored MLP record is not an object");
                py::object pipeline = self.attr("pipeline");
                if (!rec.contains("mlp_layer_meta")) {
                    print_line("[>] Legacy MLP row (layer represent strings, no weights) -> MLP Weights will not be "
                               "loaded.");
                    outcome = {LoadOutcome::Refused, "a legacy row without weights"};
                    return;
                }
                std::string mismatch;
                // A lesson on the pipeline and this restore take turns (see load_weights).
                ModelLock turn(prediction_mutex(pipeline));
                StagedModel staged = stage_mlp(pipeline, rec, &mismatch);
                const bool loaded = static_cast<bool>(staged.apply);
                if (loaded) {
                    staged.apply();
                    // The rows kept for lessons were of the training these weights replace.
                    py::setattr(pipeline, answers::kLessonRowsAttr, py::none());
                    outcome = {LoadOutcome::Applied, ""};
                    if (!staged.rebuilt.empty()) print_line("[=] MLP " + staged.rebuilt + ".");
                    print_line("[+] All MLP Weights are loaded!");
                } else {
                    outcome = {LoadOutcome::Refused, mismatch};
                    print_line("[>] MLP Weights not loaded: " + mismatch);
                }
                result = py::make_tuple(py::bool_(loaded), rec);
            });
        },
        err, true);
    if (!ok) {
        outcome = {LoadOutcome::Refused, pystr(err)};
        print_line("[!] Cant load MLP Weights due to: " + pystr(err));
        print_traceback(err);
        return py::make_tuple(false, py::none());
    }
    return result;
}

}  // namespace cim::storage
