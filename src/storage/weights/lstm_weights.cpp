// The combined weight road: the LSTM network with its confidence engine as one JSON row
// of the weight table, the Transformer archive, the MLP record and the pipeline's state.
// A whole save is one transaction, and its state row names the rows of the save (ids and
// digests). A restore reads one save, decodes and checks every record against the models
// it serves, and applies all of it or nothing, saying why.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/aside.hpp"
#include "core/answers.hpp"
#include "core/checks.hpp"
#include "core/digest.hpp"
#include "core/prediction_lock.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

// LSTM rows are the weight rows of every model type the other weight kinds do not use
// (NULL included), so the LSTM statements exclude those kinds by name.
constexpr const char *kInsertWeights =
    "INSERT INTO weight_storage\n(memory_name, model_type, weights, is_active)\nVALUES (?, ?, ?, ?)";
constexpr const char *kRetireLstm =
    "UPDATE weight_storage SET is_active = 0\nWHERE memory_name = ? AND is_active = 1 AND id != last_insert_rowid()\n"
    "AND COALESCE(model_type,'') NOT IN ('mlp','transformer','target_memory','pipeline_state')";
constexpr const char *kNewestLstm =
    "SELECT weights FROM weight_storage\nWHERE memory_name = ? AND is_active = 1\n"
    "AND COALESCE(model_type,'') NOT IN ('mlp','transformer','target_memory','pipeline_state')\nORDER BY id DESC LIMIT 1";
constexpr const char *kRowById =
    "SELECT weights, COALESCE(model_type,'') FROM weight_storage WHERE id = ? AND memory_name = ?";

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

// Stored numbers as float64; texts, flags and nulls among them are refused, not converted.
py::array as_f64(py::handle v, const char *key) {
    py::array given;
    try {
        given = numpy().attr("asarray")(v);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        throw py::value_error(std::string("stored '") + key + "' is not a numeric array: " + error_text(e));
    }
    const char k = given.dtype().kind();
    if (k != 'f' && k != 'i' && k != 'u')
        throw py::value_error(std::string("stored '") + key + "' is not a numeric array (dtype " + pystr(given.dtype()) +
                              ")");
    return numpy().attr("array")(given, py::arg("dtype") = numpy().attr("float64"));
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

// A stored calibration number: a finite number (not a flag or a text). Residuals and their
// quantiles are in the targets' units, which a regression may count in millions or more, so
// the weights' bound does not apply to them; what a calibration gives is finite.
double finite_number(py::handle v, const char *key) {
    if (PyBool_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || !PyNumber_Check(v.ptr()))
        throw py::value_error(std::string("stored '") + key + "' is not a number: " + short_repr(v));
    const double x = as_double(v);
    if (!std::isfinite(x)) throw py::value_error(std::string("stored '") + key + "' is not finite: " + short_repr(v));
    return x;
}

// The sizes of the network a record holds: lstm_W is (4 hidden, inputs + hidden), by has
// one entry per output. Nothing when the record does not say (it is refused later).
struct LstmSizes {
    std::int64_t inputs = 0, hidden = 0, outputs = 0;
};

std::optional<LstmSizes> stored_sizes(py::handle rec) {
    std::optional<LstmSizes> out;
    if (!PyDict_Check(rec.ptr())) return out;
    py::object W = get_or_none(rec, "lstm_W"), by = get_or_none(rec, "by");
    if (W.is_none() || by.is_none() || py::len(W) == 0) return out;
    py::object ignored;
    guarded(
        [&] {
            const std::vector<py::ssize_t> w = shape_of(W), b = shape_of(by);
            if (w.size() != 2 || b.size() != 1 || w[0] < 4 || w[0] % 4 != 0 || w[1] < w[0] / 4 || b[0] < 1) return;
            LstmSizes s{w[1] - w[0] / 4, w[0] / 4, b[0]};
            if (s.inputs < 1 || s.hidden > (std::int64_t(1) << 16) || s.inputs > (std::int64_t(1) << 20) ||
                s.outputs > (std::int64_t(1) << 20))
                return;
            out = s;
        },
        ignored);
    return out;
}

bool int_equals(py::handle v, std::int64_t want) {
    return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()) && v.cast<std::int64_t>() == want;
}

bool holds_sizes(py::handle net, const LstmSizes &s) {
    py::object cell = py::getattr(net, "cell", py::none());
    return !cell.is_none() && int_equals(py::getattr(net, "input_size", py::none()), s.inputs) &&
           int_equals(py::getattr(cell, "hidden_size", py::none()), s.hidden) &&
           int_equals(py::getattr(net, "output_size", py::none()), s.outputs);
}

