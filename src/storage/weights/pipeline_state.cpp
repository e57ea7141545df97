// What a pipeline's answers depend on besides the three models' weights: the text
// encoders (token vocabulary, reverse map, intents, hashing width and vectoriser
// settings, a fitted TF-IDF vocabulary), the caller's label map, the label bins, the
// memory the gates read, the verified answers, the ensemble's weights and memory, and the
// small running settings of the Transformer and the MLP (the attention blend weight among
// them). One typed-JSON row per memory name ("pipeline_state") in the weight table, saved
// with the weights; a restore decodes and checks the whole row before it changes anything.
#include <vector>

#include "pipeline/pipeline_class.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

constexpr const char *kInsertState =
    "INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, 'pipeline_state', ?, 1)";
constexpr const char *kRetireState =
    "UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND model_type = 'pipeline_state' "
    "AND id != last_insert_rowid()";
constexpr const char *kNewestState =
    "SELECT weights FROM weight_storage WHERE memory_name = ? AND model_type = 'pipeline_state' AND is_active = 1 "
    "ORDER BY id DESC LIMIT 1";

constexpr int kFormat = 1;

// Pipeline attributes that travel. Only these names are ever set by a restore; secrets,
// ports and collaborators never travel.
constexpr const char *kPipelineAttrs[] = {
    "vocab_size", "n_hash_dim", "max_seq_len", "temperature", "use_lstm", "use_transformer", "lstm_n_samples",
    "vocab", "reverse_map", "intents", "texts", "labels", "label_map", "label_names", "id_to_label",
    "_PAD_IDX", "_UNK_IDX", "_SPECIAL_TOKENS", "transformer_d_model", "transformer_heads", "lstm_hidden_dim",
    "input_size", "hidden", "output_size", "dropout_rate", "confidence_threshold", "final_conf_score",
    "peer_assistance_threshold", "error_decay", "performance_result", "hash_analyzer", "hash_ngram_range"};
constexpr const char *kVectorizers[] = {"hashing_vectorizer", "tfidf"};
constexpr const char *kVectorizerClasses[] = {"HashingVectorizer", "TfidfVectorizer"};

bool plain(py::handle v) {
    PyObject *p = v.ptr();
    return v.is_none() || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p);
}

// JSON-plain values and lists/tuples of them (an n-gram range, say).
bool plain_param(py::handle v) {
    if (plain(v)) return true;
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
    for (py::handle e : v)
        if (!plain(e)) return false;
    return true;
}

py::dict instance_dict(py::handle obj) {
    py::object d = py::getattr(obj, "__dict__", py::none());
    return PyDict_Check(d.ptr()) ? py::reinterpret_borrow<py::dict>(d) : py::dict();
}

// The plain settings of an object (numbers, flags, texts), NumPy scalars as numbers.
py::dict plain_settings(py::handle obj) {
    py::dict out;
    for (auto item : instance_dict(obj)) {
        py::handle v = item.second;
        if (plain(v))
            out[item.first] = v;
        else if (py::isinstance(v, numpy().attr("generic")) && as_index(v.attr("ndim")) == 0)
            out[item.first] = v;
    }
    return out;
}

// Sets the stored plain settings on an object: names it holds as plain values, or names
// its class does not define (a running value such as a blend weight appears only after the
// first pass). Methods, properties and collaborators are never replaced.
void apply_settings(py::handle obj, py::handle settings) {
    if (settings.is_none()) return;
    py::dict d = instance_dict(obj);
    py::handle cls = py::type::handle_of(obj);
    for (auto item : py::reinterpret_borrow<py::dict>(settings)) {
        if (!PyUnicode_Check(item.first.ptr()) ||
            !(plain(item.second) || py::isinstance(item.second, numpy().attr("generic"))))
            continue;
        const std::string name = pystr(item.first);
        if (name.empty() || name.rfind("__", 0) == 0 || !truthy(item.first.attr("isidentifier")())) continue;
        const bool allowed = d.contains(item.first)
                                 ? (plain(d[item.first]) || py::isinstance(d[item.first], numpy().attr("generic")))
                                 : !py::hasattr(cls, item.first);
        if (allowed) py::setattr(obj, item.first, item.second);
    }
}

