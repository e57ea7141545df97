// The Transformer weight archive: its 19 arrays in one compressed archive stored as a
// BLOB row of the weight table. A load checks every entry against the live model before
// it assigns any, so a refused archive leaves the model as it was.
#include <array>
#include <vector>

#include "core/aside.hpp"
#include "core/checks.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

constexpr const char *kInsertTf =
    "INSERT INTO weight_storage\n(memory_name, model_type, weights, is_active)\nVALUES (?, ?, ?, ?)";
constexpr const char *kRetireTf =
    "UPDATE weight_storage SET is_active = 0\nWHERE memory_name = ?\nAND model_type = 'transformer'\n"
    "AND is_active = 1 AND id != last_insert_rowid()";
constexpr const char *kNewestTf =
    "SELECT weights FROM weight_storage\nWHERE memory_name = ? AND model_type = 'transformer' AND is_active = 1\n"
    "ORDER BY id DESC LIMIT 1";

// How a stored entry must compare with the live array it replaces.
enum class Fit {
    Same,        // the live shape
    Rows,        // any row count, the live width (the vocabulary may grow)
    Cols,        // the live row count, any column count (the class count may grow)
    OutputBias,  // as many entries as the stored classifier has columns
    Proj,        // the input projection: follows the archive
    ProjBias,
};

struct Entry {
    const char *key;
    const char *attr;
    Fit fit;
};

constexpr std::array<Entry, 19> kEntries{{
    {"token_embedding", "token_embedding", Fit::Rows},
    {"pos_embedding", "pos_embedding", Fit::Same},
    {"W_q", "W_q", Fit::Same},
    {"W_k", "W_k", Fit::Same},
    {"W_v", "W_v", Fit::Same},
    {"proj", "input_proj", Fit::Proj},
    {"proj_bias", "input_proj_bias", Fit::ProjBias},
    {"W_q_fixed", "W_q_fixed", Fit::Same},
    {"W_k_fixed", "W_k_fixed", Fit::Same},
    {"W_v_fixed", "W_v_fixed", Fit::Same},
    {"W_o", "W_o", Fit::Same},
    {"ffn1", "ffn1", Fit::Same},
    {"ffn2", "ffn2", Fit::Same},
    {"ln1_scale", "ln1_scale", Fit::Same},
    {"ln1_shift", "ln1_shift", Fit::Same},
    {"ln2_scale", "ln2_scale", Fit::Same},
    {"ln2_shift", "ln2_shift", Fit::Same},
    {"output", "output", Fit::Cols},
    {"output_bias", "output_bias", Fit::OutputBias},
}};

bool numeric(const py::array &a) {
    const char k = a.dtype().kind();
    return k == 'f' || k == 'i' || k == 'u';
}

// The archive of the live model; an absent input projection travels as 0-size entries.
py::bytes build_archive(py::handle model) {
    py::dict arrays;
    for (const Entry &e : kEntries) {
        py::object v = model.attr(e.attr);
        if (v.is_none() && (e.fit == Fit::Proj || e.fit == Fit::ProjBias)) {
            py::object shape = e.fit == Fit::Proj ? py::object(py::make_tuple(0, 0)) : py::object(py::make_tuple(0));
            arrays[e.key] = numpy().attr("zeros")(shape, py::arg("dtype") = numpy().attr("float64"));
            continue;
        }
        py::array a = numpy().attr("asarray")(v);
        if (!numeric(a))
            throw py::type_error(std::string("Transformer attribute '") + e.attr + "' is not a numeric array: " +
                                 short_repr(v));
        arrays[e.key] = a;
    }
    return archive_bytes(arrays);
}

std::vector<py::ssize_t> shape_vec(const py::array &a) { return {a.shape(), a.shape() + a.ndim()}; }

[[noreturn]] void refuse(const Entry &e, const py::array &got, const std::string &want) {
    throw py::value_error(std::string("archive entry '") + e.key + "' has shape " + pystr(got.attr("shape")) +
                          ", the model needs " + want);
}

