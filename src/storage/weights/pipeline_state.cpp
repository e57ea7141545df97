// What a pipeline's answers depend on besides the three models' weights: the text
// encoders (token vocabulary, reverse map, intents, hashing width and vectoriser
// settings, a fitted TF-IDF vocabulary), the caller's label map, the label bins, the
// memory the gates read, the verified answers, the ensemble's weights and memory, and the
// small running settings of the Transformer and the MLP (the attention blend weight among
// them). One typed-JSON row per memory name ("pipeline_state") in the weight table, saved
// with the weights; a restore decodes and checks the whole row before it changes anything.
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "core/aside.hpp"
#include "core/answers.hpp"
#include "core/lessons.hpp"
#include "core/checks.hpp"
#include "core/pylock.hpp"
#include "core/rules.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

// Gathers the state around a pipeline's models into one JSON record, stores it as a row, and turns
// such a record back into changes for a live pipeline. On the way out pipeline_state_record
// encodes each section, and ms_save_pipeline_state inserts the text once require_restorable_single
// has accepted it. On the way back decode_state_record decodes the sections and
// stage_pipeline_state checks them against RestoreFit, which carries the shapes and classes of the
// models. Staging ends in two closures, apply for the pipeline and its helpers and apply_models
// for the models' own settings. The checks that refuse a value run before either closure exists.
constexpr const char *kInsertState =
    "INSERT INTO weight_storage (memory_name, model_type, weights, is_active) VALUES (?, 'pipeline_state', ?, 1)";
// Must run after the insert on the same connection: last_insert_rowid() then names the new row,
// and the older active rows of that memory name are switched off. Run first on a fresh connection
// it would spare no row at all.
constexpr const char *kRetireState =
    "UPDATE weight_storage SET is_active = 0 WHERE memory_name = ? AND model_type = 'pipeline_state' "
    "AND is_active = 1 AND id != last_insert_rowid()";
// The highest id wins, so if two rows of one name are active the later insert is the one read.
constexpr const char *kNewestState =
    "SELECT weights FROM weight_storage WHERE memory_name = ? AND model_type = 'pipeline_state' AND is_active = 1 "
    "ORDER BY id DESC LIMIT 1";

// Written into each record and compared for equality on reading. A change to the record's layout
// that old readers cannot follow needs a new number here, and decode_state_record then refuses
// records that carry the old one.
constexpr int kFormat = 1;
// Where a whole save keeps the lessons (core/lessons).
constexpr const char *kLessonsKey = "lessons";
// Beside them, their rows' fingerprints (a save of an earlier release has none).
constexpr const char *kLessonPrintsKey = "lesson_prints";

// Pipeline attributes that travel. Only these names are ever set by a restore; secrets,
// ports and collaborators never travel.
constexpr const char *kPipelineAttrs[] = {
    "vocab_size", "n_hash_dim", "max_seq_len", "temperature", "use_lstm", "use_transformer", "lstm_n_samples",
    "vocab", "reverse_map", "intents", "texts", "labels", "label_map", "label_names", "id_to_label",
    "_PAD_IDX", "_UNK_IDX", "_SPECIAL_TOKENS", "transformer_d_model", "transformer_heads", "lstm_hidden_dim",
    "input_size", "hidden", "output_size", "dropout_rate", "confidence_threshold", "final_conf_score",
    "peer_assistance_threshold", "error_decay", "performance_result", "hash_analyzer", "hash_ngram_range"};
// Parallel to kVectorizerClasses: slot 0 is the hashing vectoriser and slot 1 the TF-IDF one. The
// code below tests which == 1 for the fitted vocabulary and reads vecs[0] for the hashed width, so
// the order of both arrays is part of the logic.
constexpr const char *kVectorizers[] = {"hashing_vectorizer", "tfidf"};
constexpr const char *kVectorizerClasses[] = {"HashingVectorizer", "TfidfVectorizer"};

// The scalar kinds JSON can hold. NumPy's float64 passes because it subclasses Python's float, but
// its int64 does not subclass int, which is why callers that accept NumPy scalars test for
// numpy.generic as well.
bool plain(py::handle v) {
    PyObject *p = v.ptr();
    return v.is_none() || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p);
}

// JSON-plain values and lists/tuples of them (an n-gram range, say).
bool plain_param(py::handle v) {
    if (plain(v)) return true;
    if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) return false;
    // One level deep only: (1, 2) passes and so does an empty list, while ((1, 2), 3) fails on its
    // first element.
    for (py::handle e : v)
        if (!plain(e)) return false;
    return true;
}

// Returns the object's live attribute dictionary, not a copy, so callers read it and must not
// write to it. An object without a __dict__ yields an empty dictionary and so has no settings to
// save or compare.
py::dict instance_dict(py::handle obj) {
    py::object d = py::getattr(obj, "__dict__", py::none());
    return PyDict_Check(d.ptr()) ? py::reinterpret_borrow<py::dict>(d) : py::dict();
}

// The plain settings of an object (numbers, flags, texts), NumPy scalars as numbers.
py::dict plain_settings(py::handle obj) {
    py::dict out;
    // Only attributes set on the instance are seen; class-level defaults and properties do not
    // travel. Arrays, lists and collaborating objects match neither branch and are left out
    // without a message. NumPy scalars go in unconverted.
    for (auto item : instance_dict(obj)) {
        py::handle v = item.second;
        if (plain(v))
            out[item.first] = v;
        else if (py::isinstance(v, numpy().attr("generic")) && as_index(v.attr("ndim")) == 0)
            out[item.first] = v;
    }
    return out;
}

// Where an ensemble keeps its records (its memory name, its store's file) belongs to the
// pipeline it serves, not to what it learned: a pipeline restored from a save made under
// another name writes its records under its own. Saves made before this still carry both.
constexpr const char *kEnsemblePlace[] = {"memory_name", "db_path"};

// Builds a new dictionary, so the caller's settings stay intact. The argument must already be a
// dictionary, because the cast below does not check it. It serves both directions: saves omit the
// two names, and restores drop them from older records.
py::dict without_place(py::handle settings) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(settings)) {
        bool place = false;
        for (const char *k : kEnsemblePlace) place = place || py::str(k).equal(item.first);
        if (!place) out[item.first] = item.second;
    }
    return out;
}

py::dict ensemble_settings(py::handle ens) { return without_place(plain_settings(ens)); }

// A save is refused, when it is made, for a token pattern a restore would refuse.
void require_saveable_token_pattern(const std::string &cls, py::handle params) {
    if (!PyDict_Check(params.ptr()) || !py::reinterpret_borrow<py::dict>(params).contains("token_pattern")) return;
    py::object p = params["token_pattern"];
    // A pattern that is not text, None for instance, is let through here; the restore accepts None
    // as well.
    if (!PyUnicode_Check(p.ptr())) return;
    // The length is tested first, so an oversized text never reaches the pattern analysis. An
    // empty reason from the analysis means the pattern is accepted.
    const std::string why = py::len(p) > 1000 ? std::string("is longer than any token pattern")
                                              : rules::token_pattern_refusal(p);
    if (why.empty()) return;
    throw py::value_error("the " + cls + " setting 'token_pattern' " + short_repr(p) + " " + why +
                          ", so a restore would refuse the save: give the vectoriser a token pattern with at most "
                          "one repeat without an upper count on any way through it, such as the default " +
                          short_repr(py::module_::import("sklearn.feature_extraction.text")
                                         .attr("CountVectorizer")()
                                         .attr("token_pattern")));
}

// Describes one vectoriser as its class name, its plain constructor settings and, for a fitted
// TF-IDF one, its vocabulary and weights. vectorizer_from is the reverse and expects exactly these
// keys.
py::object vectorizer_state(py::handle vec, std::size_t which) {
    if (vec.is_none()) return py::none();
    const std::string cls = pystr(py::type::handle_of(vec).attr("__name__"));
    // The exact class name decides. A subclass under another name, or a vectoriser sitting in the
    // other slot, is stored as None, and the restore then leaves the live one in place.
    if (cls != kVectorizerClasses[which]) return py::none();
    require_saveable_token_pattern(cls, vec.attr("get_params")(py::arg("deep") = false));
    py::dict params;
    // Settings that are neither plain nor the dtype, such as a tokenizer function, are dropped, so
    // the rebuilt vectoriser uses its default for them. The dtype numpy.float64 is written as the
    // text "float64", which vectorizer_from turns back into the type.
    for (auto item : py::reinterpret_borrow<py::dict>(vec.attr("get_params")(py::arg("deep") = false))) {
        if (plain_param(item.second))
            params[item.first] = item.second;
        else if (py::str(item.first).equal(py::str("dtype")))  // a NumPy type travels by its name
            params[item.first] = numpy().attr("dtype")(item.second).attr("name");
    }
    py::dict out;
    out["class"] = cls;
    out["params"] = params;
    // Both fitted attributes are needed, since a vocabulary without its weights cannot be
    // restored. A TF-IDF vectoriser that was never fitted keeps its settings alone.
    if (which == 1 && py::hasattr(vec, "vocabulary_") && py::hasattr(vec, "idf_")) {
        // Column indices travel as plain ints, whatever integer type the fit gave them.
        py::dict vocab;
        for (auto item : as_dict(vec.attr("vocabulary_"), "vocabulary_"))
            vocab[item.first] = py::int_(index_value(item.second, "a TF-IDF column").as_int);
        out["vocabulary"] = vocab;
        out["idf"] = numpy().attr("asarray")(vec.attr("idf_"), py::arg("dtype") = numpy().attr("float64"));
    }
    return out;
}

// Runs a section's builder and its encoding under one guard. If either raises, a line is printed
// and the section becomes None, which a restore reads as nothing to change. One value that cannot
// be encoded therefore costs its section, not the save.
py::object encoded_or_skip(const char *what, const std::function<py::object()> &f) {
    py::object err;
    py::object out = py::none();
    if (!guarded([&] { out = typed_encode(f()); }, err)) {
        print_line(std::string("[!] ") + what + " is not stored with the weights: " + pystr(err));
        return py::none();
    }
    return out;
}