// The network the pipeline's constructor made, as it made it: a stock LSTMNetwork of the
// pipeline's own sizes whose output layer was never drawn (it is drawn at the first pass, so
// nothing ever ran or trained it) and whose cell still holds its first draw. Replacing it
// loses nothing; any network a caller built with other sizes, trained or loaded is not it.
bool built_by_default(py::handle pipeline, py::handle net) {
    bool yes = false;
    py::object ignored;
    guarded(
        [&] {
            py::object cls = pkg_attr("LSTMNetwork");
            if (!py::type::handle_of(net).is(cls) || !py::getattr(net, "Wy", py::int_(0)).is_none()) return;
            LstmSizes own{0, 0, 0};
            for (auto [name, slot] : {std::pair<const char *, std::int64_t *>{"input_size", &own.inputs},
                                      {"hidden", &own.hidden}, {"output_size", &own.outputs}}) {
                py::object v = py::getattr(pipeline, name, py::none());
                if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr())) return;
                *slot = v.cast<std::int64_t>();
            }
            if (!holds_sizes(net, own)) return;
            py::object cell = net.attr("cell");
            py::object first = pkg_attr("LSTMCell")(own.inputs, own.hidden, 0);
            py::object np = numpy();
            yes = truthy(np.attr("array_equal")(cell.attr("W"), first.attr("W"))) &&
                  truthy(np.attr("array_equal")(cell.attr("b"), first.attr("b"))) &&
                  !truthy(np.attr("any")(net.attr("by")));
        },
        ignored);
    return yes;
}

// What a pipeline needs to take a record of other sizes, for the refusal's text.
std::string build_hint(const LstmSizes &s) {
    return "; the save holds an LSTM of input_size " + std::to_string(s.inputs) + ", hidden_size " +
           std::to_string(s.hidden) + ", output_size " + std::to_string(s.outputs) +
           ": build it with initialize_lstm_model(input_size=" + std::to_string(s.inputs) +
           ", hidden_size=" + std::to_string(s.hidden) + ", output_size=" + std::to_string(s.outputs) +
           ") before restoring";
}

// The network a restore puts the record into: the pipeline's own, or one of the stored sizes
// when the pipeline has none or only its constructor's default (with the engine that serves
// it, as initialize_lstm_model pairs them). NumPy's process-wide generator is left where it
// was: the stored arrays replace the drawn ones.
struct LstmTarget {
    py::object net = py::none(), scrapper = py::none();
    bool built = false;
};

LstmTarget lstm_target(py::handle pipeline, py::handle rec) {
    LstmTarget t;
    t.net = py::getattr(pipeline, "network_model", py::none());
    std::optional<LstmSizes> sizes = stored_sizes(rec);
    if (!sizes) return t;
    if (!t.net.is_none() && (holds_sizes(t.net, *sizes) || !built_by_default(pipeline, t.net))) return t;
    py::object rng = np_random().attr("get_state")();
    try {
        t.net = pkg_attr("LSTMNetwork")(pipeline, sizes->inputs, sizes->hidden, sizes->outputs);
        if (py::hasattr(pipeline, "scrapper_model"))
            t.scrapper = pkg_attr("LSTMEngine")(pipeline, t.net,
                                                py::arg("dropout") = py::getattr(pipeline, "dropout_rate", py::float_(0.1)),
                                                py::arg("n_samples") = 50);
    } catch (...) {
        np_random().attr("set_state")(rng);
        throw;
    }
    np_random().attr("set_state")(rng);
    t.built = true;
    return t;
}

// The record checked against the network and the engine it goes to (the live one, or the
// one the state makes for a pipeline without), nothing set yet.
LstmOutcome stage_lstm(py::handle net_h, py::handle rec, py::handle engine, std::function<void()> &apply) {
    if (!PyDict_Check(rec.ptr())) throw py::type_error("the LSTM weights record is not an object");
    py::object stored_W = get_or_none(rec, "lstm_W");
    if (stored_W.is_none()) return LstmOutcome::Incomplete;
    if (py::len(stored_W) == 0) return LstmOutcome::Empty;
    py::object net = py::reinterpret_borrow<py::object>(net_h);
    if (net.is_none()) throw py::value_error("the pipeline has no LSTM network to take the record");
    py::object cell = net.attr("cell");
    auto st = std::make_shared<LstmStage>();
    st->W = as_f64(stored_W, "lstm_W");
    try {
        require_shape(st->W, shape_of(cell.attr("W")), "stored lstm_W");
        st->b = as_f64(rec[py::str("lstm_b")], "lstm_b");
        require_shape(st->b, shape_of(cell.attr("b")), "stored lstm_b");
        st->by = as_f64(rec[py::str("by")], "by");
        require_shape(st->by, shape_of(net.attr("by")), "stored by");
    } catch (const py::value_error &e) {
        // A network of other sizes: the reason says what to build to take the record.
        std::optional<LstmSizes> sizes = stored_sizes(rec);
        if (!sizes || holds_sizes(net, *sizes)) throw;
        throw py::value_error(e.what() + build_hint(*sizes));
    }
    for (auto [a, key] : {std::pair<py::array *, const char *>{&st->W, "lstm_W"}, {&st->b, "lstm_b"}, {&st->by, "by"}})
        require_weights(*a, std::string("stored '") + key + "'");
    st->Wy = py::none();
    py::object stored_Wy = get_or_none(rec, "Wy");
    if (!stored_Wy.is_none()) {
        py::array Wy = as_f64(stored_Wy, "Wy");
        if (Wy.size() > 0) {
            py::object live = net.attr("Wy");
            // Not built yet: the shape the network would build, (outputs, hidden units).
            std::vector<py::ssize_t> want =
                live.is_none() ? std::vector<py::ssize_t>{st->by.size(), st->W.shape(0) / 4} : shape_of(live);
            require_shape(Wy, want, "stored Wy");
            require_weights(Wy, "stored 'Wy'");
            st->Wy = Wy;
        }
    }
    if (!engine.is_none()) {
        st->engine = true;
        py::object v = get_or_none(rec, "residual_mean");
        st->mean = py::float_(v.is_none() ? 0.0 : finite_number(v, "residual_mean"));
        v = get_or_none(rec, "residual_std");
        const double sd = v.is_none() ? 1.0 : finite_number(v, "residual_std");
        if (sd < 0) throw py::value_error("stored 'residual_std' is negative: " + short_repr(v));
        st->std_ = py::float_(sd);
        v = get_or_none(rec, "n_samples");
        if (v.is_none()) {
            st->n_samples = engine.attr("n_samples");
        } else {
            const std::int64_t n = as_index(v);
            if (PyBool_Check(v.ptr()) || n < 1 || n > 100000)
                throw py::value_error("stored 'n_samples' is not a sample count in [1, 100000]: " + short_repr(v));
            st->n_samples = py::int_(n);
        }
        py::dict q;
        v = get_or_none(rec, "quantiles");
        if (!v.is_none()) {
            if (!PyDict_Check(v.ptr())) throw py::type_error("stored 'quantiles' is not an object");
            for (auto item : py::reinterpret_borrow<py::dict>(v)) {
                py::object level = py::float_(py::reinterpret_borrow<py::object>(item.first));
                const double lv = as_double(level);
                if (!(lv > 0.0 && lv < 1.0)) throw py::value_error("stored quantile level is not in (0, 1): " + short_repr(item.first));
                py::tuple pair = unpack(item.second, 2);
                q[level] = py::make_tuple(py::float_(finite_number(pair[0], "quantiles")),
                                          py::float_(finite_number(pair[1], "quantiles")));
            }
        }
        st->quantiles = q;
    }
    py::object eng = py::reinterpret_borrow<py::object>(engine);
    apply = [st, net, cell, eng] {
        cell.attr("W") = st->W;
        cell.attr("b") = st->b;
        net.attr("Wy") = st->Wy;
        net.attr("by") = st->by;
        if (st->engine) {
            eng.attr("residual_mean") = st->mean;
            eng.attr("residual_std") = st->std_;
            eng.attr("n_samples") = st->n_samples;
            eng.attr("quantiles") = st->quantiles;
        }
    };
    return LstmOutcome::Applied;
}