// Every entry checked against the live model, in table order; the values to assign.
std::vector<py::object> stage(py::handle model, const py::dict &archive) {
    std::vector<py::array> got;
    for (const Entry &e : kEntries) {
        if (!archive.contains(e.key)) throw py::key_error(std::string(e.key) + " is not a file in the archive");
        py::array a = py::reinterpret_borrow<py::array>(archive[e.key]);
        if (!numeric(a))
            throw py::value_error(std::string("archive entry '") + e.key + "' is not numeric (dtype " +
                                  pystr(a.dtype()) + ")");
        // The model computes in float64: an integer entry is an edit, not a save.
        got.push_back(float_weights(a, std::string("archive entry '") + e.key + "'"));
    }
    const py::array &proj = got[5], &proj_bias = got[6], &output = got[17];
    const bool no_proj = proj.size() == 0 && proj_bias.size() == 0;
    std::vector<py::object> out;
    for (std::size_t i = 0; i < kEntries.size(); ++i) {
        const Entry &e = kEntries[i];
        const py::array &a = got[i];
        std::vector<py::ssize_t> s = shape_vec(a);
        if (e.fit == Fit::Proj || e.fit == Fit::ProjBias) {
            if (no_proj) {
                out.push_back(py::none());
                continue;
            }
            // A projection maps feature rows to the model width: (features, width) and (width,).
            const py::ssize_t width = py::array(numpy().attr("asarray")(model.attr("W_o"))).shape(0);
            if (e.fit == Fit::Proj && (a.ndim() != 2 || a.shape(0) == 0 || a.shape(1) != width))
                refuse(e, a, "(features, " + std::to_string(width) + ")");
            if (e.fit == Fit::ProjBias && (a.ndim() != 1 || a.shape(0) != width))
                refuse(e, a, "(" + std::to_string(width) + ",)");
            out.push_back(a);
            continue;
        }
        std::vector<py::ssize_t> live = shape_vec(py::array(numpy().attr("asarray")(model.attr(e.attr))));
        switch (e.fit) {
            case Fit::Same:
                if (s != live) raise_shape_mismatch((std::string("archive entry ") + e.key).c_str(), a, live);
                break;
            case Fit::Rows:
                if (a.ndim() != 2 || live.size() != 2 || a.shape(0) == 0 || a.shape(1) != live[1])
                    refuse(e, a, "(tokens, " + (live.size() == 2 ? std::to_string(live[1]) : "width") + ")");
                break;
            case Fit::Cols:
                if (a.ndim() != 2 || live.size() != 2 || a.shape(1) == 0 || a.shape(0) != live[0])
                    refuse(e, a, "(" + (live.size() == 2 ? std::to_string(live[0]) : "width") + ", classes)");
                break;
            case Fit::OutputBias:
                if (a.ndim() != 1 || a.shape(0) != output.shape(output.ndim() - 1))
                    refuse(e, a, "(" + std::to_string(output.shape(output.ndim() - 1)) + ",) to match 'output'");
                break;
            default:
                break;
        }
        out.push_back(a);
    }
    return out;
}

// A Transformer shaped as the archive describes, for a pipeline that has none yet (a fresh
// process): vocabulary and width from the token embedding, heads from W_q, classes from the
// output layer, features from the input projection. NumPy's process-wide generator is left
// where it was: the stored arrays replace every drawn one.
py::object model_for(const py::dict &archive) {
    for (const char *k : {"token_embedding", "W_q", "output", "proj"})
        if (!archive.contains(k)) throw py::key_error(std::string(k) + " is not a file in the archive");
    py::array emb = py::reinterpret_borrow<py::array>(archive["token_embedding"]);
    py::array wq = py::reinterpret_borrow<py::array>(archive["W_q"]);
    py::array out = py::reinterpret_borrow<py::array>(archive["output"]);
    py::array proj = py::reinterpret_borrow<py::array>(archive["proj"]);
    if (emb.ndim() != 2 || wq.ndim() != 3 || out.ndim() != 2 || emb.shape(0) < 1 || wq.shape(0) < 1 ||
        out.shape(1) < 1 || emb.shape(1) != out.shape(0) || wq.shape(1) != emb.shape(1) ||
        wq.shape(0) * wq.shape(2) != emb.shape(1))
        throw py::value_error("the archive's shapes do not describe one Transformer (token_embedding " +
                              pystr(emb.attr("shape")) + ", W_q " + pystr(wq.attr("shape")) + ", output " +
                              pystr(out.attr("shape")) + ")");
    const bool has_proj = proj.size() > 0;
    if (has_proj && proj.ndim() != 2) throw py::value_error("the archive's input projection is not a matrix");
    py::object n_features = has_proj ? py::object(py::int_(proj.shape(0))) : py::object(py::none());
    const bool regression = has_proj && out.shape(1) == 1;
    py::object rng = np_random().attr("get_state")();
    py::object model;
    try {
        model = pkg_attr("Transformer")(py::int_(emb.shape(0)), py::arg("d_model") = py::int_(emb.shape(1)),
                                        py::arg("n_heads") = py::int_(wq.shape(0)),
                                        py::arg("num_classes") = py::int_(out.shape(1)),
                                        py::arg("n_features") = n_features,
                                        py::arg("task") = regression ? "regression" : "classification");
    } catch (...) {
        np_random().attr("set_state")(rng);
        throw;
    }
    np_random().attr("set_state")(rng);
    return model;
}

}  // namespace

py::bytes transformer_archive(py::handle model) { return build_archive(model); }

RowStatements transformer_rows() { return {kRetireTf, kNewestTf, false}; }