// A missing attribute and one set to None look the same to callers, so a pipeline without the part
// needs no separate test.
py::object component(py::handle pipeline, const char *name) { return py::getattr(pipeline, name, py::none()); }

// Rows lessons learn beside are hashed n-gram rows, mostly zeros: a save keeps each row's
// non-zero columns and values (little-endian int32 counts per row and columns, float64
// values, each zlib-compressed in base64) with the names of their labels.
constexpr const char *kSparseRows = "nonzero-columns-1";
// packed and unpacked copy vector memory as it lies, with no byte swap. On a big-endian host the
// stored int32 1 would be read back as 16777216.
static_assert(std::endian::native == std::endian::little, "the stored rows are little-endian");

// Copies the raw bytes of the vector, compresses them with zlib and returns base64 text that fits
// in JSON. The element count is not part of the text: three int32 values are 12 bytes before
// compression, and the reader must learn the 3 elsewhere.
template <class T>
py::str packed(const std::vector<T> &values) {
    py::bytes raw(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
    py::object z = py::module_::import("zlib").attr("compress")(raw, 6);
    return py::module_::import("base64").attr("b64encode")(z).attr("decode")("ascii");
}

// Turns dense rows into the sparse form that lesson_rows_of reads. For rows [0, 2, 0] and [1, 0,
// 3] it stores counts [1, 2], columns [1, 0, 2] and values [2, 1, 3], with rows 2 and width 3.
py::object compact_rows(py::handle kept) {
    if (!PyDict_Check(kept.ptr())) throw py::value_error("they are not an object of rows and label names");
    py::dict d = py::reinterpret_borrow<py::dict>(kept);
    py::object names = d.attr("get")("labels");
    // ensure yields a null array when the conversion fails, hence the !X test before any shape is
    // read. The names must be a list with one entry per row, because position is the only link
    // between a name and its row.
    darr X = darr::ensure(numpy().attr("asarray")(d.attr("get")("X"), py::arg("dtype") = "float64"));
    if (!X || X.ndim() != 2 || !PyList_Check(names.ptr()) || static_cast<py::ssize_t>(py::len(names)) != X.shape(0))
        throw py::value_error("they are not rows each with a label name");
    const py::ssize_t n = X.shape(0), w = X.shape(1);
    std::vector<std::int32_t> counts, columns;
    std::vector<double> values;
    for (py::ssize_t r = 0; r < n; ++r) {
        std::int32_t count = 0;
        for (py::ssize_t c = 0; c < w; ++c) {
            const double v = X.data()[r * w + c];
            // Negative zero compares equal to zero, so it is dropped and comes back as 0.0. NaN
            // compares unequal to everything and therefore stays.
            if (v == 0.0) continue;  // a value that is not finite is kept, and its restore refuses it
            // The inner loop runs from left to right, so a row's columns are strictly ascending.
            // The reader depends on this and refuses a row whose columns repeat or go back.
            columns.push_back(static_cast<std::int32_t>(c));
            values.push_back(v);
            ++count;
        }
        counts.push_back(count);
    }
    py::dict out;
    out["form"] = kSparseRows;
    out["rows"] = n;
    out["width"] = w;
    out["labels"] = names;
    out["counts"] = packed(counts);
    out["columns"] = packed(columns);
    out["values"] = packed(values);
    return out;
}

}  // namespace

// Makes the token pattern check on its own, before a record is built, so a refused setting is
// reported by name. A vectoriser of another class is passed over because vectorizer_state stores
// nothing for it.
void require_saveable_state(py::handle pipeline) {
    for (std::size_t i = 0; i < 2; ++i) {
        py::object vec = component(pipeline, kVectorizers[i]);
        if (vec.is_none() || pystr(py::type::handle_of(vec).attr("__name__")) != kVectorizerClasses[i]) continue;
        require_saveable_token_pattern(kVectorizerClasses[i], vec.attr("get_params")(py::arg("deep") = false));
    }
}