py::object vectorizer_state(py::handle vec, std::size_t which) {
    if (vec.is_none()) return py::none();
    const std::string cls = pystr(py::type::handle_of(vec).attr("__name__"));
    if (cls != kVectorizerClasses[which]) return py::none();
    py::dict params;
    for (auto item : py::reinterpret_borrow<py::dict>(vec.attr("get_params")(py::arg("deep") = false))) {
        if (plain_param(item.second))
            params[item.first] = item.second;
        else if (py::str(item.first).equal(py::str("dtype")))  // a NumPy type travels by its name
            params[item.first] = numpy().attr("dtype")(item.second).attr("name");
    }
    py::dict out;
    out["class"] = cls;
    out["params"] = params;
    if (which == 1 && py::hasattr(vec, "vocabulary_") && py::hasattr(vec, "idf_")) {
        out["vocabulary"] = vec.attr("vocabulary_");
        out["idf"] = numpy().attr("asarray")(vec.attr("idf_"), py::arg("dtype") = numpy().attr("float64"));
    }
    return out;
}

py::object vectorizer_from(py::handle st, std::size_t which) {
    if (st.is_none()) return py::none();
    if (!PyDict_Check(st.ptr())) throw py::value_error(std::string("stored ") + kVectorizers[which] + " is not an object");
    py::dict d = py::reinterpret_borrow<py::dict>(st);
    if (!d.contains("class") || !py::str(kVectorizerClasses[which]).equal(d["class"]))
        throw py::value_error(std::string("stored ") + kVectorizers[which] + " is not a " + kVectorizerClasses[which]);
    py::object cls = py::module_::import("sklearn.feature_extraction.text").attr(kVectorizerClasses[which]);
    py::dict known = cls().attr("get_params")(py::arg("deep") = false);
    py::dict kwargs;
    if (!d.contains("params") || !PyDict_Check(d["params"].ptr()))
        throw py::value_error(std::string("stored ") + kVectorizers[which] + " has no settings");
    for (auto item : py::reinterpret_borrow<py::dict>(d["params"])) {
        if (!known.contains(item.first) || !plain_param(item.second)) continue;
        if (py::str(item.first).equal(py::str("dtype")) && PyUnicode_Check(item.second.ptr())) {
            py::object dt = numpy().attr("dtype")(item.second);
            const char k = py::reinterpret_borrow<py::dtype>(dt).kind();
            if (k != 'f' && k != 'i' && k != 'u') throw py::value_error("stored vectoriser dtype is not numeric");
            kwargs[item.first] = dt.attr("type");
        } else {
            kwargs[item.first] = item.second;
        }
    }
    py::object vec = cls(**kwargs);
    if (which == 1 && d.contains("vocabulary")) {
        py::object vocab = d["vocabulary"];
        py::array idf = py::reinterpret_borrow<py::array>(d["idf"]);
        if (!PyDict_Check(vocab.ptr()) || idf.ndim() != 1 || idf.shape(0) != static_cast<py::ssize_t>(py::len(vocab)))
            throw py::value_error("stored TF-IDF vocabulary and weights do not match");
        for (auto item : py::reinterpret_borrow<py::dict>(vocab)) {
            const std::int64_t i = PyLong_Check(item.second.ptr()) ? as_index(item.second) : -1;
            if (!PyUnicode_Check(item.first.ptr()) || i < 0 || i >= idf.shape(0))
                throw py::value_error("stored TF-IDF vocabulary has an entry out of range");
        }
        vec.attr("vocabulary_") = vocab;
        vec.attr("idf_") = idf;
    }
    return vec;
}

py::object encoded_or_skip(const char *what, const std::function<py::object()> &f) {
    py::object err;
    py::object out = py::none();
    if (!guarded([&] { out = typed_encode(f()); }, err)) {
        print_line(std::string("[!] ") + what + " is not stored with the weights: " + pystr(err));
        return py::none();
    }
    return out;
}

py::object component(py::handle pipeline, const char *name) { return py::getattr(pipeline, name, py::none()); }

}  // namespace

