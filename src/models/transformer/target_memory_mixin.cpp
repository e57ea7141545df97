// TargetMemoryMixin: the parameter fingerprint, batched pooled representations, fitting
// and tuning of the target memory, prediction with it, and its byte form.
#include "models/transformer/target_memory_mixin.hpp"

#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/checks.hpp"
#include "core/signature.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"

namespace cim::transformer {

namespace {

// Every parameter that reaches the pooled representation (and the memory variant's gate):
// a change to any of them makes a fitted memory stale.
constexpr const char *kFingerprinted[] = {
    "input_proj", "input_proj_bias", "token_embedding", "pos_embedding", "W_q",       "W_k",       "W_v",
    "W_q_fixed",  "W_k_fixed",       "W_v_fixed",       "W_o",           "ffn1",      "ffn2",      "ln1_scale",
    "ln1_shift",  "ln2_scale",       "ln2_shift",       "output",        "output_bias", "mem_gate"};

// "embedded" runs the token pass on embedded rows, "continuous" (or None) the continuous pass;
// any other value is refused rather than silently taken for "continuous".
bool embedded_mode(py::handle input_mode) {
    if (input_mode.is_none()) return false;
    if (PyUnicode_Check(input_mode.ptr())) {
        if (py::str(input_mode).equal(py::str("embedded"))) return true;
        if (py::str(input_mode).equal(py::str("continuous"))) return false;
    }
    // This call has to throw: no return value follows it.
    raise_unknown_choice("input_mode", input_mode, {"continuous", "embedded"});
}

// Any task other than "regression" is handled as classification.
bool is_regression(py::handle self) { return py::object(self.attr("task")).equal(py::str("regression")); }

// Mean squared error of a prediction vector, or the negative log-likelihood of the true classes.
double metric(const darr &pred, const std::vector<double> &y_reg, const std::vector<long long> &y_cls,
              bool regression) {
    const double *p = pred.data();
    if (regression) {
        const long n = static_cast<long>(y_reg.size());
        // Compares the total element count, so a column of shape (n, 1) is accepted as well as a
        // flat vector.
        if (static_cast<long>(pred.size()) != n) throw py::value_error("predictions and targets differ in length");
        double s = 0.0;
        for (long i = 0; i < n; ++i) s += (p[i] - y_reg[static_cast<size_t>(i)]) * (p[i] - y_reg[static_cast<size_t>(i)]);
        // No rows give NaN rather than 0, which would look like a perfect score.
        return n ? s / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
    }
    const long n = static_cast<long>(y_cls.size());
    if (pred.ndim() != 2 || pred.shape(0) != n) throw py::value_error("probabilities and labels differ in rows");
    const long C = pred.shape(1);
    double s = 0.0;
    for (long i = 0; i < n; ++i) {
        long long c = y_cls[static_cast<size_t>(i)];
        // Negative labels count from the end, as in numpy indexing: with 3 classes -1 means class
        // 2, while -4 becomes -1 and is refused below, with the original label in the message.
        if (c < 0) c += C;
        if (c < 0 || c >= C)
            throw py::index_error("index " + std::to_string(y_cls[static_cast<size_t>(i)]) +
                                  " is out of bounds for axis 1 with size " + std::to_string(C));
        // The small term keeps the logarithm finite: a true class predicted with probability 0
        // costs about 20.7 instead of infinity.
        s += -std::log(p[i * C + c] + 1e-9);
    }
    return n ? s / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// Hashes the parameters one after another into a single SHA-1, so the order of the name list is
// part of the result: reordering or extending it can make fingerprints already stored stop
// matching.
py::object param_fingerprint(py::handle self) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) throw std::runtime_error("SHA-1 unavailable");
    py::object none = py::none();
    for (const char *name : kFingerprinted) {
        py::object v = py::getattr(self, name, none);
        // A parameter the model lacks, or holds as None, adds nothing to the hash, so one list
        // serves models with and without the optional ones.
        if (v.is_none()) continue;
        // Hashing the float64 form makes the result depend on the values and not on the stored
        // type: float32 weights and their exact float64 copy give the same bytes.
        darr a = to_f64(v, name);
        EVP_DigestUpdate(ctx.get(), a.data(), sizeof(double) * static_cast<size_t>(a.size()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half of the byte first, so 0x2f becomes "2f"; the 20 bytes of SHA-1 give 40
        // characters.
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return py::str(out);
}

// Runs X through the model in batches and returns the outputs together with the pooled features
// the target memory uses as keys. Row i of both results belongs to row i of X.
py::tuple pooled(py::handle self, py::object X, py::object input_mode, py::object batch_size) {
    ModelLock lock(model_mutex(self));  // the pooled rows are read back from this model's own passes
    py::object np = numpy();
    array_arg(X, "X");  // None, texts and ragged rows refused by name
    py::object Xa = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    const bool embedded = embedded_mode(input_mode);
    size_arg(batch_size, "batch_size");
    // A scalar has no first axis to cut into batches, so it is refused before the shape is read.
    if (py::array(Xa).ndim() == 0) throw py::value_error("X must hold rows, got " + short_repr(X));
    const long n = static_cast<long>(py::array(Xa).shape(0));
    py::list outs, pools;
    py::object rng = cim::builtin("range");
    for (py::handle s : rng(0, n, batch_size)) {
        // The last batch may be shorter, as the slice is clipped: 600 rows at 256 give 256, 256
        // and 88.
        py::object batch = Xa[py::slice(s, py_binop(s, batch_size, '+'), py::none())];
        // Both kinds of pass run with training off and dropout 0, so the same rows give the same
        // features when fitting and when predicting.
        py::object res;
        if (embedded)
            res = call(self, "forward", batch, "embedded"_a = true, "training"_a = false, "attn_dropout"_a = 0.0,
                       "ffn_dropout"_a = 0.0);
        else
            res = call(self, "forward_continuous", batch, "training"_a = false, "attn_dropout"_a = 0.0,
                       "ffn_dropout"_a = 0.0);
        auto [out, w] = unpack2(res);
        (void)w;
        outs.append(np.attr("asarray")(out));
        // Copied at once, because the next pass works on the same model's cache and could
        // otherwise change rows already collected.
        pools.append(np.attr("array")(cache_of(self)["x_pooled"], "copy"_a = true));
    }
    return py::make_tuple(np.attr("concatenate")(outs, "axis"_a = 0), np.attr("concatenate")(pools, "axis"_a = 0));
}

namespace {

// Fits the memory on the training rows, then searches k, temperature and blend weight on the
// validation rows. Nothing on self is assigned until the search is over, so an error before that
// leaves an earlier memory in place.
py::object fit_target_memory(py::handle self, py::object X_train, py::object y_train, py::object X_val,
                             py::object y_val, py::object input_mode, py::object n_classes, py::object min_gain,
                             py::object verbose) {
    ModelLock lock(model_mutex(self));
    py::object np = numpy();
    const bool regression = is_regression(self);
    const bool talk = truthy(verbose);
    // The result is not needed here; the call rejects an unknown mode before any expensive pass.
    embedded_mode(input_mode);
    for (auto [v, name] : {std::pair<py::handle, const char *>{X_train, "X_train"}, {y_train, "y_train"},
                           {X_val, "X_val"}, {y_val, "y_val"}})
        require_finite(v, name, kTrainsOnFinite);
    const long n_train = static_cast<long>(py::len(X_train));
    // Too little data to fit and tune on: returns None and keeps whatever memory was fitted
    // before.
    if (n_train < 20 || py::len(X_val) < 5) {
        if (talk) print_line("[=] target memory skipped: too few samples");
        return py::none();
    }
    // Called by its Python name, so a subclass that overrides _pooled is respected.
    auto tr = py::tuple(call(self, "_pooled", X_train, input_mode));
    auto va = py::tuple(call(self, "_pooled", X_val, input_mode));
    py::object F_tr = tr[1], P_va = va[0], F_va = va[1];

    py::object ytr = np.attr("asarray")(y_train), yva = np.attr("asarray")(y_val);
    std::vector<double> y_reg;
    std::vector<long long> y_cls;
    py::object model_pred, targets;
    if (regression) {
        targets = ytr.attr("reshape")(-1).attr("astype")(cim::builtin("float"));
        darr yv = to_f64(yva.attr("reshape")(-1), "y_val");
        y_reg.assign(yv.data(), yv.data() + yv.size());
        // Only the first output column is the regression prediction; predict_with_memory takes the
        // same one.
        model_pred = P_va[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
    } else {
        auto labels = [&](py::object y) {
            // Two-dimensional labels are read as one row of class scores per sample, so [0, 1, 0]
            // becomes class 1; other labels are converted to int.
            if (y.attr("ndim").cast<long>() == 2) return py::object(np.attr("argmax")(y, "axis"_a = 1));
            return py::object(y.attr("astype")(cim::builtin("int")));
        };
        targets = labels(ytr);
        py::array_t<long long, py::array::c_style | py::array::forcecast> yv(labels(yva).attr("reshape")(-1));
        y_cls.assign(yv.data(), yv.data() + yv.size());
        // None or 0 means one class per column of the output weights.
        if (n_classes.is_none() || !truthy(n_classes))
            n_classes = py::int_(py::array(np.attr("asarray")(self.attr("output"))).shape(1));
        model_pred = P_va;
    }
    py::object memory =
        pkg_attr("TargetMemory")(regression ? "regression" : "classification", n_classes);
    // The memory sees training rows only. Were validation rows stored as well, they would find
    // themselves as neighbours and the tuning would favour the memory.
    method_of(memory, "fit")(F_tr, targets);

    const darr model_arr = to_f64(model_pred, "model prediction");
    const double base = metric(model_arr, y_reg, y_cls, regression);
    // The search starts from the model alone, expressed as lam = 0, and k and T keep these
    // defaults unless some blend does better.
    double best_metric = base, best_T = 0.5, best_lam = 0.0;
    long best_k = 8;
    py::object blend = pkg_attr("blend");
    // Blend weights 0.1, 0.2 up to 1.0; 0 is left out because it is the baseline already measured.
    py::list lams = np.attr("linspace")(0.1, 1.0, 10).attr("tolist")();
    for (long k : {4L, 8L, 16L, 32L}) {
        for (double T : {0.25, 0.5, 1.0}) {
            // The neighbours' prediction does not depend on lam, so it is computed once per k and
            // temperature: 12 predictions serve 120 scored blends.
            py::object mem_pred = method_of(memory, "predict")(F_va, "k"_a = k, "temperature"_a = T);
            for (py::handle lam : lams) {
                const double m = metric(to_f64(blend(model_pred, mem_pred, lam), "blend"), y_reg, y_cls, regression);
                // Strictly smaller, so a tie keeps the setting tried first, with the smaller k,
                // then T, then lam. A NaN score compares false and cannot win.
                if (m < best_metric) {
                    best_metric = m;
                    best_k = k;
                    best_T = T;
                    best_lam = lam.cast<double>();
                }
            }
        }
    }
    // switched off unless the blend beats the model by the required margin
    if (best_lam > 0.0 && best_metric > base * (1.0 - as_double(min_gain))) {
        best_metric = base;
        best_k = 8;
        best_T = 0.5;
        best_lam = 0.0;
    }
    // Plain numbers and the mode as given, because target_memory_to_bytes later writes this dict
    // as JSON.
    py::dict cfg;
    cfg["k"] = best_k;
    cfg["temperature"] = best_T;
    cfg["lam"] = best_lam;
    cfg["input_mode"] = input_mode;
    // Taken under the same lock as the passes above, so it describes the weights that produced the
    // stored features. It is computed before the first assignment, so a failure here cannot leave
    // a new memory beside an old fingerprint.
    py::object fp = call(self, "_param_fingerprint");
    self.attr("target_memory") = memory;
    self.attr("target_memory_cfg") = cfg;
    self.attr("target_memory_fp") = fp;
    if (talk) {
        const bool on = best_lam > 0.0;
        print_line(std::string("[=] target memory ") + (on ? "ON" : "OFF (did not beat the model on validation)") +
                   " | val " + (regression ? "MSE" : "NLL") + ": model=" + pyformat(py::float_(base), ".4f") +
                   " blend=" + pyformat(py::float_(best_metric), ".4f") + " | k=" + std::to_string(best_k) +
                   " T=" + pystr(py::float_(best_T)) + " lam=" + pyformat(py::float_(best_lam), ".1f") + " | " +
                   std::to_string(n_train) + " entries");
    }
    return cfg;
}

// Blends the model's prediction with the memory's, and returns the model's alone when there is no
// memory, the blend weight is 0 or the weights have changed.
py::object predict_with_memory(py::handle self, py::object X, py::object input_mode) {
    ModelLock lock(model_mutex(self));
    py::object cfg = self.attr("target_memory_cfg");
    // An empty dict stands in for missing settings, so the lookups below fall through to their
    // defaults.
    if (cfg.is_none() || !truthy(cfg)) cfg = py::dict();
    py::object mode = input_mode;
    // The caller's mode wins, then the one the memory was fitted with, then "continuous". Features
    // from the other kind of pass would not be comparable with the stored keys.
    if (!truthy(mode)) mode = cfg.attr("get")("input_mode");
    if (!truthy(mode)) mode = py::str("continuous");
    embedded_mode(mode);
    auto res = py::tuple(call(self, "_pooled", X, mode));
    py::object outs = res[0], feats = res[1];
    py::object model_pred =
        is_regression(self) ? py::object(outs[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)])
                            : outs;
    py::object memory = self.attr("target_memory");
    py::object lam = cfg.attr("get")("lam", 0.0);
    // Tested before the fingerprint, so a memory that is switched off costs no hashing and prints
    // no warning.
    if (memory.is_none() || as_double(lam) == 0.0) return model_pred;
    // Stored keys are features of the old weights, so after a change the distances to them mean
    // nothing; the call warns and goes on instead of failing.
    if (!call(self, "_param_fingerprint").equal(self.attr("target_memory_fp"))) {
        print_line("[!] target memory is stale (model weights changed since it was built) -> using model only. "
                   "Call fit_target_memory() again.");
        return model_pred;
    }
    py::object mem_pred = method_of(memory, "predict")(feats, "k"_a = cfg["k"], "temperature"_a = cfg["temperature"]);
    return pkg_attr("blend")(model_pred, mem_pred, lam);
}

// Packs the memory's arrays and its settings into one compressed npz archive in memory, or returns
// None when nothing is fitted.
py::object target_memory_to_bytes(py::handle self) {
    py::object memory = self.attr("target_memory");
    if (memory.is_none()) return py::none();
    py::object np = numpy();
    py::dict meta;
    meta["task"] = memory.attr("task");
    meta["n_classes"] = memory.attr("n_classes");
    meta["cfg"] = self.attr("target_memory_cfg");
    meta["fp"] = self.attr("target_memory_fp");
    py::object text = py::module_::import("json").attr("dumps")(meta);
    py::object buf = py::module_::import("io").attr("BytesIO")();
    // The JSON text goes in as a numpy string array, not as an object, so the archive can be read
    // back with pickling refused. target_memory_from_bytes looks the members up by these names, so
    // both must change together.
    np.attr("savez_compressed")(buf, "keys"_a = memory.attr("keys"), "targets"_a = memory.attr("targets"),
                                "mu"_a = memory.attr("mu"), "sd"_a = memory.attr("sd"),
                                "meta"_a = np.attr("array")(text));
    return buf.attr("getvalue")();
}

// Rebuilds the memory from such an archive and tells whether it fits the current weights: true
// when usable, false when loaded but switched off.
py::object target_memory_from_bytes(py::handle self, py::object blob) {
    ModelLock lock(model_mutex(self));
    py::object np = numpy();
    // object (pickled) members are refused: a blob may come from anywhere
    py::object z = np.attr("load")(py::module_::import("io").attr("BytesIO")(blob), "allow_pickle"_a = false);
    py::object meta = py::module_::import("json").attr("loads")(py::str(z["meta"]));
    // Checked before anything on self is touched, so a malformed archive leaves the current memory
    // as it was.
    if (!py::isinstance<py::dict>(meta) || !py::isinstance<py::dict>(meta["cfg"]))
        throw py::value_error("target memory archive: metadata is not a settings object");
    py::object memory = pkg_attr("TargetMemory")(meta["task"], meta["n_classes"]);
    // The fitted arrays are set directly and fit is not run again; a missing member raises here.
    for (const char *key : {"keys", "targets", "mu", "sd"}) memory.attr(key) = z[py::str(key)];
    // Both entries are read before the first assignment, so a missing fingerprint cannot leave
    // self half updated.
    py::object stored_cfg = meta["cfg"], fp = meta["fp"];
    self.attr("target_memory") = memory;
    self.attr("target_memory_cfg") = stored_cfg;
    self.attr("target_memory_fp") = fp;
    if (!call(self, "_param_fingerprint").equal(fp)) {
        print_line("[!] stored target memory was built from different weights -> disabled; refit it.");
        // Only lam changes, and on a copy: k, temperature and mode stay readable, and the zero
        // makes predict_with_memory return the model's own output.
        py::dict off = py::dict(stored_cfg.attr("copy")());
        off["lam"] = 0.0;
        self.attr("target_memory_cfg") = off;
        return py::bool_(false);
    }
    return py::bool_(true);
}

}  // namespace

void bind_target_memory_mixin(py::module_ &m) {
    // dynamic_attr gives instances a dictionary of their own, which the fitted memory, its
    // settings and its fingerprint need in order to be set on self.
    py::class_<TargetMemoryMixin> cls(m, "TargetMemoryMixin", py::dynamic_attr());
    // class-level state, None until a memory is fitted (instances then hide it)
    cls.attr("target_memory") = py::none();
    cls.attr("target_memory_cfg") = py::none();
    cls.attr("target_memory_fp") = py::none();
    // The underscore names are part of the contract: the functions above look up
    // _param_fingerprint and _pooled by these strings.
    cls.def("_param_fingerprint", &param_fingerprint, cim::doc("_param_fingerprint(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_pooled", &pooled, py::arg("X"), py::arg("input_mode") = "continuous", py::arg("batch_size") = 256,
            cim::doc("_pooled(self, X, input_mode='continuous', batch_size=256)"), py::call_guard<cim::NativeRoad>());
    // Defaults appear twice, in the arguments and in the signature text, and have to be changed
    // together.
    cls.def("fit_target_memory", &fit_target_memory, py::arg("X_train"), py::arg("y_train"), py::arg("X_val"),
            py::arg("y_val"), py::arg("input_mode") = "continuous", py::arg("n_classes") = py::none(),
            py::arg("min_gain") = 0.02, py::arg("verbose") = true,
            cim::doc("fit_target_memory(self, X_train, y_train, X_val, y_val, input_mode='continuous', n_classes=None, "
                     "min_gain=0.02, verbose=True)"), py::call_guard<cim::NativeRoad>());
    // Here the mode defaults to None, not "continuous", so that the mode used for fitting applies.
    cls.def("predict_with_memory", &predict_with_memory, py::arg("X"), py::arg("input_mode") = py::none(),
            cim::doc("predict_with_memory(self, X, input_mode=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("target_memory_to_bytes", &target_memory_to_bytes, cim::doc("target_memory_to_bytes(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("target_memory_from_bytes", &target_memory_from_bytes, py::arg("blob"),
            cim::doc("target_memory_from_bytes(self, blob)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::transformer