// Collects the sections from the live pipeline and wraps them with the format number, the time and
// the models' identity. It changes nothing itself and writes no row; the caller turns the result
// into text.
py::dict pipeline_state_record(py::handle pipeline) {
    py::dict state;
    py::dict attrs;
    // An attribute the pipeline lacks is left out instead of being written as None. The restore
    // touches only names it finds, so a live value survives when the save never had one.
    for (const char *name : kPipelineAttrs)
        if (py::hasattr(pipeline, name)) attrs[name] = pipeline.attr(name);
    // The attributes are encoded as one section: a single value that cannot be encoded leaves all
    // of them out of the save.
    state["attributes"] = encoded_or_skip("the pipeline's encoder state", [&] { return attrs; });
    py::dict vecs;
    // vectorizer_state runs here, outside the guard on the next line, so a refused token pattern
    // raises and stops the save. Only a failure in the encoding itself leads to a skipped section.
    for (std::size_t i = 0; i < 2; ++i) vecs[kVectorizers[i]] = vectorizer_state(component(pipeline, kVectorizers[i]), i);
    state["vectorizers"] = encoded_or_skip("the vectorisers", [&] { return vecs; });
    py::object cache = component(pipeline, "cache");
    state["label_bins"] = encoded_or_skip("the label bins", [&]() -> py::object {
        return PyDict_Check(cache.ptr()) ? py::object(cache.attr("get")("label_bins")) : py::object(py::none());
    });
    // Declared outside the locked block because both are used after the lock is released:
    // trained_on goes into the state just below, and models into the outer record at the end.
    py::object models = py::none(), trained_on = py::none();
    {
        // The memory the gates read, as one consistent snapshot.
        MemoryLockHold hold(pipeline);
        // The encoding happens while the lock is held, so the stored memory cannot change halfway
        // through. The models' identity is read under the same hold and belongs to the same moment
        // as the memory.
        state["memory"] = encoded_or_skip("the pipeline memory", [&] { return component(pipeline, "memory"); });
        models = answers::identity(pipeline);  // the models its answer pairs are of
        trained_on = answers::training_record(pipeline);  // the data those models learned, when known
    }
    // Encoded without encoded_or_skip, so a failure here raises instead of dropping the section.
    state[answers::kTrainingDataKey] = trained_on.is_none() ? py::object(py::none()) : typed_encode(trained_on);
    py::object acl = component(pipeline, "accurate_cache_lookup");
    state["answer_cache"] = acl.is_none() ? py::object(py::none())
                                          : encoded_or_skip("the verified answers", [&]() -> py::object {
                                                py::dict d;
                                                d["cache"] = py::getattr(acl, "cache", py::none());
                                                d["exact_hash_index"] = py::getattr(acl, "exact_hash_index", py::none());
                                                return d;
                                            });
    // Settings and learned values are kept apart because they are restored differently: settings
    // pass through plan_settings one by one, while the named values are assigned whole. A value
    // the ensemble lacks is stored as None.
    py::object ens = component(pipeline, "ensemble");
    state["ensemble"] = ens.is_none() ? py::object(py::none())
                                      : encoded_or_skip("the ensemble state", [&]() -> py::object {
                                            py::dict d;
                                            d["settings"] = ensemble_settings(ens);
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
                                              // Of the Transformer's cache only the two blend
                                              // weights are kept, and only if present; its other
                                              // entries are not stored.
                                              py::dict kept;
                                              if (PyDict_Check(c.ptr()))
                                                  for (const char *k : {"alpha", "mix_alpha"})
                                                      if (py::reinterpret_borrow<py::dict>(c).contains(k)) kept[k] = c[py::str(k)];
                                              d["cache"] = kept;
                                              // A fitted target memory, in its own byte form.
                                              py::object target = py::getattr(tf, "target_memory", py::none());
                                              // The target memory is stored only when the model
                                              // can write itself as bytes. Those bytes go through
                                              // base64 because the record is JSON text.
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
                                       // Layers are stored in network order without names. The
                                       // restore pairs them with the live layers by position, so
                                       // this order must match the network's own.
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
    // Each record of kept rows has its own guard, so rows that compact_rows rejects are reported
    // and left out while the other record is still saved.
    for (const char *name : {answers::kLessonRowsAttr, answers::kLessonCorrectionsAttr}) {
        py::object rows = component(pipeline, name);
        state[name] = rows.is_none() ? py::object(py::none())
                                     : encoded_or_skip(std::string(name) == answers::kLessonRowsAttr
                                                           ? "the rows lessons learn beside"
                                                           : "the corrections lessons learn beside",
                                                       [&] { return compact_rows(rows); });
    }
    // The lessons typed at the console, by label name (row key -> label).
    py::object prints;
    // lessons_for_save also fills prints, which holds nothing until then, so this line has to come
    // before the next one. Both encodings are unguarded: if one fails, the save fails.
    state[kLessonsKey] = typed_encode(answers::lessons_for_save(pipeline, prints));
    state[kLessonPrintsKey] = typed_encode(prints);
    py::object engine = component(pipeline, "lstm_engine");
    state["lstm_engine"] = engine.is_none() ? py::object(py::none())
                                            : encoded_or_skip("the LSTM engine settings",
                                                              [&]() -> py::object { return plain_settings(engine); });
    py::dict rec;
    rec["format"] = kFormat;
    rec["saved_at"] = py::module_::import("datetime").attr("datetime").attr("now")().attr("isoformat")();
    rec["state"] = state;
    // The identity sits beside "state", not inside it, so decode_state_record does not hand it
    // back; a reader that needs it takes it from the outer record.
    rec[answers::kSaveKey] = models;
    return rec;
}

// Takes the pipeline's turn first and holds it to the end, so the checks, the record and the write
// all concern one state. Errors from the steps run by save_step carry the common "Cant save"
// prefix.
py::object ms_save_pipeline_state(py::object self, py::object memory_name) {
    // A save writes one state of the pipeline: it waits for a training under way (and a
    // training waits for it).
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    require_text_name(memory_name);
    constexpr const char *failed = "[-] Cant save Weights due to: ";
    py::object pipeline = self.attr("pipeline");
    // A record its restore would refuse is not written: the settings are named first, then
    // the record is read back as the restore reads it, with the stored rows a state that
    // names no save is restored with.
    py::object text = save_step(failed, [&] {
        require_saveable_state(pipeline);
        py::object t = json_dumps(pipeline_state_record(pipeline));
        // The text checked here is the very text bound to the insert below, so what was accepted
        // and what is stored cannot differ.
        require_restorable_single(self, memory_name, SavePart::State, t);
        return t;
    });
    // Opened only after the record has been accepted; a refused record never opens a connection
    // for writing.
    auto conn = save_step(failed, [&] { return open_located(self, OpenMode::ReadWrite); });
    try {
        save_step(failed, [&] {
            Row row = bind({memory_name, text});
            Row name = bind({memory_name});
            // Insert first, retire second: the retire statement recognises the new row by
            // last_insert_rowid().
            insert_retire(*conn, kInsertState, row, kRetireState, name);
            // The close is part of the guarded step, so a failure to close is reported as a failed
            // save. The interpreter lock is released meanwhile, and other Python threads can run.
            without_gil([&] { conn->close(); });
        });
    } catch (...) {
        // The quiet close keeps a second error from hiding the one being raised again.
        close_quietly(conn);
        throw;
    }
    close_quietly(conn);
    print_line("[||] Pipeline state saved!");
    return py::none();
}

// Checks the outer shape of a record and decodes its sections. It returns just the state
// dictionary: the format, the time and the identity stay behind. No section is judged for content
// here; stage_pipeline_state does that.
py::object decode_state_record(py::handle rec_h) {
    if (!PyDict_Check(rec_h.ptr())) throw py::value_error("the stored pipeline state is not an object");
    py::dict d = py::reinterpret_borrow<py::dict>(rec_h);
    // The contains tests come first because indexing a missing key would raise a KeyError instead
    // of the message below.
    if (!d.contains("format") || !py::int_(kFormat).equal(d["format"]) || !d.contains("state"))
        throw py::value_error("the stored pipeline state has an unknown format");
    // Each section is typed JSON of its own.
    py::object sections = d["state"];
    if (!PyDict_Check(sections.ptr())) throw py::value_error("the stored pipeline state is not an object");
    py::dict state;
    for (auto item : py::reinterpret_borrow<py::dict>(sections)) state[item.first] = typed_decode(item.second);
    return state;
}

// Reads and decodes the newest row but applies nothing. It returns (False, None) when the name has
// no saved state and (True, state) otherwise; a row that is present but malformed raises, so the
// two cases stay distinct.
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
    // The row has been copied out by now, so the connection is not held open during the decoding,
    // which may be long for a large record.
    close_quietly(conn);
    if (!row) return py::make_tuple(false, py::none());
    py::object raw = from_value((*row)[0]);
    if (!PyUnicode_Check(raw.ptr())) throw py::value_error("the stored pipeline state is not text");
    // The budget object has to stay in scope until the return statement has both parsed and
    // decoded the text. Its limit grows with the row's length, so a large save is not held to the
    // default limit.
    DecodeBudget budget(state_decode_budget(py::len(raw)));
    return py::make_tuple(true, decode_state_record(json_loads(raw)));
}

// Gives 32 times the text length, or the default if that is larger. A text of 1000000 characters
// may decode to 32000000 bytes, unless the default already allows more.
std::int64_t state_decode_budget(std::size_t text_length) {
    // A record may grow in decoding (JSON numbers into arrays, texts into fixed-width
    // arrays), but by a bounded factor of its own size.
    return std::max<std::int64_t>(kDefaultDecodeBytes, 32 * static_cast<std::int64_t>(text_length));
}

// kRetireState takes one parameter, the memory name, because the model type is written into its
// text; kRetireMlp takes two.
RowStatements state_rows() { return {kRetireState, kNewestState, false}; }

namespace {

// An absent section and one stored as None both come back as an empty dictionary, so callers can
// look up keys without a None test. That is also how a section skipped during the save restores:
// nothing is found and nothing changes.
py::dict section(const py::dict &state, const char *key) {
    py::object v = state.attr("get")(key);
    if (v.is_none()) return py::dict();
    if (!PyDict_Check(v.ptr())) throw py::value_error(std::string("stored ") + key + " is not an object");
    return py::reinterpret_borrow<py::dict>(v);
}

void require_dict_or_none(py::handle v, const char *what) {
    if (!v.is_none() && !PyDict_Check(v.ptr())) throw py::value_error(std::string("stored ") + what + " is not an object");
}

// Marked noreturn because one_of ends with a call to it and has no return of its own after that.
[[noreturn]] void refuse_value(const std::string &what, const std::string &why, py::handle v) {
    throw py::value_error("stored " + what + " " + why + ": " + short_repr(v));
}

bool is_number(py::handle v) {
    // Python's bool is a subclass of int, so without this line True would pass as the number 1.
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    return py::isinstance(v, numpy().attr("integer")) || py::isinstance(v, numpy().attr("floating"));
}

// An integer (NumPy's included) in [lo, hi], as a plain int.
py::object count_in(py::handle v, const std::string &what, std::int64_t lo, std::int64_t hi) {
    // The overflow flag is tested before the value, which says nothing useful when the integer did
    // not fit. Both bounds are allowed: with lo 1 and hi 16, 1 and 16 pass while 0 and 17 are
    // refused. The result is a plain int even for a NumPy integer.
    if (!is_integer(v)) refuse_value(what, "is not an integer", v);
    IndexValue iv = index_value(v, what);
    if (iv.overflow || iv.value < lo || iv.value > hi)
        refuse_value(what, "is out of [" + std::to_string(lo) + ", " + std::to_string(hi) + "]", v);
    return py::int_(iv.value);
}

// A finite number in [lo, hi] (hi_open: below hi), as a float.
py::object number_in(py::handle v, const std::string &what, double lo, double hi, bool lo_open = false,
                     bool hi_open = false) {
    if (!is_number(v)) refuse_value(what, "is not a number", v);
    const double x = as_double(v);
    // NaN fails every comparison and would slip through the range tests, so finiteness is checked
    // explicitly. The open ends matter for values such as a temperature, where (0, 1000000]
    // refuses 0, and a dropout rate, where [0, 1) refuses 1.
    if (!std::isfinite(x) || x < lo || x > hi || (lo_open && x == lo) || (hi_open && x == hi))
        refuse_value(what, "is not a finite number in " + std::string(lo_open ? "(" : "[") + pystr(py::float_(lo)) +
                               ", " + pystr(py::float_(hi)) + (hi_open ? ")" : "]"),
                     v);
    // A Python int is returned as the int it is; other numbers become floats. So 1 stays 1, while
    // a NumPy integer 1 comes back as 1.0.
    return PyLong_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::object(py::float_(x));
}

py::object flag(py::handle v, const std::string &what) {
    // The numbers 0 and 1 are not accepted in place of a flag. A NumPy flag is turned into a
    // Python one.
    if (!PyBool_Check(v.ptr()) && !py::isinstance(v, numpy().attr("bool_"))) refuse_value(what, "is not a flag", v);
    return py::bool_(truthy(v));
}

// Compares text exactly, case included, and returns the stored object itself. None is accepted
// only where the caller says so; a value that is not text falls through to the refusal.
py::object one_of(py::handle v, const std::string &what, std::initializer_list<const char *> allowed,
                  bool none_ok = false) {
    if (none_ok && v.is_none()) return py::none();
    if (PyUnicode_Check(v.ptr()))
        for (const char *a : allowed)
            if (pystr(v) == a) return py::reinterpret_borrow<py::object>(v);
    refuse_value(what, "is not one of the known settings", v);
}

// (lo, hi) with 1 <= lo <= hi <= 16: wider n-gram ranges only multiply the work per title.
py::object ngram_range(py::handle v, const std::string &what) {
    if ((!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) || py::len(v) != 2) refuse_value(what, "is not a pair", v);
    py::object lo = count_in(v[py::int_(0)], what, 1, 16), hi = count_in(v[py::int_(1)], what, 1, 16);
    if (as_index(lo) > as_index(hi)) refuse_value(what, "runs backwards", v);
    // A tuple is returned whatever came in, so the JSON list [1, 2] becomes (1, 2). The pair (3,
    // 2) has passed both range checks by then and is stopped by the order test above.
    return py::make_tuple(lo, hi);
}

// A stored token pattern is handed to the library's text vectoriser, which runs it with
// Python's `re` on every title, unbounded in time: a restore takes only a pattern whose
// backtracking the rule matcher's bound proves no worse than the library's default pattern's.
py::object token_pattern(py::handle v, const std::string &what) {
    if (v.is_none()) return py::none();
    if (!PyUnicode_Check(v.ptr())) refuse_value(what, "is not text", v);
    const std::string p = pystr(v);
    if (p.size() > 1000) refuse_value(what, "is longer than any token pattern", v);
    const std::string why = rules::token_pattern_refusal(v);
    if (!why.empty()) refuse_value(what, why, v);
    return py::reinterpret_borrow<py::object>(v);
}

// The stored settings of a vectoriser, each checked against what that setting may hold.
py::object vectorizer_param(const std::string &cls, const std::string &name, py::handle v) {
    // Picks the check by setting name. The caller has already dropped names the class does not
    // know and values that are not plain, so the last line only passes on known, plain settings
    // that have no rule of their own.
    const std::string what = cls + " setting '" + name + "'";
    if (name == "input") return one_of(v, what, {"content"});  // never file names from a title
    if (name == "encoding") {
        if (!PyUnicode_Check(v.ptr()) || py::len(v) > 64) refuse_value(what, "is not an encoding name", v);
        // The lookup raises for an encoding Python does not know, so such a name fails during
        // staging and not on the first title.
        py::module_::import("codecs").attr("lookup")(v);
        return py::reinterpret_borrow<py::object>(v);
    }
    if (name == "decode_error") return one_of(v, what, {"strict", "ignore", "replace"});
    if (name == "strip_accents") return one_of(v, what, {"ascii", "unicode"}, true);
    if (name == "analyzer") return one_of(v, what, {"word", "char", "char_wb"});
    if (name == "norm") return one_of(v, what, {"l1", "l2"}, true);
    if (name == "lowercase" || name == "binary" || name == "alternate_sign" || name == "use_idf" ||
        name == "smooth_idf" || name == "sublinear_tf")
        return flag(v, what);
    if (name == "ngram_range") return ngram_range(v, what);
    if (name == "n_features") return count_in(v, what, 1, std::int64_t(1) << 24);
    if (name == "max_features") return v.is_none() ? py::object(py::none()) : count_in(v, what, 1, std::int64_t(1) << 24);
    if (name == "max_df" || name == "min_df") {
        // The type carries meaning here: scikit-learn reads an integer as a number of documents
        // and a float as a share of them. Integer 1 means one document and 1.0 means all of them,
        // so the two are checked separately and never converted into each other.
        if (is_integer(v)) return count_in(v, what, 0, std::int64_t(1) << 31);
        return number_in(v, what, 0.0, 1.0);
    }
    if (name == "token_pattern") return token_pattern(v, what);
    // Text is accepted only as "english", the built-in list. A list of words leaves this block and
    // is checked by the next one, together with the vocabulary.
    if (name == "stop_words") {
        if (v.is_none()) return py::none();
        if (PyUnicode_Check(v.ptr())) return one_of(v, what, {"english"});
    }
    if (name == "stop_words" || name == "vocabulary") {
        if (v.is_none()) return py::none();
        if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) refuse_value(what, "is not a list of words", v);
        for (py::handle w : v)
            if (!PyUnicode_Check(w.ptr())) refuse_value(what, "is not a list of words", v);
        // A stored tuple comes out as a list.
        return py::list(py::reinterpret_borrow<py::object>(v));
    }
    // Callables (preprocessor, tokenizer) never travel: anything stored there is refused.
    if (name == "preprocessor" || name == "tokenizer") {
        if (!v.is_none()) refuse_value(what, "is not None", v);
        return py::none();
    }
    return py::reinterpret_borrow<py::object>(v);
}

// Rebuilds a vectoriser from the form vectorizer_state writes. None means the save had none. The
// object is new and belongs to the staging; the pipeline receives it only in apply.
py::object vectorizer_from(py::handle st, std::size_t which) {
    if (st.is_none()) return py::none();
    if (!PyDict_Check(st.ptr())) throw py::value_error(std::string("stored ") + kVectorizers[which] + " is not an object");
    py::dict d = py::reinterpret_borrow<py::dict>(st);
    if (!d.contains("class") || !py::str(kVectorizerClasses[which]).equal(d["class"]))
        throw py::value_error(std::string("stored ") + kVectorizers[which] + " is not a " + kVectorizerClasses[which]);
    // The class is looked up by the name in the table. The record's own "class" text is only
    // compared with it, so it cannot select another class.
    py::object cls = py::module_::import("sklearn.feature_extraction.text").attr(kVectorizerClasses[which]);
    // The settings of a default instance list what the installed library accepts. A stored setting
    // it does not know is skipped, where passing it to the constructor would raise.
    py::dict known = cls().attr("get_params")(py::arg("deep") = false);
    py::dict kwargs;
    if (!d.contains("params") || !PyDict_Check(d["params"].ptr()))
        throw py::value_error(std::string("stored ") + kVectorizers[which] + " has no settings");
    for (auto item : py::reinterpret_borrow<py::dict>(d["params"])) {
        if (!known.contains(item.first) || !plain_param(item.second)) continue;
        const std::string name = pystr(item.first);
        if (name == "dtype" && PyUnicode_Check(item.second.ptr())) {
            // Reverses the save: "float64" becomes the NumPy type again. Kinds f, i and u are
            // floats, signed and unsigned integers; anything else, text or objects for instance,
            // is refused.
            py::object dt = numpy().attr("dtype")(item.second);
            const char k = py::reinterpret_borrow<py::dtype>(dt).kind();
            if (k != 'f' && k != 'i' && k != 'u') throw py::value_error("stored vectoriser dtype is not numeric");
            kwargs[item.first] = dt.attr("type");
        } else {
            kwargs[item.first] = vectorizer_param(kVectorizerClasses[which], name, item.second);
        }
    }
    py::object vec = cls(**kwargs);
    if (which == 1 && d.contains("vocabulary")) {
        py::object vocab = d["vocabulary"];
        if (!d.contains("idf") || !is_ndarray(d["idf"]))
            throw py::value_error("stored TF-IDF vocabulary has no weights");
        py::array idf = py::reinterpret_borrow<py::array>(d["idf"]);
        // One weight per word: a vocabulary of 3 words needs weights of shape (3,).
        if (!PyDict_Check(vocab.ptr()) || idf.ndim() != 1 || idf.shape(0) != static_cast<py::ssize_t>(py::len(vocab)))
            throw py::value_error("stored TF-IDF vocabulary and weights do not match");
        const char k = idf.dtype().kind();
        if (k != 'f' && k != 'i' && k != 'u') throw py::value_error("stored TF-IDF weights are not numeric");
        require_finite(idf, "stored TF-IDF weights");
        // Indices come back as the integers they were saved as (NumPy's included); the
        // vectoriser gets plain ints, each column once.
        py::dict plain_vocab;
        // Marks the columns already taken. With as many words as weights, each column in range and
        // none used twice, the words cover the columns 0 to n-1 exactly. For {"a": 0, "b": 0} the
        // second word finds column 0 taken and is refused.
        std::vector<char> seen(static_cast<std::size_t>(idf.shape(0)), 0);
        for (auto item : py::reinterpret_borrow<py::dict>(vocab)) {
            if (!PyUnicode_Check(item.first.ptr()) || !is_integer(item.second))
                throw py::value_error("stored TF-IDF vocabulary has an entry that is not a word and a column: " +
                                      short_repr(item.first));
            IndexValue iv = index_value(item.second, "a TF-IDF column");
            if (iv.overflow || iv.value < 0 || iv.value >= idf.shape(0) || seen[static_cast<std::size_t>(iv.value)])
                throw py::value_error("stored TF-IDF vocabulary has an entry out of range: " + short_repr(item.first));
            seen[static_cast<std::size_t>(iv.value)] = 1;
            plain_vocab[item.first] = py::int_(iv.value);
        }
        // The vocabulary goes in before the weights because the vectoriser's idf_ setter compares
        // their length with the vocabulary it finds.
        vec.attr("vocabulary_") = plain_vocab;
        vec.attr("idf_") = idf;
    }
    return vec;
}

// Settings of a live object checked one by one: numbers stay finite numbers, flags flags,
// texts texts; a value of another kind than the live one is refused, as is a name that is
// neither a plain value of the object nor unknown to its class (methods, properties and
// collaborators are never replaced). `check` sees each (name, value) first and may
// convert or refuse it.
using SettingCheck = std::function<py::object(const std::string &, py::handle)>;

// A checked set of assignments waiting for apply_plan. A default plan has a null target, and the
// closures test for that to tell "nothing was planned" from a plan without values.
struct SettingsPlan {
    py::object target;
    py::dict values;
};

SettingsPlan plan_settings(py::handle obj, py::handle settings, const std::string &what,
                           const SettingCheck &check = nullptr) {
    SettingsPlan plan{py::reinterpret_borrow<py::object>(obj), py::dict()};
    // The plan returned here has a target but no values, so applying it changes nothing.
    if (settings.is_none()) return plan;
    if (!PyDict_Check(settings.ptr())) throw py::value_error("stored " + what + " settings are not an object");
    py::dict d = instance_dict(obj);
    py::handle cls = py::type::handle_of(obj);
    for (auto item : py::reinterpret_borrow<py::dict>(settings)) {
        // Entries that are not plain are passed over silently; they are not treated as errors.
        if (!PyUnicode_Check(item.first.ptr()) ||
            !(plain(item.second) || py::isinstance(item.second, numpy().attr("generic"))))
            continue;
        const std::string name = pystr(item.first);
        // Double-underscore names such as __class__ steer Python itself, and a name that is no
        // identifier cannot be an ordinary attribute. Both are skipped.
        if (name.empty() || name.rfind("__", 0) == 0 || !truthy(item.first.attr("isidentifier")())) continue;
        const bool known = d.contains(item.first);
        // For a name the object already has, its live value must be plain too, so a stored number
        // never replaces a list or a model. For a new name the class must not define it, or the
        // assignment would hide a method or run a property.
        const bool allowed = known ? (plain(d[item.first]) || py::isinstance(d[item.first], numpy().attr("generic")))
                                   : !py::hasattr(cls, item.first);
        // Such names are skipped without an error, whereas a value of the wrong kind under an
        // allowed name is refused further down.
        if (!allowed) continue;
        py::object v = py::reinterpret_borrow<py::object>(item.second);
        const std::string label = what + " setting '" + name + "'";
        // NumPy scalars may be flags, integers or floats. Complex numbers, dates and texts of
        // NumPy's own types stop the restore.
        if (py::isinstance(v, numpy().attr("generic")) && as_index(v.attr("ndim")) == 0) {
            const char k = py::reinterpret_borrow<py::dtype>(v.attr("dtype")).kind();
            if (k != 'b' && k != 'i' && k != 'u' && k != 'f') refuse_value(label, "is not a plain value", v);
        }
        if (is_number(v) && !std::isfinite(as_double(v))) refuse_value(label, "is not finite", v);
        if (known) {
            py::object live = d[item.first];
            const bool live_flag = PyBool_Check(live.ptr()) || py::isinstance(live, numpy().attr("bool_"));
            const bool v_flag = PyBool_Check(v.ptr()) || py::isinstance(v, numpy().attr("bool_"));
            // None on either side fits any kind, since an optional setting may be empty now and
            // filled later. Integers and floats count as one kind, so a live 0.1 accepts a stored
            // 1, but a live True refuses it.
            if (!live.is_none() && !v.is_none()) {
                if (live_flag != v_flag || (is_number(live) != is_number(v)) ||
                    (PyUnicode_Check(live.ptr()) != PyUnicode_Check(v.ptr())))
                    refuse_value(label, "is of another kind than " + short_repr(live), v);
            }
        }
        // Runs last, on a value that has passed the general tests, and what it returns is what the
        // plan keeps.
        if (check) v = check(name, v);
        plan.values[item.first] = v;
    }
    return plan;
}

// The target must not be null if there are values. Assignments go through setattr, so properties
// and __setattr__ hooks of the target take part.
void apply_plan(const SettingsPlan &plan) {
    for (auto item : plan.values) py::setattr(plan.target, item.first, item.second);
}

// The class count the restored models answer over: the MLP's outputs, else a classifying
// Transformer's; 0 when unknown.
std::int64_t class_count(const RestoreFit &fit) {
    // The last layer's output size is the class count: shapes (100, 32) and (32, 5) give 5. A size
    // of -1 stands for unknown and is passed over. A regression Transformer's outputs are not
    // classes, so it cannot supply the count.
    if (!fit.mlp_shapes.empty() && fit.mlp_shapes.back().second > 0) return fit.mlp_shapes.back().second;
    if (fit.tf_classes > 0 && !fit.tf_regression) return fit.tf_classes;
    return 0;
}

std::string range_text(std::int64_t classes) { return "[0, " + std::to_string(classes) + ")"; }

// label name -> class index: names are texts or integers, indices distinct and in range.
py::object label_map_of(py::handle v, std::int64_t classes, const char *what) {
    if (v.is_none()) return py::none();
    if (!PyDict_Check(v.ptr())) refuse_value(what, "is not a map of label names to classes", v);
    // Since no class may have two names, more entries than classes is already wrong, and the test
    // stops a large map before it is walked.
    if (classes > 0 && static_cast<std::int64_t>(py::len(v)) > classes)
        refuse_value(what, "has more entries than the " + std::to_string(classes) + " classes of the models", v);
    py::dict out;
    // Sized by the class count and indexed only after the range check has passed. With an unknown
    // count of 0 it is empty, and the upper bound and the test for repeated classes are both
    // skipped.
    std::vector<char> seen(static_cast<std::size_t>(std::max<std::int64_t>(classes, 0)), 0);
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
        if (!PyUnicode_Check(item.first.ptr()) && !is_integer(item.first))
            refuse_value(what, "has a label name that is neither text nor an integer", item.first);
        if (!is_integer(item.second)) refuse_value(what, "maps a label to something other than a class index", item.second);
        IndexValue iv = index_value(item.second, what);
        if (iv.overflow || iv.value < 0 || (classes > 0 && iv.value >= classes))
            refuse_value(what, "has a class index outside " + range_text(classes), item.second);
        if (classes > 0) {
            // With {"a": 1, "b": 1} the second entry finds class 1 already marked and is refused;
            // otherwise the map could not be turned round without losing a name.
            if (seen[static_cast<std::size_t>(iv.value)]) refuse_value(what, "gives one class two names", item.second);
            seen[static_cast<std::size_t>(iv.value)] = 1;
        }
        out[item.first] = py::int_(iv.value);
    }
    return out;
}