py::dict pipeline_state_record(py::handle pipeline) {
    py::dict state;
    py::dict attrs;
    for (const char *name : kPipelineAttrs)
        if (py::hasattr(pipeline, name)) attrs[name] = pipeline.attr(name);
    state["attributes"] = encoded_or_skip("the pipeline's encoder state", [&] { return attrs; });
    py::dict vecs;
    for (std::size_t i = 0; i < 2; ++i) vecs[kVectorizers[i]] = vectorizer_state(component(pipeline, kVectorizers[i]), i);
    state["vectorizers"] = encoded_or_skip("the vectorisers", [&] { return vecs; });
    py::object cache = component(pipeline, "cache");
    state["label_bins"] = encoded_or_skip("the label bins", [&]() -> py::object {
        return PyDict_Check(cache.ptr()) ? py::object(cache.attr("get")("label_bins")) : py::object(py::none());
    });
    {
        // The memory the gates read, as one consistent snapshot.
        pipeline::MemoryLockHold hold(pipeline);
        state["memory"] = encoded_or_skip("the pipeline memory", [&] { return component(pipeline, "memory"); });
    }
    py::object acl = component(pipeline, "accurate_cache_lookup");
    state["answer_cache"] = acl.is_none() ? py::object(py::none())
                                          : encoded_or_skip("the verified answers", [&]() -> py::object {
                                                py::dict d;
                                                d["cache"] = py::getattr(acl, "cache", py::none());
                                                d["exact_hash_index"] = py::getattr(acl, "exact_hash_index", py::none());
                                                return d;
                                            });
    py::object ens = component(pipeline, "ensemble");
    state["ensemble"] = ens.is_none() ? py::object(py::none())
                                      : encoded_or_skip("the ensemble state", [&]() -> py::object {
                                            py::dict d;
                                            d["settings"] = plain_settings(ens);
                                            for (const char *k : {"memory", "calibration_history", "error_counts",
                                                                  "pred_counts", "self_attn_weights",
                                                                  "member_weights", "member_accuracy"})
                                                d[k] = py::getattr(ens, k, py::none());
                                            return d;
                                        });
    py::object tf = component(pipeline, "model2");
    state["transformer"] = tf.is_none() ? py::object(py::none())
                                        : encoded_or_skip("the Transformer settings", [&]() -> py::object {
                                              py::dict d;
                                              d["settings"] = plain_settings(tf);
                                              py::object c = py::getattr(tf, "cache", py::none());
                                              py::dict kept;
                                              if (PyDict_Check(c.ptr()))
                                                  for (const char *k : {"alpha", "mix_alpha"})
                                                      if (py::reinterpret_borrow<py::dict>(c).contains(k)) kept[k] = c[py::str(k)];
                                              d["cache"] = kept;
                                              // A fitted target memory, in its own byte form.
                                              py::object target = py::getattr(tf, "target_memory", py::none());
                                              d["target_memory"] =
                                                  target.is_none() || !py::hasattr(tf, "target_memory_to_bytes")
                                                      ? py::object(py::none())
                                                      : py::module_::import("base64")
                                                            .attr("b64encode")(tf.attr("target_memory_to_bytes")())
                                                            .attr("decode")("ascii");
                                              return d;
                                          });
    py::object mlp = component(pipeline, "model3");
    state["mlp"] = mlp.is_none() ? py::object(py::none())
                                 : encoded_or_skip("the MLP settings", [&]() -> py::object {
                                       py::dict d;
                                       d["settings"] = plain_settings(mlp);
                                       py::list layers;
                                       for (py::handle layer : py::list(mlp.attr("layers"))) {
                                           py::dict l;
                                           l["settings"] = plain_settings(layer);
                                           py::object q = py::getattr(layer, "qcfg", py::none());
                                           l["qcfg"] = q.is_none() ? py::object(py::none()) : py::object(plain_settings(q));
                                           py::object obs = py::getattr(layer, "in_obs", py::none());
                                           l["in_obs"] = obs.is_none() ? py::object(py::none()) : py::object(plain_settings(obs));
                                           layers.append(l);
                                       }
                                       d["layers"] = layers;
                                       return d;
                                   });
    py::object engine = component(pipeline, "lstm_engine");
    state["lstm_engine"] = engine.is_none() ? py::object(py::none())
                                            : encoded_or_skip("the LSTM engine settings",
                                                              [&]() -> py::object { return plain_settings(engine); });
    py::dict rec;
    rec["format"] = kFormat;
    rec["saved_at"] = py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")();
    rec["state"] = state;
    return rec;
}