StagedModel stage_transformer(py::handle pipeline, const py::dict &entries) {
    if (!entries.contains("W_q")) throw py::key_error("W_q is not a file in the archive");
    py::array wq = py::reinterpret_borrow<py::array>(entries["W_q"]);
    if (wq.ndim() == 0 || wq.shape(0) == 0) throw py::value_error("incomplete data: W_q has no rows");
    StagedModel out;
    out.model = py::getattr(pipeline, "model2", py::none());
    // No Transformer yet: one is built as the archive describes, and becomes the pipeline's
    // only once every entry fits it.
    out.built = out.model.is_none();
    if (out.built) out.model = model_for(entries);
    auto values = std::make_shared<std::vector<py::object>>(stage(out.model, entries));
    py::object model = out.model, owner = py::reinterpret_borrow<py::object>(pipeline);
    const bool built = out.built;
    out.apply = [values, model, owner, built] {
        for (std::size_t i = 0; i < kEntries.size(); ++i) model.attr(kEntries[i].attr) = (*values)[i];
        if (built) {
            py::setattr(owner, "model2", model);
            print_line("[||] Transformer built from the stored archive.");
        }
    };
    return out;
}

py::object ms_save_transformer_weights(py::object self, py::object memory_name) {
    // A save writes one state of the pipeline: it waits for a training under way (and a
    // training waits for it).
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    require_text_name(memory_name);
    constexpr const char *failed = "[!] Transformer weight save failed: ";
    const ModelStorage &st = state(self);
    py::object model = self.attr("pipeline").attr("model2");
    auto conn = save_step(failed, [&] { return open_located(self, OpenMode::ReadWrite); });
    try {
        // The archive as the restore reads it, checked as the restore checks it: a save the
        // restore would refuse is not written.
        py::bytes blob = save_step(failed, [&] {
            py::bytes b = build_archive(model);
            stage_transformer(self.attr("pipeline"), read_archive(b));
            require_restorable_single(self, memory_name, SavePart::Transformer, b);
            return b;
        });
        if (native_available()) {
            try {
                native_call("save_transformer_weights")(st.path, memory_name, blob);
                print_line("[||] Transformer weights saved through the native weight storage.");
                close_quietly(conn);
                return py::none();
            } catch (py::error_already_set &e) {
                if (!is_ordinary(e)) throw;
                print_line("[!] Native Transformer weight save failed, writing the database directly: " +
                           error_text(e));
            }
        } else {
            print_line("[=] Native weight storage unavailable, writing the Transformer weights to the database directly.");
        }
        save_step(failed, [&] {
            Row row = bind({memory_name, py::str("transformer"), blob, py::int_(1)});
            Row name = bind({memory_name});
            insert_retire(*conn, kInsertTf, row, kRetireTf, name);
        });
    } catch (...) {
        close_quietly(conn);
        throw;
    }
    print_line("[||] Transformer weights saved!");
    close_quietly(conn);
    return py::none();
}

py::object ms_load_transformer_weights(py::object self, py::object memory_name) {
    // A restore and a training of the pipeline take turns: nothing is applied under a training.
    const aside::Turn models_turn(py::getattr(self, "pipeline", py::none()));
    require_text_name(memory_name);
    const ModelStorage &st = state(self);
    LoadOutcome &outcome = transformer_outcome();
    outcome = {LoadOutcome::Missing, ""};
    auto conn = open_located(self, OpenMode::ReadOnly);
    py::object result = py::make_tuple(false, py::none());
    py::object err;
    const bool ok = guarded(
        [&] {
            as_python([&] {
                py::object archive = py::none();
                if (native_available()) {
                    try {
                        py::object v = native_call("load_transformer_weights")(st.path, memory_name);
                        archive = read_archive(v);
                        print_line("[+] Transformer weights data loaded through the native weight storage.");
                    } catch (py::error_already_set &e) {
                        if (!is_ordinary(e)) throw;
                        print_line("[=] " + error_text(e) + ", reading the Transformer weights from the database.");
                        archive = py::none();
                    }
                }
                if (archive.is_none()) {
                    Row name = bind({memory_name});
                    auto row = first_row(*conn, kNewestTf, name);
                    if (!row) {
                        print_line("[=] No saved transformer weights for " + s(memory_name));
                        return;
                    }
                    archive = read_archive(from_value((*row)[0]));
                }
                py::dict entries = py::reinterpret_borrow<py::dict>(archive);
                if (!entries.contains("W_q")) throw py::key_error("W_q is not a file in the archive");
                py::array wq = py::reinterpret_borrow<py::array>(entries["W_q"]);
                if (wq.ndim() == 0 || wq.shape(0) == 0) {
                    print_line("[>] Transformer weights are not loaded due to incomplete data.");
                    outcome = {LoadOutcome::Incomplete, "W_q has no rows"};
                    result = py::make_tuple(true, archive);
                    return;
                }
                stage_transformer(self.attr("pipeline"), entries).apply();
                outcome = {LoadOutcome::Applied, ""};
                print_line("[||] Transformer weights loaded!");
                result = py::make_tuple(true, archive);
            });
        },
        err);
    if (!ok) {
        print_line("[!] Transformer weight load failed: " + pystr(err));
        outcome = {LoadOutcome::Refused, pystr(err)};
        result = py::make_tuple(false, py::none());
    }
    close_quietly(conn);
    return result;
}

}  // namespace cim::storage