// class index -> label name.
py::object reverse_map_of(py::handle v, std::int64_t classes, const char *what) {
    // Two classes may carry the same name here, and classes may be missing. Whether the names
    // agree with the label map is left to check_parts_agree, which needs both maps in their
    // converted form.
    if (v.is_none()) return py::none();
    if (!PyDict_Check(v.ptr())) refuse_value(what, "is not a map of classes to label names", v);
    if (classes > 0 && static_cast<std::int64_t>(py::len(v)) > classes)
        refuse_value(what, "has more entries than the " + std::to_string(classes) + " classes of the models", v);
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(v)) {
        if (!is_integer(item.first)) refuse_value(what, "has a key that is not a class index", item.first);
        IndexValue iv = index_value(item.first, what);
        if (iv.overflow || iv.value < 0 || (classes > 0 && iv.value >= classes))
            refuse_value(what, "has a class index outside " + range_text(classes), item.first);
        if (!PyUnicode_Check(item.second.ptr()) && !is_integer(item.second))
            refuse_value(what, "names a class by something other than text or an integer", item.second);
        out[py::int_(iv.value)] = item.second;
    }
    return out;
}

// The pipeline's own attributes: each by what it may hold.
py::object pipeline_attr(const std::string &name, py::handle v, std::int64_t classes) {
    // Chooses a rule by attribute name and returns the value to assign, often converted. Names
    // without a rule, such as texts or intents, reach the end, where only a number that is not
    // finite is refused.
    const std::string what = "pipeline attribute '" + name + "'";
    constexpr std::int64_t kWidth = std::int64_t(1) << 24;
    if (name == "n_hash_dim") return count_in(v, what, 1, kWidth);
    if (name == "vocab_size" || name == "_PAD_IDX" || name == "_UNK_IDX") return count_in(v, what, 0, std::int64_t(1) << 31);
    if (name == "max_seq_len") return count_in(v, what, 1, 1 << 16);
    if (name == "lstm_n_samples") return count_in(v, what, 0, 100000);
    if (name == "transformer_d_model" || name == "transformer_heads" || name == "lstm_hidden_dim" ||
        name == "input_size" || name == "output_size")
        return count_in(v, what, 0, kWidth);
    if (name == "hidden") {
        // A list of layer widths stays a list and a tuple stays a tuple. Widths inside it must be
        // at least 1, as in [64, 32], while a single number may also be 0.
        if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            py::list out;
            for (py::handle h : v) out.append(count_in(h, what, 1, kWidth));
            return PyTuple_Check(v.ptr()) ? py::object(py::tuple(out)) : py::object(out);
        }
        return count_in(v, what, 0, kWidth);
    }
    if (name == "temperature") return number_in(v, what, 0.0, 1e6, true);
    if (name == "dropout_rate") return number_in(v, what, 0.0, 1.0, false, true);
    if (name == "confidence_threshold" || name == "peer_assistance_threshold" || name == "error_decay")
        return number_in(v, what, 0.0, 1.0);
    if (name == "final_conf_score") return number_in(v, what, -1e6, 1e6);
    if (name == "use_lstm" || name == "use_transformer") return flag(v, what);
    if (name == "hash_analyzer") return one_of(v, what, {"word", "char", "char_wb"});
    if (name == "hash_ngram_range") return ngram_range(v, what);
    if (name == "label_map") return label_map_of(v, classes, "label_map");
    if (name == "reverse_map" || name == "id_to_label") return reverse_map_of(v, classes, name.c_str());
    if (name == "vocab") {
        if (!PyDict_Check(v.ptr())) refuse_value(what, "is not a map of tokens to ids", v);
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            if (!PyUnicode_Check(item.first.ptr())) refuse_value(what, "has a token that is not text", item.first);
            // Ids are limited in range but may repeat; unlike the label map, this map is not
            // required to be one to one.
            out[item.first] = count_in(item.second, what, 0, std::int64_t(1) << 31);
        }
        return out;
    }
    if (name == "label_names") {
        if (v.is_none()) return py::none();
        if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr()) && !PyDict_Check(v.ptr()))
            refuse_value(what, "is not a list of names", v);
        if (classes > 0 && static_cast<std::int64_t>(py::len(v)) > classes)
            refuse_value(what, "has more entries than the " + std::to_string(classes) + " classes of the models", v);
        return py::reinterpret_borrow<py::object>(v);
    }
    if (is_number(v) && !std::isfinite(as_double(v))) refuse_value(what, "is not finite", v);
    return py::reinterpret_borrow<py::object>(v);
}