py::object ms_save_pipeline_state(py::object self, py::object memory_name) {
    require_text_name(memory_name);
    py::object text = json_dumps(pipeline_state_record(self.attr("pipeline")));
    auto conn = open_located(self, OpenMode::ReadWrite);
    try {
        as_python([&] {
            Row row = bind({memory_name, text});
            Row name = bind({memory_name});
            insert_retire(*conn, kInsertState, row, kRetireState, name);
            without_gil([&] { conn->close(); });
        });
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    close_quietly(conn);
    print_line("[||] Pipeline state saved!");
    return py::none();
}

py::object ms_load_pipeline_state(py::object self, py::object memory_name) {
    require_text_name(memory_name);
    Row name = as_python([&] { return bind({memory_name}); });
    auto conn = open_located(self, OpenMode::ReadOnly);
    std::optional<Row> row;
    try {
        row = first_row(*conn, kNewestState, name);
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    close_quietly(conn);
    if (!row) return py::make_tuple(false, py::none());
    py::object raw = from_value((*row)[0]);
    if (!PyUnicode_Check(raw.ptr())) throw py::value_error("the stored pipeline state is not text");
    py::object rec = json_loads(raw);
    if (!PyDict_Check(rec.ptr())) throw py::value_error("the stored pipeline state is not an object");
    py::dict d = py::reinterpret_borrow<py::dict>(rec);
    if (!d.contains("format") || !py::int_(kFormat).equal(d["format"]) || !d.contains("state"))
        throw py::value_error("the stored pipeline state has an unknown format");
    // Each section is typed JSON of its own.
    py::object sections = d["state"];
    if (!PyDict_Check(sections.ptr())) throw py::value_error("the stored pipeline state is not an object");
    py::dict state;
    for (auto item : py::reinterpret_borrow<py::dict>(sections)) state[item.first] = typed_decode(item.second);
    return py::make_tuple(true, state);
}

namespace {

py::dict section(const py::dict &state, const char *key) {
    py::object v = state.attr("get")(key);
    if (v.is_none()) return py::dict();
    if (!PyDict_Check(v.ptr())) throw py::value_error(std::string("stored ") + key + " is not an object");
    return py::reinterpret_borrow<py::dict>(v);
}

void require_dict_or_none(py::handle v, const char *what) {
    if (!v.is_none() && !PyDict_Check(v.ptr())) throw py::value_error(std::string("stored ") + what + " is not an object");
}

}  // namespace

void apply_pipeline_state(py::handle pipeline, py::handle state_h) {
    if (!PyDict_Check(state_h.ptr())) throw py::value_error("the stored pipeline state is not an object");
    py::dict state = py::reinterpret_borrow<py::dict>(state_h);
    // Everything is checked and built first; the pipeline changes only after that.
    py::dict attrs = section(state, "attributes");
    py::dict set_attrs;
    for (const char *name : kPipelineAttrs)
        if (attrs.contains(name)) set_attrs[name] = attrs[name];
    for (const char *name : {"vocab_size", "n_hash_dim", "max_seq_len"})
        if (set_attrs.contains(name)) {
            py::object v = set_attrs[name];
            if (!PyLong_Check(v.ptr()) || as_index(v) < 0)
                throw py::value_error(std::string("stored ") + name + " is not a count: " + short_repr(v));
        }
    py::dict vec_state = section(state, "vectorizers");
    py::object vecs[2];
    bool have_vec[2] = {false, false};
    for (std::size_t i = 0; i < 2; ++i)
        if (vec_state.contains(kVectorizers[i])) {
            vecs[i] = vectorizer_from(vec_state[kVectorizers[i]], i);
            have_vec[i] = !vecs[i].is_none();
        }
    py::object bins = state.attr("get")("label_bins");
    require_dict_or_none(bins, "label bins");
    py::object memory = state.attr("get")("memory");
    require_dict_or_none(memory, "pipeline memory");
    py::object answers = state.attr("get")("answer_cache");
    require_dict_or_none(answers, "verified answers");
    py::object ens = state.attr("get")("ensemble");
    require_dict_or_none(ens, "ensemble state");
    // A pipeline that had an LSTM engine gets one again (a fresh process has none yet);
    // the LSTM record then brings its calibration.
    py::object engine_st = state.attr("get")("lstm_engine");
    require_dict_or_none(engine_st, "LSTM engine settings");
    py::object engine = py::none();
    py::object net = component(pipeline, "network_model");
    if (!engine_st.is_none() && component(pipeline, "lstm_engine").is_none() && !net.is_none()) {
        py::dict es = py::reinterpret_borrow<py::dict>(engine_st);
        py::object rng = np_random().attr("get_state")();
        try {
            engine = pkg_attr("LSTMEngine")(pipeline, net,
                                            py::arg("dropout") = es.attr("get")("dropout", py::float_(0.1)),
                                            py::arg("n_samples") = es.attr("get")("n_samples", py::int_(50)));
        } catch (...) {
            np_random().attr("set_state")(rng);
            throw;
        }
        np_random().attr("set_state")(rng);
        apply_settings(engine, es);
    }

    for (auto item : set_attrs) py::setattr(pipeline, item.first, item.second);
    for (std::size_t i = 0; i < 2; ++i)
        if (have_vec[i]) py::setattr(pipeline, kVectorizers[i], vecs[i]);
    py::object cache = component(pipeline, "cache");
    if (!bins.is_none() && PyDict_Check(cache.ptr())) cache[py::str("label_bins")] = bins;
    if (!memory.is_none()) {
        pipeline::MemoryLockHold hold(pipeline);
        py::setattr(pipeline, "memory", memory);
    }
    py::object acl = component(pipeline, "accurate_cache_lookup");
    if (!answers.is_none() && !acl.is_none()) {
        py::dict a = py::reinterpret_borrow<py::dict>(answers);
        for (const char *k : {"cache", "exact_hash_index"})
            if (a.contains(k) && PyDict_Check(a[k].ptr())) py::setattr(acl, k, a[k]);
    }
    if (!engine.is_none()) py::setattr(pipeline, "lstm_engine", engine);
    py::object ensemble = component(pipeline, "ensemble");
    if (!ens.is_none() && !ensemble.is_none()) {
        py::dict e = py::reinterpret_borrow<py::dict>(ens);
        if (e.contains("settings") && PyDict_Check(e["settings"].ptr())) apply_settings(ensemble, e["settings"]);
        for (const char *k : {"memory", "calibration_history", "error_counts", "pred_counts", "self_attn_weights",
                              "member_weights", "member_accuracy"})
            if (e.contains(k) && py::hasattr(ensemble, k)) py::setattr(ensemble, k, e[k]);
    }
}

void apply_model_settings(py::handle pipeline, py::handle state_h, const char *which) {
    if (!PyDict_Check(state_h.ptr())) return;
    py::dict state = py::reinterpret_borrow<py::dict>(state_h);
    py::dict sec = section(state, which);
    if (sec.size() == 0) return;
    if (std::string(which) == "transformer") {
        py::object tf = component(pipeline, "model2");
        if (tf.is_none()) return;
        if (sec.contains("settings")) {
            require_dict_or_none(sec["settings"], "Transformer settings");
            apply_settings(tf, sec["settings"]);
        }
        py::object c = py::getattr(tf, "cache", py::none());
        if (sec.contains("cache") && PyDict_Check(sec["cache"].ptr()) && PyDict_Check(c.ptr()))
            for (auto item : py::reinterpret_borrow<py::dict>(sec["cache"]))
                if (plain(item.second)) c[item.first] = item.second;
        return;
    }
    py::object mlp = component(pipeline, "model3");
    if (mlp.is_none()) return;
    if (sec.contains("settings")) {
        require_dict_or_none(sec["settings"], "MLP settings");
        apply_settings(mlp, sec["settings"]);
    }
    py::object layers_st = sec.attr("get")("layers");
    if (!PyList_Check(layers_st.ptr())) return;
    py::list layers(mlp.attr("layers"));
    if (py::len(layers_st) != layers.size()) return;
    std::size_t i = 0;
    for (py::handle l : layers_st) {
        py::object layer = layers[i++];
        if (!PyDict_Check(l.ptr())) continue;
        py::dict ld = py::reinterpret_borrow<py::dict>(l);
        if (ld.contains("settings") && PyDict_Check(ld["settings"].ptr())) apply_settings(layer, ld["settings"]);
        for (const char *k : {"qcfg", "in_obs"}) {
            py::object target = py::getattr(layer, k, py::none());
            if (!target.is_none() && ld.contains(k) && PyDict_Check(ld[k].ptr())) apply_settings(target, ld[k]);
        }
    }
}

std::string restore_target_memory(py::handle pipeline, py::handle state_h) {
    if (!PyDict_Check(state_h.ptr())) return "";
    py::dict sec = section(py::reinterpret_borrow<py::dict>(state_h), "transformer");
    py::object text = sec.attr("get")("target_memory");
    if (text.is_none()) return "";
    py::object tf = component(pipeline, "model2");
    if (!PyUnicode_Check(text.ptr()) || tf.is_none() || !py::hasattr(tf, "target_memory_from_bytes"))
        return "the stored target memory has no Transformer to go to";
    py::object blob = py::module_::import("base64").attr("b64decode")(text, py::arg("validate") = true);
    if (!truthy(tf.attr("target_memory_from_bytes")(blob))) return "the stored target memory does not fit the model";
    return "applied";
}

}  // namespace cim::storage