// Runs one step of the combined road; an ordinary failure prints `line` with its text
// (and the traceback when asked; nothing with no line) and gives false.
template <class F>
bool step(const char *line, bool traceback, F &&f, std::string *why = nullptr) {
    py::object err;
    if (guarded([&] { as_python(f); }, err, traceback)) return true;
    if (line) print_line(line + pystr(err));
    if (line && traceback) print_traceback(err);
    if (why) *why = pystr(err);
    return false;
}

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

// What a restore takes from one save's decoded records (None where the save has none),
// each checked against the model it serves, nothing changed yet; a record that does not fit
// is named in `refused` with why. A save runs it on its own records before it writes, so it
// refuses what its restore would refuse; `speak` prints the restore's line for each refusal.
struct SaveStage {
    RestoreFit fit;
    StagedModel tf, mlp;
    LstmTarget lstm_to;
    StateStage state;
    std::function<void()> lstm_apply;
};

SaveStage stage_save(py::handle pipeline, py::handle lstm_rec, py::handle tf_archive, py::handle mlp_rec,
                     py::handle state, py::dict &refused, std::vector<std::string> &missing, bool speak) {
    SaveStage out;
    out.fit.tf = py::getattr(pipeline, "model2", py::none());
    out.fit.mlp = py::getattr(pipeline, "model3", py::none());
    if (!tf_archive.is_none()) {
        std::string why;
        step(speak ? "[!] Transformer weight load failed: " : nullptr, false, [&] {
            py::dict entries = py::reinterpret_borrow<py::dict>(tf_archive);
            out.tf = stage_transformer(pipeline, entries);
            out.fit.tf = out.tf.model;
            py::array emb = py::reinterpret_borrow<py::array>(entries["token_embedding"]);
            py::array wq = py::reinterpret_borrow<py::array>(entries["W_q"]);
            py::array output = py::reinterpret_borrow<py::array>(entries["output"]);
            py::array proj = py::reinterpret_borrow<py::array>(entries["proj"]);
            out.fit.tf_vocab = emb.shape(0);
            out.fit.tf_width = emb.shape(1);
            out.fit.tf_heads = wq.shape(0);
            out.fit.tf_head_dim = wq.ndim() == 3 ? wq.shape(2) : -1;
            out.fit.tf_classes = output.shape(output.ndim() - 1);
            out.fit.tf_features = proj.size() > 0 ? proj.shape(0) : -1;
            out.fit.tf_regression = pystr(py::getattr(out.fit.tf, "task", py::str("classification"))) == "regression";
            out.fit.tf_saved = true;
        }, &why);
        if (!why.empty()) {
            refused[py::str("transformer")] = py::str(why);
            out.fit.tf = py::none();  // the state's settings are not checked against a model they would not reach
        }
    }
    if (!mlp_rec.is_none()) {
        std::string why;
        step(speak ? "[!] Cant load MLP Weights due to: " : nullptr, false, [&] {
            out.mlp = stage_mlp(pipeline, mlp_rec);
            out.fit.mlp = out.mlp.model;
            out.fit.mlp_shapes = out.mlp.layer_shapes;
            out.fit.mlp_saved = true;
        }, &why);
        if (!why.empty()) {
            refused[py::str("mlp")] = py::str(why);
            out.fit.mlp = py::none();
        }
    } else if (!out.fit.mlp.is_none()) {
        // A live MLP the restore leaves in place: its own layer sizes.
        py::object ignored;
        if (!guarded([&] {
                for (py::handle layer : py::list(out.fit.mlp.attr("layers"))) {
                    py::object in = layer.attr("input_size"), outs = layer.attr("output_size");
                    out.fit.mlp_shapes.emplace_back(in.is_none() ? -1 : as_index(in), outs.is_none() ? -1 : as_index(outs));
                }
            }, ignored))
            out.fit.mlp_shapes.clear();
    }
    if (tf_archive.is_none() && !out.fit.tf.is_none()) {
        py::object ignored;
        guarded([&] {
            py::array output = numpy().attr("asarray")(out.fit.tf.attr("output"));
            if (output.ndim() >= 1) out.fit.tf_classes = output.shape(output.ndim() - 1);
            out.fit.tf_regression = pystr(py::getattr(out.fit.tf, "task", py::str("classification"))) == "regression";
        }, ignored);
        out.fit.tf = py::none();  // its running settings are not restored without its weights
    }
    // The LSTM network the record goes to: a pipeline with none, or with only its
    // constructor's untouched default, gets one of the stored sizes.
    out.lstm_to.net = py::getattr(pipeline, "network_model", py::none());
    if (!lstm_rec.is_none()) {
        std::string why;
        step(speak ? "[!] Cant load any Weights due to: " : nullptr, false,
             [&] { out.lstm_to = lstm_target(pipeline, lstm_rec); }, &why);
        if (!why.empty()) refused[py::str("lstm")] = py::str(why);
    }
    out.fit.lstm_net = out.lstm_to.net;
    if (!state.is_none()) {
        std::string why;
        step(speak ? "[!] Stored pipeline state refused: " : nullptr, false,
             [&] { out.state = stage_pipeline_state(pipeline, state, out.fit); }, &why);
        if (!why.empty()) refused[py::str("pipeline_state")] = py::str(why);
    }
    if (!lstm_rec.is_none() && !refused.contains("lstm")) {
        std::string why;
        step(speak ? "[!] Cant load any Weights due to: " : nullptr, false, [&] {
            py::object engine = !out.state.engine.is_none() ? out.state.engine
                                                            : py::getattr(pipeline, "lstm_engine", py::none());
            switch (stage_lstm(out.lstm_to.net, lstm_rec, engine, out.lstm_apply)) {
                case LstmOutcome::Applied:
                    break;
                case LstmOutcome::Incomplete:
                    if (speak) print_line("[>] LSTM Weights are not loaded due to incomplete data.");
                    break;
                case LstmOutcome::Empty:
                    if (speak) print_line("[MEMORY] LSTM Memory is None, cannot load any Memory.");
                    break;
            }
        }, &why);
        if (!why.empty()) refused[py::str("lstm")] = py::str(why);
        else if (!out.lstm_apply) missing.push_back("lstm");
    }
    return out;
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

namespace {

const char *const kParts[3] = {"lstm", "transformer", "mlp"};

std::string digest_of(const Value &v) {
    if (auto t = std::get_if<std::string>(&v)) return digest::sha256_hex(*t);
    if (auto b = std::get_if<Blob>(&v)) return digest::sha256_hex(b->bytes);
    return "";
}

// One part of a save, as read for a restore.
struct PartRead {
    bool present = false;
    Value value;
    std::string refused;  // why it cannot be part of the restore
};

struct SaveRead {
    bool have_state = false;
    py::object state_record = py::none();  // the parsed state row
    std::size_t state_chars = 0;
    std::string state_refused;
    bool manifest = false;
    std::string save_id;
    std::string digests[3];
    PartRead parts[3];
};

// Reads one save in one read transaction: the newest state row and, when it names its
// save's rows, exactly those; else (records of earlier releases, or a state saved alone) the
// newest active row of each kind. With `rows_only` the state row is not read: the rows a
// state that names none would be restored with.
SaveRead read_save(py::handle self, py::handle memory_name, bool rows_only = false) {
    SaveRead out;
    Row name = bind({memory_name});
    auto conn = open_located(self, OpenMode::ReadOnly);
    try {
        without_gil([&] { conn->exec("BEGIN"); });
        std::optional<Row> state_row;
        if (!rows_only) state_row = first_row(*conn, state_rows().newest, name);
        std::int64_t ids[3] = {0, 0, 0};
        if (state_row) {
            out.have_state = true;
            py::object err;
            const bool ok = guarded([&] {
                py::object raw = from_value((*state_row)[0]);
                if (!PyUnicode_Check(raw.ptr())) throw py::value_error("the stored pipeline state is not text");
                out.state_chars = static_cast<std::size_t>(py::len(raw));
                py::object rec = json_loads(raw);
                if (!PyDict_Check(rec.ptr())) throw py::value_error("the stored pipeline state is not an object");
                out.state_record = rec;
                py::object save = rec.attr("get")("save");
                if (save.is_none()) return;
                if (!PyDict_Check(save.ptr()) || !PyUnicode_Check(save.attr("get")("id").ptr()) ||
                    !PyDict_Check(save.attr("get")("parts").ptr()))
                    throw py::value_error("the stored pipeline state names its save in an unknown form");
                out.manifest = true;
                out.save_id = pystr(save["id"]);
                py::dict parts = save["parts"];
                for (int k = 0; k < 3; ++k) {
                    py::object part = parts.attr("get")(kParts[k]);
                    if (part.is_none()) continue;
                    if (!PyDict_Check(part.ptr()) || !PyUnicode_Check(part.attr("get")("sha256").ptr()))
                        throw py::value_error(std::string("the stored pipeline state names its ") + kParts[k] +
                                              " row in an unknown form");
                    ids[k] = as_index(part["row"]);
                    out.digests[k] = pystr(part["sha256"]);
                    if (ids[k] < 1) throw py::value_error("the stored pipeline state names no row");
                }
            }, err);
            if (!ok) out.state_refused = pystr(err);
        }
        if (out.state_refused.empty()) {
            const char *newest[3] = {kNewestLstm, transformer_rows().newest, mlp_rows().newest};
            for (int k = 0; k < 3; ++k) {
                PartRead &part = out.parts[k];
                if (!out.manifest) {
                    auto row = first_row(*conn, newest[k], name);
                    if (row) {
                        part.present = true;
                        part.value = std::move((*row)[0]);
                    }
                    continue;
                }
                if (ids[k] == 0) continue;  // not part of the save
                part.present = true;
                Row params{Value{ids[k]}, name[0]};
                auto row = first_row(*conn, kRowById, params);
                const std::string *t = row ? std::get_if<std::string>(&(*row)[1]) : nullptr;
                const std::string type = t ? *t : "";
                const bool kind_ok = k == 0 ? (type != "mlp" && type != "transformer" && type != "target_memory" &&
                                               type != "pipeline_state")
                                            : type == kParts[k];
                if (!row || !kind_ok) {
                    part.refused = "the row of save " + out.save_id + " is gone";
                    continue;
                }
                part.value = std::move((*row)[0]);
                if (digest_of(part.value) != out.digests[k])
                    part.refused = "the row does not match the digest its save recorded (a changed or damaged row)";
            }
        }
        without_gil([&] { conn->exec("COMMIT"); });
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    close_quietly(conn);
    return out;
}

// A stored model record as the restore decodes it: the LSTM's and the MLP's JSON objects
// (text, or already parsed), the Transformer's archive.
py::object decode_part(int k, py::handle raw) {
    if (k == 1) return read_archive(raw);
    py::object r = py::reinterpret_borrow<py::object>(raw);
    if (PyUnicode_Check(r.ptr())) r = json_loads(r);
    if (!PyDict_Check(r.ptr()))
        throw py::value_error(k == 0 ? "the LSTM weights record is not an object" : "the stored MLP record is not an object");
    return r;
}

// A stored pipeline state's text as the restore decodes it.
py::object decode_state_text(py::handle text) {
    DecodeBudget budget(state_decode_budget(py::len(text)));
    return decode_state_record(json_loads(text));
}

// The decoded records of a save (None where it has none) staged as the restore stages them
// against this pipeline: ValueError naming every part the restore would refuse. Every save,
// whole or single, runs its records through here before it writes.
void require_staged(py::handle pipeline, py::handle lstm_rec, py::handle tf_archive, py::handle mlp_rec,
                    py::handle state) {
    py::dict refused;
    std::vector<std::string> missing;
    stage_save(pipeline, lstm_rec, tf_archive, mlp_rec, state, refused, missing, false);
    if (py::len(refused) == 0) return;
    std::string why;
    for (auto item : refused) why += (why.empty() ? "" : "; ") + pystr(item.first) + ": " + pystr(item.second);
    throw py::value_error("its restore would refuse this save, so nothing was written (" + why + ")");
}

}  // namespace

namespace {

constexpr const char *kSaveFailed = "[-] Cant save Weights due to: ";

// The records about to be written, read back as the restore reads them.
void require_restorable(py::handle pipeline, const py::object (&records)[3], py::handle state_rec) {
    py::object recs[3];
    for (int k = 0; k < 3; ++k) recs[k] = records[k].is_none() ? py::object(py::none()) : decode_part(k, records[k]);
    py::object state = state_rec.is_none() ? py::object(py::none()) : decode_state_text(json_dumps(state_rec));
    require_staged(pipeline, recs[0], recs[1], recs[2], state);
}

}  // namespace

void require_restorable_single(py::handle self, py::handle memory_name, SavePart part, py::handle value) {
    // Only the LSTM is kept under a name that is not text, and its save is a whole save.
    if (!PyUnicode_Check(memory_name.ptr())) return;
    const bool is_state = part == SavePart::State;
    SaveRead save = read_save(self, memory_name, is_state);
    // A model row written beside a state that names its save's rows is not what the whole
    // restore reads (its own load reads it, and checks it alone); a stored state that cannot
    // be read is refused with or without this row.
    if (!is_state && (save.manifest || !save.state_refused.empty())) return;
    const int own = static_cast<int>(part);
    py::object recs[3] = {py::none(), py::none(), py::none()};
    std::string gone;
    for (int k = 0; k < 3; ++k) {
        if (k == own) {
            recs[k] = decode_part(k, value);
        } else if (save.parts[k].present) {
            py::object err;
            if (!guarded([&] { recs[k] = decode_part(k, from_value(save.parts[k].value)); }, err))
                gone += std::string(gone.empty() ? "" : "; ") + kParts[k] + ": " + pystr(err);
        }
    }
    if (!gone.empty())
        throw py::value_error("its restore would refuse this save, so nothing was written (the stored " + gone + ")");
    py::object state = py::none();
    if (is_state) {
        state = decode_state_text(value);
    } else if (save.have_state) {
        DecodeBudget budget(state_decode_budget(save.state_chars));
        state = decode_state_record(save.state_record);
    }
    require_staged(py::reinterpret_borrow<py::object>(self.attr("pipeline")), recs[0], recs[1], recs[2], state);
}

py::object ms_save_weights(py::object self, py::object memory_name, py::object model_type) {
    // A save writes one state of the pipeline: it waits for a training under way (and a
    // training waits for it).
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    const ModelStorage &st = state(self);
    py::object pipeline = self.attr("pipeline");
    // A save that does not write raises after its line; nothing of it is written. A setting a
    // restore would refuse is named first, before any record is built.
    save_step(kSaveFailed, [&] { require_saveable_state(pipeline); });
    bool all_saved = true;
    // Every record is built first. A model the pipeline does not have is left out of the save
    // (and said so), and so is all but the LSTM under a memory name that is not text (only the
    // LSTM row is kept under such a name); a record that cannot be built fails the save.
    py::object records[3] = {py::none(), py::none(), py::none()};
    py::object net = py::getattr(pipeline, "network_model", py::none());
    if (net.is_none()) {
        print_line("[>] No LSTM network to save -> the LSTM weights are skipped.");
        all_saved = false;
    } else {
        records[0] = save_step(kSaveFailed, [&] {
            return json_dumps(lstm_record(net, py::getattr(pipeline, "lstm_engine", py::none())));
        });
    }
    // What the answers depend on besides the weights travels with them.
    py::object state_rec = py::none();
    if (!PyUnicode_Check(memory_name.ptr())) {
        print_line("[>] The memory name " + short_repr(memory_name) +
                   " is not text: only the LSTM weights are kept under it, the rest is skipped.");
        all_saved = false;
    } else {
        py::object tf = py::getattr(pipeline, "model2", py::none());
        if (tf.is_none()) {
            print_line("[>] No Transformer to save -> the Transformer weights are skipped.");
            all_saved = false;
        } else {
            records[1] = save_step(kSaveFailed, [&] { return py::object(transformer_archive(tf)); });
        }
        py::object mlp = py::getattr(pipeline, "model3", py::none());
        if (mlp.is_none()) {
            print_line("[>] No MLP to save -> the MLP weights are skipped.");
            all_saved = false;
        } else {
            records[2] = save_step(kSaveFailed, [&] { return json_dumps(self.attr("_serialize_mlp")(mlp)); });
        }
        state_rec = save_step(kSaveFailed, [&] { return py::object(pipeline_state_record(pipeline)); });
    }
    if (records[0].is_none() && records[1].is_none() && records[2].is_none() && state_rec.is_none())
        save_step(kSaveFailed, [&] {
            throw py::value_error("there is nothing to save under " + short_repr(memory_name) +
                                  ": the pipeline has no LSTM network and only the LSTM is kept under a name "
                                  "that is not text");
        });
    save_step(kSaveFailed, [&] { require_restorable(pipeline, records, state_rec); });
    if (native_available()) {
        if (!records[0].is_none()) {
            try {
                native_call("save_lstm_weights")(st.path, memory_name, records[0]);
                print_line("[||] LSTM weights saved through the native weight storage.");
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[!] Native LSTM weight save failed, writing the database directly: " + error_text(e));
            }
        }
        if (!records[1].is_none()) {
            try {
                native_call("save_transformer_weights")(st.path, memory_name, records[1]);
                print_line("[||] Transformer weights saved through the native weight storage.");
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[!] Native Transformer weight save failed, writing the database directly: " +
                           error_text(e));
            }
        }
    }

    // One transaction: the model rows, then the state row naming them.
    const py::object types[3] = {model_type, py::str("transformer"), py::str("mlp")};
    const RowStatements kinds[3] = {{kRetireLstm, kNewestLstm, false}, transformer_rows(), mlp_rows()};
    Row rows[3], retire[3];
    std::string digests[3];
    save_step(kSaveFailed, [&] {
        for (int k = 0; k < 3; ++k)
            if (!records[k].is_none()) {
                rows[k] = bind({memory_name, types[k], records[k], py::int_(1)});
                digests[k] = digest_of(rows[k][2]);
                retire[k] = kinds[k].retire_by_type ? bind({memory_name, types[k]}) : bind({memory_name});
            }
    });
    save_step(kSaveFailed, [&] {
        auto conn = open_located(self, OpenMode::ReadWrite);
        try {
            std::int64_t ids[3] = {0, 0, 0};
            without_gil([&] {
                conn->begin_write();
                for (int k = 0; k < 3; ++k)
                    if (!rows[k].empty()) {
                        conn->run(kInsertWeights, rows[k]);
                        ids[k] = conn->last_insert_rowid();
                        conn->run(kinds[k].retire, retire[k]);
                    }
            });
            if (!state_rec.is_none()) {
                py::dict parts;
                for (int k = 0; k < 3; ++k) {
                    if (ids[k] == 0) {
                        parts[kParts[k]] = py::none();
                        continue;
                    }
                    py::dict part;
                    part["row"] = py::int_(ids[k]);
                    part["sha256"] = py::str(digests[k]);
                    parts[kParts[k]] = part;
                }
                py::dict save;
                save["id"] = py::module_::import("uuid").attr("uuid4")().attr("hex");
                save["parts"] = parts;
                state_rec["save"] = save;
                Row srow = bind({memory_name, py::str("pipeline_state"), json_dumps(state_rec), py::int_(1)});
                Row sname = bind({memory_name});
                without_gil([&] {
                    conn->run(kInsertWeights, srow);
                    conn->run(state_rows().retire, sname);
                });
            }
            without_gil([&] {
                conn->commit();
                conn->close();
            });
        } catch (...) {
            close_quietly(conn);
            throw;
        }
    });
    if (!records[0].is_none()) print_line("[||] LSTM weights saved!");
    if (!records[1].is_none()) print_line("[||] Transformer weights saved!");
    if (!records[2].is_none()) print_line("[||] MLP Weights dictionary saved!");
    if (!state_rec.is_none()) print_line("[||] Pipeline state saved!");
    if (all_saved) print_line("[||] All Weights dictionary saved!");
    return py::none();
}

py::object ms_load_weights(py::object self, py::object memory_name) {
    // A restore and a training of the pipeline take turns: nothing is applied under a training.
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    const ModelStorage &st = state(self);
    const bool native = native_available();
    py::object pipeline = self.attr("pipeline");
    std::vector<std::string> restored, missing;
    py::dict refused, rebuilt;
    auto refuse = [&](const char *name, const std::string &why) {
        refused[py::str(name)] = py::str(why);
        print_line(std::string("[!] Stored ") + name + " refused: " + why);
    };
    py::object save_info = py::none();
    auto finish = [&](bool applied, py::object rec, py::object tf_archive, py::object mlp_rec) -> py::object {
        const bool found = applied && !restored.empty();
        print_line("[=] Transformer weights loaded: " + std::string(found && std::find(restored.begin(), restored.end(),
                                                                                        "transformer") != restored.end()
                                                                         ? "True"
                                                                         : "False"));
        std::string summary = "[=] Restored for " + s(memory_name) + ": " + joined(restored) + "; missing: " + joined(missing);
        if (py::len(refused)) summary += "; refused: " + pystr(refused) + " (nothing was applied)";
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
        report["rebuilt"] = applied ? rebuilt : py::dict();
        report["save"] = save_info;
        py::setattr(self, "last_restore", report);
        if (!found) return py::make_tuple(false, py::none(), py::none(), py::none());
        return py::make_tuple(true, rec, tf_archive, mlp_rec);
    };

    // 1. One save, read whole.
    SaveRead save;
    py::object lstm_value = py::none(), tf_value = py::none();
    {
        py::object err;
        if (!PyUnicode_Check(memory_name.ptr())) {
            // Only the LSTM row can be kept under a name that is not text.
            lstm_value = self.attr("_load_weights")(memory_name);
            save.parts[0].present = !lstm_value.is_none();
        } else if (!guarded([&] { save = read_save(self, memory_name); }, err)) {
            print_line("[!] Error handling Weight dict: " + pystr(err));
            refuse("weight_storage", pystr(err));
            return finish(false, py::none(), py::none(), py::none());
        }
    }
    if (save.manifest) {
        py::dict info;
        info["id"] = py::str(save.save_id);
        info["saved_at"] = save.state_record.attr("get")("saved_at");
        save_info = info;
    }

    // 2. The native weight storage is asked first for the LSTM record and the Transformer
    // archive; an answer that is not of the save being restored gives way to the save's row.
    if (save.parts[0].present && save.parts[0].refused.empty() && lstm_value.is_none()) lstm_value = from_value(save.parts[0].value);
    if (save.parts[1].present && save.parts[1].refused.empty()) tf_value = from_value(save.parts[1].value);
    bool lstm_final = false;
    if (native) {
        try {
            py::object v = native_call("load_lstm_weights")(st.path, memory_name);
            if (!save.manifest) {
                lstm_value = v;
                lstm_final = true;
            } else if (save.parts[0].present) {
                if (!PyUnicode_Check(v.ptr()) || digest::sha256_hex(pystr(v)) != save.digests[0])
                    print_line("[=] The native LSTM weights are not of this save; reading its own row.");
                else
                    lstm_value = v;
            }
            print_line("[+] LSTM weights loaded through the native weight storage.");
        } catch (py::error_already_set &e) {
            if (!is_ordinary(e)) throw;
            print_line("[=] Loading the LSTM weights through the native weight storage failed: " + error_text(e) +
                       ", reading the database directly.");
        }
        if (PyUnicode_Check(memory_name.ptr())) {
            try {
                py::object v = native_call("load_transformer_weights")(st.path, memory_name);
                py::bytes b = cim::builtin("bytes")(v);
                if (save.manifest) {
                    if (save.parts[1].present && digest::sha256_hex(std::string(b)) == save.digests[1]) tf_value = b;
                } else if (!v.is_none()) {
                    read_archive(b);  // bytes that do not open as an archive give way to the table
                    tf_value = b;
                    save.parts[1].present = true;
                }
                print_line("[+] Transformer weights data loaded through the native weight storage.");
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[=] " + error_text(e) + ", reading the Transformer weights from the database.");
            }
        }
    }
    if (lstm_final) save.parts[0].present = truthy(lstm_value);

    // 3. Decode every record.
    py::object state = py::none(), lstm_rec = py::none(), tf_archive = py::none(), mlp_rec = py::none();
    if (!save.have_state) {
        missing.push_back("pipeline_state");
    } else if (!save.state_refused.empty()) {
        refuse("pipeline_state", save.state_refused);
    } else {
        std::string why;
        step("[!] Stored pipeline state refused: ", false, [&] {
            DecodeBudget budget(state_decode_budget(save.state_chars));
            state = decode_state_record(save.state_record);
        }, &why);
        if (!why.empty()) {
            refused[py::str("pipeline_state")] = py::str(why);
            state = py::none();
        }
    }
    if (!save.parts[0].present) {
        if (PyUnicode_Check(memory_name.ptr())) print_line("[-] No Saved Weight found: " + s(memory_name));
        print_line("[=] No saved weights for " + s(memory_name));
        missing.push_back("lstm");
    } else if (!save.parts[0].refused.empty()) {
        refuse("lstm", save.parts[0].refused);
    } else {
        std::string why;
        step("[!] Cant load any Weights due to: ", false, [&] { lstm_rec = decode_part(0, lstm_value); }, &why);
        if (!why.empty()) refused[py::str("lstm")] = py::str(why);
    }
    if (!PyUnicode_Check(memory_name.ptr())) {
        missing.push_back("transformer");
        missing.push_back("mlp");
    } else {
        for (int k = 1; k < 3; ++k) {
            if (!save.parts[k].present) {
                print_line(k == 1 ? "[=] No saved transformer weights for " + s(memory_name)
                                  : "[=] No saved MLP weights for " + s(memory_name));
                missing.push_back(kParts[k]);
                continue;
            }
            if (!save.parts[k].refused.empty()) {
                refuse(kParts[k], save.parts[k].refused);
                continue;
            }
            std::string why;
            step(k == 1 ? "[!] Transformer weight load failed: " : "[!] Cant load MLP Weights due to: ", false, [&] {
                if (k == 1)
                    tf_archive = decode_part(1, tf_value);
                else
                    mlp_rec = decode_part(2, from_value(save.parts[2].value));
            }, &why);
            if (!why.empty()) refused[py::str(kParts[k])] = py::str(why);
        }
    }

    // 4. Check every record against the models it serves; nothing changes yet. A lesson (and a
    // prediction road) on the pipeline and this restore take turns from here: what is checked
    // is what is replaced, and no lesson's undo writes its weights over the restored ones.
    ModelLock turn(prediction_mutex(pipeline));
    SaveStage staged = stage_save(pipeline, lstm_rec, tf_archive, mlp_rec, state, refused, missing, true);
    StagedModel &tf_stage = staged.tf, &mlp_stage = staged.mlp;
    LstmTarget &lstm_to = staged.lstm_to;
    StateStage &state_stage = staged.state;
    std::function<void()> &lstm_apply = staged.lstm_apply;
    if (py::len(refused)) return finish(false, py::none(), py::none(), py::none());

    // 5. Apply the whole save.
    const answers::RestoreStart answers_start = answers::restore_start(pipeline);
    if (state_stage.apply) {
        state_stage.apply();
        restored.push_back("pipeline_state");
    }
    if (lstm_apply) {
        lstm_apply();
        if (lstm_to.built) {
            py::setattr(pipeline, "network_model", lstm_to.net);
            if (!lstm_to.scrapper.is_none()) py::setattr(pipeline, "scrapper_model", lstm_to.scrapper);
            print_line("[||] LSTM network built from the stored record.");
        }
        restored.push_back("lstm");
    }
    if (tf_stage.apply) {
        tf_stage.apply();
        print_line("[||] Transformer weights loaded!");
        restored.push_back("transformer");
    }
    if (mlp_stage.apply) {
        mlp_stage.apply();
        if (!mlp_stage.rebuilt.empty()) {
            rebuilt[py::str("mlp")] = py::str(mlp_stage.rebuilt);
            print_line("[=] MLP " + mlp_stage.rebuilt + ".");
        }
        print_line("[+] All MLP Weights are loaded!");
        restored.push_back("mlp");
    }
    if (state_stage.apply_models) state_stage.apply_models();
    if (!state_stage.target_blob.is_none() && tf_stage.apply) {
        std::string err;
        const bool ok = step("[!] Stored target memory refused: ", false, [&] {
            if (!truthy(tf_stage.model.attr("target_memory_from_bytes")(state_stage.target_blob)))
                err = "the stored target memory does not fit the model";
        }, &err);
        if (ok && err.empty()) restored.push_back("target_memory");
    }
    if (!restored.empty()) {
        // The answers stored for other models are not this save's answers.
        py::object recorded = py::none();
        if (state_stage.apply && PyDict_Check(save.state_record.ptr()))
            recorded = save.state_record.attr("get")(answers::kSaveKey);
        answers::models_restored(pipeline, answers_start, recorded);
    }
    return finish(true, lstm_rec, tf_archive, mlp_rec);
}

}  // namespace cim::storage