// The parts of one save describe one pipeline: the models answer the same classes, and the
// label map names each of them once, as the reverse maps do where they name a class.
// Anything else is a mix of saves or a hand edit, whose answers would carry wrong names.
void check_parts_agree(const py::dict &attrs, const RestoreFit &fit, std::int64_t classes) {
    const std::int64_t mlp_classes = fit.mlp_shapes.empty() ? -1 : fit.mlp_shapes.back().second;
    // The two models are compared only if both came from this save. A live model that was not
    // restored says nothing about whether the save is consistent.
    if (fit.mlp_saved && fit.tf_saved && !fit.tf_regression && mlp_classes > 0 && fit.tf_classes > 0 &&
        mlp_classes != fit.tf_classes)
        throw py::value_error("the save's MLP answers " + std::to_string(mlp_classes) + " classes and its Transformer " +
                              std::to_string(fit.tf_classes) + ": its parts are not of one pipeline");
    py::object label_map = attrs.contains("label_map") ? py::object(attrs["label_map"]) : py::object(py::none());
    // With no label map, or an empty one, there is nothing to compare the reverse maps with, so
    // the name checks end here.
    if (!PyDict_Check(label_map.ptr()) || py::len(label_map) == 0) return;
    // label_map_of has already ruled out too many entries and repeated classes, so this lower
    // bound leaves exactly one name per class. With 5 classes, a map of 4 names is refused.
    if (classes > 0 && static_cast<std::int64_t>(py::len(label_map)) < classes)
        refuse_value("label_map", "names " + std::to_string(py::len(label_map)) + " of the " + std::to_string(classes) +
                                      " classes of the models",
                     label_map);
    // Turns the map round to compare class by class. With label_map {"cat": 0}, a reverse map {0:
    // "dog"} is refused, while an entry for a class the label map lacks passes.
    py::dict name_of;
    for (auto item : py::reinterpret_borrow<py::dict>(label_map)) name_of[item.second] = item.first;
    for (const char *which : {"reverse_map", "id_to_label"}) {
        if (!attrs.contains(which)) continue;
        py::object rev = attrs[which];
        if (!PyDict_Check(rev.ptr())) continue;
        for (auto item : py::reinterpret_borrow<py::dict>(rev))
            if (name_of.contains(item.first) && !py::object(name_of[item.first]).equal(item.second))
                refuse_value(which, "names class " + pystr(item.first) + " " + short_repr(item.second) +
                                        " where the label_map names it " + short_repr(name_of[item.first]),
                             rev);
    }
}

// One packed array of a stored rows record: exactly `count` values once decompressed.
template <class T>
std::vector<T> unpacked(py::handle text, std::size_t count, const std::string &what, const char *part) {
    if (!PyUnicode_Check(text.ptr())) throw py::value_error(what + " have no " + part);
    py::object z;
    try {
        // With validate set, characters outside the base64 alphabet raise an error instead of
        // being skipped. That error is a kind of ValueError; other failures, such as running out
        // of memory, are passed on unchanged.
        z = py::module_::import("base64").attr("b64decode")(text, py::arg("validate") = true);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        throw py::value_error(what + ": their " + part + " are not base64");
    }
    const std::size_t bytes = count * sizeof(T);
    py::object inflate = py::module_::import("zlib").attr("decompressobj")();
    py::object raw;
    try {
        // The limit keeps a short text from expanding without bound. For 3 int32 values it is 13
        // bytes, so a longer stream shows itself by the extra byte. The added byte also matters
        // for a count of 0, because zlib takes a limit of 0 as no limit.
        raw = inflate.attr("decompress")(z, bytes + 1);  // at most one byte past what they must hold
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw py::value_error(what + ": their " + part + " do not decompress");
    }
    // Three things must hold: the exact length, a stream that reached its end, and no bytes left
    // over behind it. A cut-off stream could otherwise pass on length alone.
    if (py::len(raw) != bytes || !truthy(inflate.attr("eof")) || py::len(inflate.attr("unused_data")) != 0)
        throw py::value_error(what + ": their " + part + " do not hold " + std::to_string(count) + " values");
    std::vector<T> out(count);
    // Skipped for an empty array, whose data pointer may be null.
    if (bytes) std::memcpy(out.data(), PyBytes_AsString(raw.ptr()), bytes);
    return out;
}

// The most rows of a stored record and the most values of their dense form: a record within
// them is small beside the MLP whose input width it has.
constexpr std::int64_t kMaxStoredRows = std::int64_t(1) << 16;
// As doubles this is 256 MiB. It limits rows times width, so 65536 rows may be at most 512 wide.
constexpr std::int64_t kMaxStoredValues = std::int64_t(1) << 25;

// The rows lessons learn beside (or the earlier corrections), as a save keeps them: finite
// rows of the MLP's input width (they are training data, of whatever size a training takes,
// not weights), each with the name of a label of the save's map, at
// most `most` rows; None when the save has none. A save of an earlier release kept dense rows
// with class indices: its indices are named by that save's own label map (no map, no rows).
// Rows of another width than the MLP's are refused, unless `other_width_dropped`: earlier
// corrections of a network since replaced by one of another width are no longer read.
py::object lesson_rows_of(py::handle v, const RestoreFit &fit, std::int64_t classes, py::handle label_map,
                          std::int64_t most, const std::string &kind, bool other_width_dropped) {
    if (v.is_none()) return py::none();
    const std::string what = "the stored " + kind;
    auto refuse = [&](const std::string &why, py::handle bad) -> void {
        throw py::value_error(what + " " + why + ": " + short_repr(bad));
    };
    if (!PyDict_Check(v.ptr())) refuse("are not an object", v);
    py::dict d = py::reinterpret_borrow<py::dict>(v);
    // The first layer's input size is the width a row must have. -1 means no MLP is known, and the
    // width tests are then skipped.
    const std::int64_t mlp_width = fit.mlp_shapes.empty() ? -1 : fit.mlp_shapes.front().first;
    const bool have_map = PyDict_Check(label_map.ptr()) && py::len(label_map) > 0;
    py::list names;
    py::object X;
    if (!d.contains("form")) {
        // An earlier release's dense rows with class indices.
        py::object rows = d.attr("get")("X"), labels = d.attr("get")("labels");
        if (!is_ndarray(rows) || !is_ndarray(labels)) refuse("are not rows and class indices", v);
        py::array a = py::reinterpret_borrow<py::array>(rows), l = py::reinterpret_borrow<py::array>(labels);
        const char xk = a.dtype().kind(), lk = l.dtype().kind();
        if ((xk != 'f' && xk != 'i' && xk != 'u') || (lk != 'i' && lk != 'u') || a.ndim() != 2 || l.ndim() != 1 ||
            a.shape(0) != l.shape(0) || a.shape(0) == 0)
            throw py::value_error(what + " are not rows of numbers each with a class index (rows " +
                                  pystr(rows.attr("shape")) + ", labels " + pystr(labels.attr("shape")) + ")");
        require_finite(numpy().attr("asarray")(a, py::arg("dtype") = "float64"), what);
        // The lenient case must be tested before the refusal below, which would otherwise raise
        // for corrections the caller wants dropped.
        if (mlp_width >= 0 && a.shape(1) != mlp_width && other_width_dropped) return py::none();
        if (mlp_width >= 0 && a.shape(1) != mlp_width)
            throw py::value_error(what + " are " + std::to_string(a.shape(1)) + " wide, not the MLP's " +
                                  std::to_string(mlp_width) + " inputs");
        py::object idx = numpy().attr("asarray")(l, py::arg("dtype") = "int64");
        // min and max raise on an empty array; the check above has already refused zero rows.
        if (classes > 0 && (as_index(idx.attr("min")()) < 0 || as_index(idx.attr("max")()) >= classes))
            throw py::value_error(what + " name a class outside " + range_text(classes));
        // Placed after the checks, so malformed rows are still refused when there is no map to
        // name them by.
        if (!have_map) return py::none();
        py::dict name_of;
        // Turns class indices into names: with the map {"cat": 0, "dog": 1}, labels [1, 0] become
        // ["dog", "cat"]. One class without a name gives up all the rows, since names and rows
        // must stay in step.
        for (auto item : py::reinterpret_borrow<py::dict>(label_map)) name_of[item.second] = item.first;
        for (py::handle i : idx.attr("tolist")()) {
            if (!name_of.contains(i)) return py::none();  // a class the save's map does not name
            names.append(name_of[i]);
        }
        X = numpy().attr("array")(a, py::arg("dtype") = "float64");
    } else {
        if (!py::str(kSparseRows).equal(d["form"])) refuse("are in a form this release does not read", d["form"]);
        const std::int64_t n = as_index(count_in(d.attr("get")("rows"), "row count of the " + kind, 1, most));
        const std::int64_t w = as_index(count_in(d.attr("get")("width"), "width of the " + kind, 1, std::int64_t(1) << 24));
        if (mlp_width >= 0 && w != mlp_width && other_width_dropped) return py::none();
        if (mlp_width >= 0 && w != mlp_width)
            throw py::value_error(what + " are " + std::to_string(w) + " wide, not the MLP's " +
                                  std::to_string(mlp_width) + " inputs");
        // Tested before the dense array is allocated. The row and width limits alone are not
        // enough: 65536 rows of width 1024 pass both but would need 67108864 values.
        if (n * w > kMaxStoredValues)
            throw py::value_error(what + " would take more than " + std::to_string(kMaxStoredValues) + " values");
        py::object labels = d.attr("get")("labels");
        if (!PyList_Check(labels.ptr()) || static_cast<std::int64_t>(py::len(labels)) != n)
            throw py::value_error(what + " do not name a label for each of their " + std::to_string(n) + " rows");
        for (py::handle name : labels) {
            if (!PyUnicode_Check(name.ptr()) && !is_integer(name))
                refuse("name a label by something other than text or an integer", name);
            // Without a label map any text or integer name is taken, because there is nothing to
            // compare it with.
            if (have_map && !label_map.contains(name)) refuse("name a label the save's label_map lacks", name);
            names.append(name);
        }
        // The counts have to be read first: their sum is the only record of how many columns and
        // values follow.
        const std::vector<std::int32_t> counts = unpacked<std::int32_t>(d.attr("get")("counts"), std::size_t(n), what, "counts");
        std::int64_t nnz = 0;
        for (std::int32_t c : counts) {
            if (c < 0 || c > w) throw py::value_error(what + " give a row more values than its width");
            nnz += c;
        }
        const std::vector<std::int32_t> columns = unpacked<std::int32_t>(d.attr("get")("columns"), std::size_t(nnz), what, "columns");
        const std::vector<double> values = unpacked<double>(d.attr("get")("values"), std::size_t(nnz), what, "values");
        darr dense = new_array({n, w});
        // The loop below writes only the stored entries, so the remaining cells must be zero
        // beforehand.
        std::fill(dense.mutable_data(), dense.mutable_data() + n * w, 0.0);
        // k runs on across the rows and is never reset, because columns and values are stored end
        // to end. Counts [1, 2] with columns [1, 0, 2] and values [2, 1, 3] at width 3 give back
        // the rows [0, 2, 0] and [1, 0, 3].
        std::size_t k = 0;
        for (std::int64_t r = 0; r < n; ++r) {
            std::int32_t last = -1;
            for (std::int32_t j = 0; j < counts[std::size_t(r)]; ++j, ++k) {
                const std::int32_t c = columns[k];
                const double x = values[k];
                // last starts at -1, so column 0 is accepted first, while a negative column, a
                // repeated one and one that goes back all fail the same comparison.
                if (c <= last || c >= w) throw py::value_error(what + " give a row's columns out of order or past its width");
                if (!std::isfinite(x)) throw py::value_error(what + " are not finite");
                dense.mutable_data()[r * w + c] = x;
                last = c;
            }
        }
        X = dense;
    }
    py::dict out;
    out["X"] = X;
    out["labels"] = names;
    return out;
}

}  // namespace

// Checks a decoded state against the pipeline and the models in fit, and returns the changes as
// closures. The caller decides when to run them; an exception from a check means no closure was
// handed out and none of these assignments was made.
StateStage stage_pipeline_state(py::handle pipeline, py::handle state_h, const RestoreFit &fit) {
    if (!PyDict_Check(state_h.ptr())) throw py::value_error("the stored pipeline state is not an object");
    py::dict state = py::reinterpret_borrow<py::dict>(state_h);
    const std::int64_t classes = class_count(fit);
    // Everything is checked and built first; the pipeline changes only in apply().
    py::dict attrs = section(state, "attributes");
    // The staged values are held by shared pointers because std::function copies its closure; the
    // copies then share one set of values.
    auto set_attrs = std::make_shared<py::dict>();
    for (const char *name : kPipelineAttrs)
        if (attrs.contains(name)) (*set_attrs)[name] = pipeline_attr(name, attrs[name], classes);
    // Runs on the converted attributes, whose class indices are plain ints by now, so the lookups
    // in the turned-round map work.
    check_parts_agree(*set_attrs, fit, classes);
    py::dict vec_state = section(state, "vectorizers");
    auto vecs = std::make_shared<std::array<py::object, 2>>();
    for (std::size_t i = 0; i < 2; ++i) {
        (*vecs)[i] = py::none();
        if (vec_state.contains(kVectorizers[i])) (*vecs)[i] = vectorizer_from(vec_state[kVectorizers[i]], i);
    }
    // The hashed rows the MLP reads: a stored width must be the pipeline's or the MLP's own.
    if (!(*vecs)[0].is_none()) {
        // The width matters because these hashed rows feed the MLP's first layer. The pipeline's
        // width is the stored n_hash_dim if the save has one, otherwise the live one.
        const std::int64_t width = as_index((*vecs)[0].attr("n_features"));
        py::object hash_dim = set_attrs->contains("n_hash_dim") ? py::object((*set_attrs)["n_hash_dim"])
                                                               : py::getattr(pipeline, "n_hash_dim", py::none());
        const std::int64_t mlp_in = fit.mlp_shapes.empty() ? -1 : fit.mlp_shapes.front().first;
        // One match is enough: a width of 4096 passes with n_hash_dim 4096 or with an MLP of 4096
        // inputs. It also passes when neither is known, since nothing contradicts it.
        const bool fits = (!hash_dim.is_none() && is_integer(hash_dim) && as_index(hash_dim) == width) || mlp_in == width ||
                          (hash_dim.is_none() && mlp_in < 0);
        if (!fits)
            throw py::value_error("stored hashing_vectorizer width " + std::to_string(width) +
                                  " fits neither the pipeline's n_hash_dim " + short_repr(hash_dim) +
                                  " nor the MLP's inputs " + std::to_string(mlp_in));
    }
    py::object bins = state.attr("get")("label_bins");
    require_dict_or_none(bins, "label bins");
    py::object memory = state.attr("get")("memory");
    require_dict_or_none(memory, "pipeline memory");
    py::object answers = state.attr("get")("answer_cache");
    require_dict_or_none(answers, "verified answers");
    py::object ens = state.attr("get")("ensemble");
    require_dict_or_none(ens, "ensemble state");
    // The data the saved models learned (a save of an earlier release records none): only
    // carried on, so a save after this restore records it again; a malformed one is dropped.
    py::object trained_on = state.attr("get")(answers::kTrainingDataKey);
    // The kept rows and the lessons are named by the label map this restore leaves in force.
    py::object restored_map = set_attrs->contains("label_map") ? py::object((*set_attrs)["label_map"])
                                                               : py::getattr(pipeline, "label_map", py::none());
    // With a known class count the row limit is the smaller of lesson_rows_most and 65536;
    // otherwise it is 65536. These rows must have the MLP's width, or the restore is refused.
    py::object lesson_rows =
        lesson_rows_of(state.attr("get")(answers::kLessonRowsAttr), fit, classes, restored_map,
                       classes > 0 ? std::min(kMaxStoredRows, std::int64_t(answers::lesson_rows_most(long(classes)))) : kMaxStoredRows,
                       "rows lessons learn beside", false);
    // The final true lets corrections of another width be dropped as None, where rows of another
    // width above stop the restore.
    py::object corrections = lesson_rows_of(state.attr("get")(answers::kLessonCorrectionsAttr), fit, classes,
                                            restored_map, answers::kLessonCorrectionsKept,
                                            "corrections lessons learn beside", true);
    // An earlier release's lessons are taken out of the memory into the table.
    const answers::SavedLessons lessons = answers::lessons_from_save(
        state.attr("get")(kLessonsKey), state.attr("get")(kLessonPrintsKey), memory, restored_map, classes);

    StateStage out;
    out.engine = py::none();
    // A pipeline that had an LSTM engine gets one again (a fresh process has none yet);
    // the LSTM record then brings its calibration.
    py::object engine_st = state.attr("get")("lstm_engine");
    require_dict_or_none(engine_st, "LSTM engine settings");
    py::object net = fit.lstm_net;
    // Keeps a null target unless an engine is built below; apply uses it only together with a new
    // engine.
    auto engine_plan = std::make_shared<SettingsPlan>();
    const SettingCheck engine_check = [](const std::string &name, py::handle v) -> py::object {
        const std::string what = "LSTM engine setting '" + name + "'";
        if (name == "dropout") return number_in(v, what, 0.0, 1.0, false, true);
        if (name == "n_samples") return count_in(v, what, 1, 100000);
        return py::reinterpret_borrow<py::object>(v);
    };
    // An engine is built only if the save had one, the pipeline has none and there is an LSTM
    // network to give it. An engine already in place is kept, and its stored settings are not
    // applied.
    if (!engine_st.is_none() && component(pipeline, "lstm_engine").is_none() && !net.is_none()) {
        py::dict es = py::reinterpret_borrow<py::dict>(engine_st);
        // The two constructor arguments are checked before the engine exists, with 0.1 and 50 for
        // a record that lacks them. The remaining settings follow through plan_settings.
        py::object dropout = engine_check("dropout", es.attr("get")("dropout", py::float_(0.1)));
        py::object n_samples = engine_check("n_samples", es.attr("get")("n_samples", py::int_(50)));
        // NumPy's global generator is put back on both the normal and the failing path, so
        // building the engine does not shift the random numbers that other code draws later.
        py::object rng = np_random().attr("get_state")();
        try {
            out.engine = pkg_attr("LSTMEngine")(pipeline, net, py::arg("dropout") = dropout,
                                                py::arg("n_samples") = n_samples);
        } catch (...) {
            np_random().attr("set_state")(rng);
            throw;
        }
        np_random().attr("set_state")(rng);
        *engine_plan = plan_settings(out.engine, es, "LSTM engine", engine_check);
    }
    py::object ensemble = component(pipeline, "ensemble");
    auto ens_plan = std::make_shared<SettingsPlan>();
    auto ens_values = std::make_shared<py::dict>();
    if (!ens.is_none() && !ensemble.is_none()) {
        py::dict e = py::reinterpret_borrow<py::dict>(ens);
        if (e.contains("settings") && PyDict_Check(e["settings"].ptr()))
            *ens_plan = plan_settings(ensemble, without_place(e["settings"]), "ensemble");
        // Only values the live ensemble has an attribute for are taken, so the restore adds no new
        // attributes this way.
        for (const char *k : {"memory", "calibration_history", "error_counts", "pred_counts", "self_attn_weights",
                              "member_weights", "member_accuracy"})
            if (e.contains(k) && py::hasattr(ensemble, k)) (*ens_values)[k] = e[k];
        // Its arrays are held to what answers give: counts of answers, and attention weights.
        for (const char *k : {"error_counts", "pred_counts", "self_attn_weights"}) {
            // None and other values that are not arrays pass unchanged. Attention weights are
            // replaced by what float_weights returns, while the two count arrays are only checked
            // and stay as stored.
            if (!ens_values->contains(k) || !is_ndarray((*ens_values)[k])) continue;
            py::array a = py::reinterpret_borrow<py::array>((*ens_values)[k]);
            const std::string what = std::string("the stored ensemble's ") + k;
            if (std::string(k) == "self_attn_weights")
                (*ens_values)[k] = float_weights(a, what);
            else
                require_counts(a, what);
        }
    }

    // The models' own running settings go to the models this restore leaves in place.
    auto tf_plan = std::make_shared<SettingsPlan>();
    auto tf_cache = std::make_shared<py::dict>();
    py::dict tf_sec = section(state, "transformer");
    if (!fit.tf.is_none() && tf_sec.size() > 0) {
        const RestoreFit f = fit;
        const SettingCheck tf_check = [f](const std::string &name, py::handle v) -> py::object {
            const std::string what = "Transformer setting '" + name + "'";
            // The structural settings have to equal what the stored weights show. If the weights
            // are 128 wide, a stored d_model of 64 is refused, because the model would split its
            // arrays wrongly.
            auto must_be = [&](std::int64_t want) -> py::object {
                py::object n = count_in(v, what, 0, std::int64_t(1) << 31);
                if (as_index(n) != want) refuse_value(what, "does not fit the stored weights (" + std::to_string(want) + ")", v);
                return n;
            };
            if (name == "d_model") return must_be(f.tf_width);
            if (name == "n_heads") return must_be(f.tf_heads);
            if (name == "head_dim") return must_be(f.tf_head_dim);
            if (name == "num_classes") return must_be(f.tf_classes);
            if (name == "vocab_size") return must_be(f.tf_vocab);
            if (name == "n_features") {
                // A negative count marks a model without an input projection, for which None is
                // the only fitting value.
                if (f.tf_features < 0) {
                    if (!v.is_none()) refuse_value(what, "does not fit a model without an input projection", v);
                    return py::none();
                }
                return must_be(f.tf_features);
            }
            if (name == "task") {
                py::object t = one_of(v, what, {"classification", "regression"});
                // The task must agree with the output layer: "regression" fits only when fit says
                // regression, and "classification" only when it does not.
                if ((pystr(t) == "regression") != f.tf_regression) refuse_value(what, "does not fit the stored output layer", v);
                return t;
            }
            if (name == "input_kind") return one_of(v, what, {"tokens", "features"});
            if (name == "attn_dropout_rate" || name == "ffn_dropout_rate") return number_in(v, what, 0.0, 1.0, false, true);
            if (name == "alpha" || name == "mix_alpha") return number_in(v, what, 0.0, 1.0);
            if (name == "transformer_lr" || name == "weight_decay") return number_in(v, what, 0.0, 1e6);
            if (name == "temperature") return number_in(v, what, 0.0, 1e6, true);
            return py::reinterpret_borrow<py::object>(v);
        };
        if (tf_sec.contains("settings")) *tf_plan = plan_settings(fit.tf, tf_sec["settings"], "Transformer", tf_check);
        if (tf_sec.contains("cache")) {
            py::object c = tf_sec["cache"];
            require_dict_or_none(c, "Transformer cache");
            if (!c.is_none())
                for (auto item : py::reinterpret_borrow<py::dict>(c)) {
                    const std::string k = pystr(item.first);
                    if (k == "alpha" || k == "mix_alpha")
                        (*tf_cache)[item.first] = item.second.is_none()
                                                      ? py::object(py::none())
                                                      : number_in(item.second, "Transformer cache '" + k + "'", 0.0, 1.0);
                }
        }
        // A fitted target memory: its archive and settings are read here; the model takes it
        // once its weights are in.
        py::object text = tf_sec.attr("get")("target_memory");
        if (!text.is_none()) {
            if (!PyUnicode_Check(text.ptr()) || !py::hasattr(fit.tf, "target_memory_from_bytes"))
                throw py::value_error("the stored target memory has no Transformer to go to");
            py::object blob = py::module_::import("base64").attr("b64decode")(text, py::arg("validate") = true);
            // The archive is opened here only to check it: the five members must exist, and the
            // four numeric ones must be finite. The caller receives the original bytes, and the
            // model reads those itself.
            py::dict members = read_archive(blob);
            for (const char *k : {"keys", "targets", "mu", "sd", "meta"})
                if (!members.contains(k)) throw py::value_error(std::string("the stored target memory has no ") + k);
            for (const char *k : {"keys", "targets", "mu", "sd"}) {
                py::array a = py::reinterpret_borrow<py::array>(members[k]);
                const char kind = a.dtype().kind();
                if (kind != 'f' && kind != 'i' && kind != 'u')
                    throw py::value_error(std::string("the stored target memory's ") + k + " is not numeric");
                require_finite(a, std::string("the stored target memory's ") + k);
            }
            py::object meta = json_loads(py::str(members["meta"]));
            if (!PyDict_Check(meta.ptr()) || !PyDict_Check(meta.attr("get")("cfg").ptr()))
                throw py::value_error("the stored target memory's settings are not an object");
            out.target_blob = blob;
        }
    }
    auto mlp_plan = std::make_shared<SettingsPlan>();
    auto layer_plans = std::make_shared<std::vector<SettingsPlan>>();
    py::dict mlp_sec = section(state, "mlp");
    if (!fit.mlp.is_none() && mlp_sec.size() > 0) {
        const SettingCheck mlp_check = [](const std::string &name, py::handle v) -> py::object {
            const std::string what = "MLP setting '" + name + "'";
            if (name == "error_decay") return v.is_none() ? py::object(py::none()) : number_in(v, what, 0.0, 1.0);
            return py::reinterpret_borrow<py::object>(v);
        };
        if (mlp_sec.contains("settings")) *mlp_plan = plan_settings(fit.mlp, mlp_sec["settings"], "MLP", mlp_check);
        py::object layers_st = mlp_sec.attr("get")("layers");
        py::list layers(fit.mlp.attr("layers"));
        // Layer settings are matched by position, so with a different number of layers none of
        // them can be assigned reliably, and they are all left out.
        if (PyList_Check(layers_st.ptr()) && py::len(layers_st) == layers.size()) {
            std::size_t i = 0;
            for (py::handle l : layers_st) {
                // The index advances before the continue below, so an entry that is not an object
                // cannot shift the layers after it.
                const std::size_t at = i++;
                py::object layer = layers[at];
                if (!PyDict_Check(l.ptr())) continue;
                py::dict ld = py::reinterpret_borrow<py::dict>(l);
                // If fit has no shape for this layer, both sizes are -1, and the size check then
                // accepts any count in range.
                const std::pair<std::int64_t, std::int64_t> shape =
                    at < fit.mlp_shapes.size() ? fit.mlp_shapes[at] : std::pair<std::int64_t, std::int64_t>{-1, -1};
                const std::string label = "MLP layer " + std::to_string(at);
                const SettingCheck layer_check = [shape, label](const std::string &name, py::handle v) -> py::object {
                    const std::string what = label + " setting '" + name + "'";
                    // want has three meanings: -2 for a setting that is not a size, -1 for a size
                    // nobody knows, and 0 or more for the size the weights demand. For weights of
                    // shape (32, 5), input_size must be 32 and output_size 5.
                    const std::int64_t want = name == "input_size" ? shape.first : name == "output_size" ? shape.second : -2;
                    if (want == -2) return py::reinterpret_borrow<py::object>(v);
                    // An empty size is fine only while the true size is unknown; once the weights
                    // fix it, None would contradict them.
                    if (v.is_none()) {
                        if (want >= 0) refuse_value(what, "does not fit the stored weights (" + std::to_string(want) + ")", v);
                        return py::none();
                    }
                    py::object n = count_in(v, what, 0, std::int64_t(1) << 31);
                    if (want >= 0 && as_index(n) != want)
                        refuse_value(what, "does not fit the stored weights (" + std::to_string(want) + ")", v);
                    return n;
                };
                if (ld.contains("settings") && PyDict_Check(ld["settings"].ptr()))
                    layer_plans->push_back(plan_settings(layer, ld["settings"], label, layer_check));
                // These two helper objects of a layer get only the general checks of
                // plan_settings. They are updated in place, so a layer without one does not
                // receive one.
                for (const char *k : {"qcfg", "in_obs"}) {
                    py::object target = py::getattr(layer, k, py::none());
                    if (!target.is_none() && ld.contains(k) && PyDict_Check(ld[k].ptr()))
                        layer_plans->push_back(plan_settings(target, ld[k], label + " " + k));
                }
            }
        }
    }

    // The closures need a counted reference: the pipeline argument is a bare handle and would not
    // keep the object alive until they run.
    py::object owner = py::reinterpret_borrow<py::object>(pipeline);
    py::object new_engine = out.engine;
    // Makes the pipeline-side changes. The assignments follow one another with no undo, which is
    // why refusals belong in the staging above and not here.
    out.apply = [=] {
        for (auto item : *set_attrs) py::setattr(owner, item.first, item.second);
        answers::adopt_training_record(owner, trained_on);
        // Assigned even when None, so rows and corrections from the training being replaced do not
        // stay behind with the restored models.
        py::setattr(owner, answers::kLessonRowsAttr, lesson_rows);
        py::setattr(owner, answers::kLessonCorrectionsAttr, corrections);
        answers::adopt_lessons(owner, lessons);
        if (!lessons.retired.empty()) print_line(lessons.retired);
        for (std::size_t i = 0; i < 2; ++i)
            if (!(*vecs)[i].is_none()) py::setattr(owner, kVectorizers[i], (*vecs)[i]);
        py::object cache = component(owner, "cache");
        // The bins go into the pipeline's existing cache dictionary, whose other entries stay.
        // Without such a dictionary they are not applied.
        if (!bins.is_none() && PyDict_Check(cache.ptr())) cache[py::str("label_bins")] = bins;
        if (!memory.is_none()) {
            // Swapped under the same lock the save holds while reading the memory, so other
            // holders of the lock see either the old memory or the new one.
            MemoryLockHold hold(owner);
            py::setattr(owner, "memory", memory);
        }
        py::object acl = component(owner, "accurate_cache_lookup");
        if (!answers.is_none() && !acl.is_none()) {
            py::dict a = py::reinterpret_borrow<py::dict>(answers);
            for (const char *k : {"cache", "exact_hash_index"})
                if (a.contains(k) && PyDict_Check(a[k].ptr())) py::setattr(acl, k, a[k]);
        }
        if (!new_engine.is_none()) {
            // The engine gets its settings before the pipeline can see it, so it never appears
            // there half configured.
            apply_plan(*engine_plan);
            py::setattr(owner, "lstm_engine", new_engine);
        }
        if (ens_plan->target) apply_plan(*ens_plan);
        if (!ensemble.is_none())
            for (auto item : *ens_values) py::setattr(ensemble, item.first, item.second);
    };
    // Kept apart from apply because these changes go to the models themselves, so the caller can
    // run the two at different points of a restore.
    out.apply_models = [=] {
        if (tf_plan->target) apply_plan(*tf_plan);
        if (tf_cache->size() > 0) {
            // A record may hold cache values without settings, and the plan's target is null then;
            // the model is taken from fit instead. Only the two blend weights are written into the
            // cache.
            py::object c = py::getattr(tf_plan->target ? tf_plan->target : fit.tf, "cache", py::none());
            if (PyDict_Check(c.ptr()))
                for (auto item : *tf_cache) c[item.first] = item.second;
        }
        if (mlp_plan->target) apply_plan(*mlp_plan);
        for (const SettingsPlan &p : *layer_plans) apply_plan(p);
    };
    return out;
}

}  // namespace cim::storage
