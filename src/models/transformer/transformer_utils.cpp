// Construction, cache ageing, input-index handling, padding and masks, layer norms,
// softmax, the parameter step, clipping, label smoothing and the learning-rate schedule.
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "core/checks.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"
#include "models/transformer/transformer_kernels.hpp"

namespace cim::transformer {

namespace {

// Draws standard normal values through the Python-level generator and scales them by 0.02, so the
// weights start with a standard deviation of 0.02. The result is a Python array object that can be
// stored on self directly.
py::object scaled_randn(py::handle a, py::handle b) {
    return py_binop(np_random().attr("randn")(a, b), py::float_(0.02), '*');
}
py::object scaled_randn(py::handle a, py::handle b, py::handle c) {
    return py_binop(np_random().attr("randn")(a, b, c), py::float_(0.02), '*');
}

// Returns the step with which a kernel walks a scale or shift: 1 reads one value per feature, 0
// rereads a single value for the whole row. This gives the broadcasting of a one-element array
// without copying it. With N = 8, a size of 8 gives 1, a size of 1 gives 0, and a size of 4
// throws.
long param_stride(const darr &p, long N, const char *name) {
    if (p.size() == N) return 1;
    if (p.size() == 1) return 0;
    throw py::value_error(std::string("operands could not be broadcast together: ") + name + " has " +
                          std::to_string(p.size()) + " values for a last axis of " + std::to_string(N));
}

// Statistic arrays of shape x.shape[:-1] + (1,)
std::vector<long> stat_shape(const darr &x) {
    // The last axis is kept with length 1, so the mean and variance broadcast against x: (2, 5,
    // 64) gives (2, 5, 1). x must have at least one axis, because back() on an empty vector is
    // undefined; the caller checks this first.
    std::vector<long> s = shape_of(x);
    s.back() = 1;
    return s;
}

bool is_seq(py::handle o) { return py::isinstance<py::list>(o) || py::isinstance<py::tuple>(o); }

// Walks nested lists and tuples depth first and appends the leaves to out in reading order, so [1,
// [2, (3, 4)]] becomes [1, 2, 3, 4]. Arrays and strings are not sequences by the test of is_seq
// and are appended whole.
void flatten_into(py::handle o, py::list &out) {
    for (py::handle item : o) {
        if (is_seq(item))
            flatten_into(item, out);
        else
            out.append(item);
    }
}

}  // namespace

// ---------------------------------------------------------------- construction

void init(py::handle self, py::object vocab_size, py::object d_model, py::object n_heads, py::object num_classes,
          py::object learning_rate, py::object attn_dropout, py::object ffn_dropout, py::object weight_decay,
          py::object n_features, py::object task) {
    // Sizes are whole positive numbers whose weight tables fit in memory arithmetic.
    const auto V = size_arg(vocab_size, "vocab_size"), D = size_arg(d_model, "d_model");
    const auto C = size_arg(num_classes, "num_classes");
    // The products are discarded here; these calls matter for the size check alone. The ffn1 check
    // also covers ffn2, which has the same 4 * D * D element count, and W_o, which is smaller.
    checked_mul(V, D, "token_embedding");
    checked_mul(checked_mul(D, D, "ffn1"), 4, "ffn1");
    checked_mul(D, C, "output");
    if (!n_features.is_none()) checked_mul(size_arg(n_features, "n_features"), D, "input_proj");
    // dropout rates of 1 or more would keep nothing (every pass would be refused later)
    for (auto [rate, name] : {std::pair{attn_dropout, "attn_dropout"}, std::pair{ffn_dropout, "ffn_dropout"}}) {
        const double r = as_double(rate);
        // The test is written as a negated range so that NaN is refused too: each comparison with
        // NaN is false, which makes the whole condition true.
        if (!(r >= 0.0 && r < 1.0))
            throw py::value_error(std::string(name) + " must be in [0, 1), got " + short_repr(rate));
    }
    // Heads must tile the model width: otherwise the concatenated heads are narrower than
    // W_o and every pass would fail at the output projection.
    {
        size_arg(n_heads, "n_heads");
        // The C API call returns a new reference, or null with a Python error set, hence the steal
        // and the null test. Widths of 512 and 8 heads leave 0 and pass; 512 and 7 leave 1 and are
        // refused.
        py::object rem = py::reinterpret_steal<py::object>(PyNumber_Remainder(d_model.ptr(), n_heads.ptr()));
        if (!rem) throw py::error_already_set();
        if (truthy(rem))
            throw py::value_error("d_model (" + pystr(d_model) + ") must be divisible by n_heads (" + pystr(n_heads) +
                                  ")");
    }
    py::object np = numpy();
    // Attributes are written from here on, after the argument checks above, so a refused size,
    // rate or head count leaves self as it was.
    self.attr("d_model") = d_model;
    self.attr("n_heads") = n_heads;
    self.attr("attn_dropout_rate") = attn_dropout;
    self.attr("ffn_dropout_rate") = ffn_dropout;
    self.attr("transformer_lr") = learning_rate;
    self.attr("weight_decay") = weight_decay;
    self.attr("task") = task;
    self.attr("n_features") = n_features;
    // A projection exists when the inputs have their own feature count that differs from d_model.
    // Otherwise both attributes are set to None, so they exist in either case. This draw comes
    // before the other weights, so for a seeded generator its presence or a change of order alters
    // the values that follow.
    if (!n_features.is_none() && !n_features.equal(d_model)) {
        self.attr("input_proj") = scaled_randn(n_features, d_model);
        self.attr("input_proj_bias") = np.attr("zeros")(d_model);
    } else {
        self.attr("input_proj") = py::none();
        self.attr("input_proj_bias") = py::none();
    }
    // Width of one head, exact because of the remainder test above: 512 // 8 = 64. Each of W_q,
    // W_k and W_v then has shape (8, 512, 64).
    py::object head = py::reinterpret_steal<py::object>(PyNumber_FloorDivide(d_model.ptr(), n_heads.ptr()));
    if (!head) throw py::error_already_set();
    self.attr("token_embedding") = scaled_randn(vocab_size, d_model);
    self.attr("pos_embedding") = scaled_randn(py::int_(100), d_model);
    self.attr("W_q") = scaled_randn(n_heads, d_model, head);
    self.attr("W_k") = scaled_randn(n_heads, d_model, head);
    self.attr("W_v") = scaled_randn(n_heads, d_model, head);
    // These are real copies, so an in-place change to W_q, W_k or W_v does not reach the _fixed
    // arrays.
    self.attr("W_q_fixed") = self.attr("W_q").attr("copy")();
    self.attr("W_k_fixed") = self.attr("W_k").attr("copy")();
    self.attr("W_v_fixed") = self.attr("W_v").attr("copy")();
    self.attr("W_o") = scaled_randn(d_model, d_model);
    self.attr("encoded") = false;
    self.attr("_attn_quality_step") = 0;
    self.attr("_forward_count") = 0;
    // None marks the scale as not yet computed; get_attn_scale fills it on first use.
    self.attr("_attn_scale") = py::none();
    py::object four_d = py_binop(py::int_(4), d_model, '*');
    self.attr("ffn1") = scaled_randn(d_model, four_d);
    self.attr("ffn2") = scaled_randn(four_d, d_model);
    self.attr("ln1_scale") = np.attr("ones")(d_model);
    self.attr("ln1_shift") = np.attr("zeros")(d_model);
    self.attr("ln2_scale") = np.attr("ones")(d_model);
    self.attr("ln2_shift") = np.attr("zeros")(d_model);
    self.attr("output") = scaled_randn(d_model, num_classes);
    self.attr("output_bias") = np.attr("zeros")(num_classes);
    self.attr("cache") = py::dict();
    self.attr("head_dim") = head;
}

// ---------------------------------------------------------------- cache ageing

void clear_forward_cache(py::handle self, py::object keep_essential, py::object max_age) {
    // Held until return, so the pass counter and the cache are read and changed under the model's
    // mutex.
    ModelLock lock(model_mutex(self));
    py::object cache = cache_of(self);
    // The first pass number that is kept. With a count of 10 and a max_age of 3 the cutoff is 7:
    // passes up to 6 are dropped, 7 and later stay.
    py::object cutoff = py_binop(self.attr("_forward_count"), max_age, '-');
    // The keys are copied into a list because entries are deleted further down, and a dict must
    // not change size while it is being iterated.
    py::list keys = py::list(cache.attr("keys")());
    py::object builtins_int = cim::builtin("int");
    // numbered entries, filed by pass number in the order first met
    std::vector<std::pair<py::object, std::vector<py::object>>> numbered;
    std::vector<py::object> latest;
    for (py::handle key : keys) {
        if (!py::isinstance<py::str>(key)) continue;
        std::string k = key.cast<std::string>();
        if (k.find("_f") != std::string::npos) {
            py::list parts = key.attr("split")("_f");
            // A numbered key has exactly one "_f", as in "probs_f12", which splits into "probs"
            // and "12". A key with a second "_f" splits into three parts and is left alone.
            if (parts.size() != 2) continue;
            py::object n;
            try {
                // Python's own int does the parsing, so the number has no fixed width and stays a
                // Python object for the comparisons below. A suffix that is not a number raises
                // ValueError and the key is skipped; other errors are passed on.
                n = builtins_int(parts[1]);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
                continue;
            }
            bool filed = false;
            // A linear search groups the keys of one pass, using Python equality on the numbers.
            // Suffixes such as "7" and "07" therefore land in the same group.
            for (auto &entry : numbered)
                if (entry.first.equal(n)) {
                    entry.second.push_back(py::reinterpret_borrow<py::object>(key));
                    filed = true;
                    break;
                }
            if (!filed) numbered.push_back({n, {py::reinterpret_borrow<py::object>(key)}});
        } else if (k.rfind("latest_", 0) == 0) {
            latest.push_back(py::reinterpret_borrow<py::object>(key));
        }
    }
    // Groups that are not older than the cutoff are remembered, because the latest_ step searches
    // their keys by prefix.
    std::vector<std::pair<py::object, std::vector<py::object>>> kept;
    for (auto &entry : numbered) {
        if (PyObject_RichCompareBool(entry.first.ptr(), cutoff.ptr(), Py_LT) == 1) {
            for (auto &k : entry.second)
                if (cache.attr("__contains__")(k).cast<bool>()) cache.attr("__delitem__")(k);
        } else {
            kept.push_back(entry);
        }
    }
    if (!truthy(keep_essential)) return;
    static const std::set<std::string> essential = {"input_ids", "mask", "alpha", "attn_weights", "probs", "logits"};
    for (auto &key : latest) {
        std::string base = key.attr("replace")("latest_", "").cast<std::string>();
        bool referenced = false;
        for (auto &entry : kept)
            for (auto &k : entry.second)
                if (k.cast<std::string>().rfind(base + "_f", 0) == 0) referenced = true;
        if (referenced) continue;
        if (essential.count(base) && cache.attr("__contains__")(key).cast<bool>()) cache.attr("__delitem__")(key);
    }
}

// ---------------------------------------------------------------- layer norms

py::object layer_norm(py::handle self, py::object x_in, py::object scale_in, py::object shift_in) {
    darr x = to_f64(x_in, "x"), scale = to_f64(scale_in, "scale"), shift = to_f64(shift_in, "shift");
    if (x.ndim() == 0) throw py::value_error("layer norm needs at least one axis");
    const long N = x.shape(x.ndim() - 1);
    // An empty last axis gives zero rows instead of a division by zero.
    const long rows = N > 0 ? static_cast<long>(x.size()) / N : 0;
    const long ss = param_stride(scale, N, "scale"), hs = param_stride(shift, N, "shift");
    darr out = new_f64(shape_of(x));
    // The raw pointers are taken before the interpreter lock may be released, so the kernel call
    // works on plain memory and touches no Python object. The arrays are locals that outlive the
    // block, which keeps the buffers valid. The other kernel calls here follow the same pattern.
    const double *px = x.data(), *psc = scale.data(), *psh = shift.data();
    double *po = out.mutable_data();
    {
        MaybeRelease nogil;
        tk::kernels().layer_norm(px, rows, N, psc, ss, psh, hs, 1e-5, po, nullptr, nullptr);
    }
    return out;
}

// Runs the same kernel as layer_norm, but with the caller's epsilon and with one mean and one
// variance per row written out. The returned mean and variance have the shape that
// layer_norm_backward accepts.
py::tuple layer_norm_with_cache(py::handle self, py::object x_in, py::object scale_in, py::object shift_in,
                                py::object eps) {
    darr x = to_f64(x_in, "x"), scale = to_f64(scale_in, "scale"), shift = to_f64(shift_in, "shift");
    if (x.ndim() == 0) throw py::value_error("layer norm needs at least one axis");
    const long N = x.shape(x.ndim() - 1);
    const long rows = N > 0 ? static_cast<long>(x.size()) / N : 0;
    const long ss = param_stride(scale, N, "scale"), hs = param_stride(shift, N, "shift");
    const double e = as_double(eps);
    darr out = new_f64(shape_of(x)), mean = new_f64(stat_shape(x)), var = new_f64(stat_shape(x));
    const double *px = x.data(), *psc = scale.data(), *psh = shift.data();
    double *po = out.mutable_data(), *pm = mean.mutable_data(), *pv = var.mutable_data();
    {
        MaybeRelease nogil;
        tk::kernels().layer_norm(px, rows, N, psc, ss, psh, hs, e, po, pm, pv);
    }
    return py::make_tuple(out, mean, var);
}

py::object layer_norm_backward(py::handle self, py::object d_out_in, py::object x_in, py::object scale_in,
                               py::object shift, py::object mean_in, py::object var_in) {
    (void)shift;  // the shift has no part in the input gradient
    darr d_out = to_f64(d_out_in, "d_out"), x = to_f64(x_in, "x"), scale = to_f64(scale_in, "scale");
    // Sizes are compared, not shapes, so a gradient with the same number of values in another
    // layout passes. It is read in the row layout of x, and the result takes the gradient's shape.
    if (x.ndim() == 0 || d_out.size() != x.size())
        throw py::value_error("layer-norm gradient and input disagree in shape");
    const long N = x.shape(x.ndim() - 1);
    const long rows = N > 0 ? static_cast<long>(x.size()) / N : 0;
    const long ss = param_stride(scale, N, "scale");
    // Declared outside the branches so that converted arrays stay alive while pm and pv point into
    // them. A statistic given as None reaches the kernel as a null pointer; one that is given must
    // hold one value per row.
    darr mean, var;
    const double *pm = nullptr, *pv = nullptr;
    if (!mean_in.is_none()) {
        mean = to_f64(mean_in, "mean");
        if (mean.size() != rows) throw py::value_error("layer-norm mean does not match the input rows");
        pm = mean.data();
    }
    if (!var_in.is_none()) {
        var = to_f64(var_in, "var");
        if (var.size() != rows) throw py::value_error("layer-norm variance does not match the input rows");
        pv = var.data();
    }
    darr dx = new_f64(shape_of(d_out));
    const double *pd = d_out.data(), *px = x.data(), *ps = scale.data();
    double *po = dx.mutable_data();
    {
        MaybeRelease nogil;
        tk::kernels().layer_norm_backward(pd, px, rows, N, ps, ss, pm, pv, po);
    }
    return dx;
}

// ---------------------------------------------------------------- small primitives

py::object apply_update(py::handle self, py::object param, py::object grad, py::object lr) {
    py::object wd = self.attr("weight_decay");
    // ensure() yields a null handle instead of throwing, so inputs that are not arrays simply go
    // to the general path at the end.
    auto pa = py::array::ensure(param), ga = py::array::ensure(grad);
    PyErr_Clear();
    const bool scalar_lr = PyFloat_Check(lr.ptr()) || PyLong_Check(lr.ptr()) ||
                           (py::isinstance<py::array>(lr) && py::array(lr).ndim() == 0);
    const bool scalar_wd = PyFloat_Check(wd.ptr()) || PyLong_Check(wd.ptr());
    if (pa && ga && scalar_lr && scalar_wd && pa.ndim() == ga.ndim() && pa.size() == ga.size()) {
        bool same = true;
        // Equal size is not enough for the flat loop: shapes (2, 3) and (3, 2) both hold six
        // values but do not pair up by index. Such inputs, and those that need broadcasting, are
        // left to the array library.
        for (py::ssize_t i = 0; i < pa.ndim(); ++i) same = same && pa.shape(i) == ga.shape(i);
        if (same) {
            darr p = to_f64(param, "param"), g = to_f64(grad, "grad");
            const double l = as_double(lr), w = as_double(wd);
            darr out = new_f64(shape_of(p));
            const double *pp = p.data(), *pg = g.data();
            double *po = out.mutable_data();
            const long n = static_cast<long>(p.size());
            {
                MaybeRelease nogil;
                for (long i = 0; i < n; ++i) po[i] = pp[i] - l * (pg[i] + w * pp[i]);
            }
            return out;
        }
    }
    // Anything else: the array library's arithmetic in the same order.
    return py_binop(param, py_binop(lr, py_binop(grad, py_binop(wd, param, '*'), '+'), '*'), '-');
}

// Computes 1 / sqrt(d_k) once, for example 0.125 for 64, and stores it on self. Later calls return
// the stored value without looking at d_k, so _attn_scale must be set back to None if the head
// width changes.
py::object get_attn_scale(py::handle self, py::object d_k) {
    if (self.attr("_attn_scale").is_none())
        self.attr("_attn_scale") = py::float_(1.0 / std::sqrt(as_double(d_k)));
    return self.attr("_attn_scale");
}

py::object softmax(py::handle self, py::object x) {
    py::object k = kernel("optimized_softmax_2d");
    // An available kernel of this name takes over completely; the code below is the fallback,
    // which applies softmax to each row along the last axis.
    if (!k.is_none()) return k(numpy().attr("asarray")(x, "dtype"_a = numpy().attr("float64")));
    darr a = to_f64(x, "x");
    darr out = new_f64(shape_of(a));
    // A zero-dimensional input has no last axis to take rows from, and the softmax of a single
    // value is 1.
    if (a.ndim() == 0) {
        out.mutable_data()[0] = 1.0;
        return out;
    }
    const long N = a.shape(a.ndim() - 1);
    const long rows = N > 0 ? static_cast<long>(a.size()) / N : 0;
    const double *pa = a.data();
    double *po = out.mutable_data();
    {
        MaybeRelease nogil;
        tk::kernels().softmax_rows(pa, rows, N, po);
    }
    return out;
}

// ---------------------------------------------------------------- index handling, padding, masks

bool is_ragged_rows(py::handle obj) {
    if (!is_seq(obj)) return false;
    const size_t n = py::len(obj);
    if (n < 2) return false;
    // -1 means that no row has been measured yet; 0 cannot serve because an empty row is a valid
    // first row.
    long first = -1;
    bool ragged = false;
    for (py::handle row : obj) {
        long len;
        if (py::isinstance<py::array>(row)) {
            py::array a = py::reinterpret_borrow<py::array>(row);
            if (a.ndim() != 1) return false;
            len = static_cast<long>(a.shape(0));
        } else if (is_seq(row)) {
            for (py::handle item : row)
                if (is_seq(item) || py::isinstance<py::array>(item)) return false;
            len = static_cast<long>(py::len(row));
        } else {
            return false;
        }
        if (first < 0)
            first = len;
        else if (len != first)
            ragged = true;
    }
    return ragged;
}

// Tries conversions from the least to the most intrusive: as given, padded, flattened, and last
// through the pipeline object if self has one. A Python error in one of the first three moves on
// to the next, while an error from the pipeline reaches the caller.
py::object handle_indices(py::handle self, py::object input_ids, py::object dtype) {
    py::object np = numpy();
    py::object target = truthy(dtype) ? dtype : py::object(np.attr("int32"));
    try {
        // A conversion that succeeds here keeps the type NumPy picks; dtype has no effect on it
        // and is used by the fallbacks below.
        return np.attr("asarray")(input_ids);
    } catch (py::error_already_set &) {
    }
    // A batch of id rows of different lengths stays a batch: padded, never run together.
    if (is_ragged_rows(input_ids)) {
        try {
            return np.attr("asarray")(call(self, "batch_padding_utility", input_ids, 0), "dtype"_a = target);
        } catch (py::error_already_set &) {
        }
    }
    try {
        if (is_seq(input_ids)) {
            py::list flat;
            // Nested input that could not be converted as it stands loses its structure: [1, [2,
            // 3]] becomes the single row [1, 2, 3].
            flatten_into(input_ids, flat);
            return np.attr("asarray")(flat, "dtype"_a = target);
        }
        return np.attr("asarray")(input_ids, "dtype"_a = target);
    } catch (py::error_already_set &) {
    }
    if (py::hasattr(self, "pipeline")) {
        py::object coerced = self.attr("pipeline").attr("_safe_to_2d_float")(input_ids);
        return np.attr("asarray")(coerced, "dtype"_a = target);
    }
    throw py::value_error("input ids of type " + pystr(py::type::handle_of(input_ids).attr("__name__")) +
                          " cannot be turned into an array of token ids");
}

// Builds a float32 mask that is 1 where the id differs from the pad id and 0 where it matches. The
// row [5, 7, 0] with pad id 0 gives [1, 1, 0].
py::object padding_mask_utility(py::handle self, py::object input_ids, py::object pad_token_id) {
    py::object np = numpy();
    py::array ids = np.attr("asarray")(input_ids);
    const char kind = ids.dtype().kind();
    // Integer, unsigned, boolean and float arrays are accepted. Object and string arrays are
    // refused here, before the comparison with the pad id.
    if (kind != 'i' && kind != 'u' && kind != 'b' && kind != 'f')
        throw py::type_error("input_ids must be an array of token ids, got " + short_repr(input_ids));
    if (ids.ndim() != 2)
        throw py::value_error("input_ids must have two axes (batch, positions), got " + std::to_string(ids.ndim()));
    PyObject *cmp = PyObject_RichCompare(ids.ptr(), pad_token_id.ptr(), Py_NE);
    if (!cmp) throw py::error_already_set();
    py::object ne = py::reinterpret_steal<py::object>(cmp);
    py::object m = ne.attr("astype")(np.attr("float32"));
    py::object all = py::slice(py::none(), py::none(), py::none());
    // The two None entries insert axes of length 1, turning (batch, positions) into (batch, 1, 1,
    // positions), which broadcasts over two middle axes.
    return m[py::make_tuple(all, py::none(), py::none(), all)];
}

// Right-pads the rows to the longest one in an int32 array: [[1, 2], [3]] with pad id 0 gives [[1,
// 2], [3, 0]]. The sequences are walked twice and measured with len(), so a generator will not do.
py::object batch_padding_utility(py::handle self, py::object sequences, py::object pad_token_id) {
    py::object np = numpy();
    // Starting at -1 separates no sequences at all, which throws, from sequences that are all
    // empty, which give an array of shape (n, 0).
    long L = -1;
    for (py::handle s : sequences) L = std::max<long>(L, static_cast<long>(py::len(s)));
    if (L < 0) throw py::value_error("max() arg is an empty sequence");
    const long n = static_cast<long>(py::len(sequences));
    py::object arr = np.attr("full")(py::make_tuple(n, L), pad_token_id, "dtype"_a = np.attr("int32"));
    long i = 0;
    for (py::handle s : sequences) {
        const long len = static_cast<long>(py::len(s));
        arr[py::make_tuple(i, py::slice(0, len, 1))] = s;
        ++i;
    }
    return arr;
}

// Turns a mix of entries into one padded batch. A scalar or one-axis entry adds one row; an entry
// with more axes adds one row per run along its last axis, so (2, 3) adds two rows and (2, 2, 3)
// adds four.
py::object padded_rows(py::handle self, py::handle entries, py::handle pad_token_id) {
    py::list rows;
    for (py::handle e : entries) {
        py::object a = numpy().attr("asarray")(e);
        const long nd = a.attr("ndim").cast<long>();
        if (nd <= 1)
            rows.append(a.attr("reshape")(-1));
        else
            for (py::handle r : a.attr("reshape")(-1, a.attr("shape")[py::int_(-1)])) rows.append(r);
    }
    return call(self, "batch_padding_utility", rows, pad_token_id);
}

// ---------------------------------------------------------------- training utilities

py::object smoothing_labels_utility(py::handle self, py::object y_true, py::object smoothing) {
    darr y = to_f64(y_true, "y_true");
    const double k = y.ndim() >= 2 ? static_cast<double>(y.shape(1)) : 1.0;
    const double s = as_double(smoothing);
    darr out = new_f64(shape_of(y));
    const double *py_ = y.data();
    double *po = out.mutable_data();
    const long n = static_cast<long>(y.size());
    for (long i = 0; i < n; ++i) po[i] = py_[i] * (1.0 - s) + s / k;
    return out;
}

// Gives the rate for a zero-based epoch. With 20 epochs and a warm-up fraction of 0.25, W is 5:
// epoch 0 gets a fifth of the base rate, epoch 4 the full rate, and from epoch 5 the cosine falls
// from the base rate towards 0, which it would reach at epoch 20.
py::object learning_rate_warm_up(py::handle self, py::object epoch, py::object epochs, py::object lr_base,
                                 py::object schedule, py::object warmup_frac) {
    const double ep = as_double(epoch), eps_ = as_double(epochs), base = as_double(lr_base);
    // int() of the products, as the interpreter does it (infinite, NaN or huge values raise)
    const long long W = float_to_int(eps_ * as_double(warmup_frac));
    if (schedule.equal(py::str("cosine_warmup"))) {
        if (ep < static_cast<double>(W)) {
            // With W = 0 this branch is entered for a negative epoch alone, since epoch 0 is not
            // below 0. Floating-point division in C++ would not raise, so the Python error is set
            // by hand.
            if (W == 0) {
                PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
                throw py::error_already_set();
            }
            return py::float_(base * (ep + 1.0) / static_cast<double>(W));
        }
        // A run made only of warm-up has no decay span; its end keeps the base rate.
        const double span = eps_ - static_cast<double>(W);
        if (span <= 0.0) return py::float_(base);
        const double p = (ep - static_cast<double>(W)) / span;
        return py::float_(base * 0.5 * (1.0 + std::cos(M_PI * p)));
    }
    if (schedule.equal(py::str("step"))) {
        // Runs shorter than four epochs have no full step: one epoch per step then.
        long long step = float_to_int(eps_ * 0.3);
        if (step < 1) step = 1;
        // The rate halves after each full step. Ten epochs give a step of 3, so epoch 7 has k = 2
        // and a quarter of the base rate.
        const double k = std::floor(ep / static_cast<double>(step));
        return py::float_(base * std::pow(0.5, k));
    }
    // Any other schedule name gets the caller's lr_base object back unchanged.
    return lr_base;
}

// Limits the joint L2 norm of all gradients, not the norm of each one, so their relative sizes are
// kept. Arrays are scaled in place and the same dict is returned, together with the norm measured
// before clipping.
py::tuple clip_gradients(py::handle self, py::object grads, py::object max_norm) {
    if (!PyDict_CheckExact(grads.ptr())) raise_arg_type("grads", "dict", grads);
    const double mn = as_double(max_norm);
    py::dict g = py::reinterpret_borrow<py::dict>(grads);
    double total = 0.0;
    py::object np = numpy();
    for (auto item : g) {
        py::handle v = item.second;
        auto a = py::array_t<double>::ensure(v);
        // The flat loop needs doubles stored contiguously in C order. Other types, strided views
        // and plain numbers are squared and summed by the array library instead.
        if (py::isinstance<py::array_t<double>>(v) && a && (a.flags() & py::array::c_style)) {
            const double *p = a.data();
            const long n = static_cast<long>(a.size());
            double s = 0.0;
            for (long i = 0; i < n; ++i) s += p[i] * p[i];
            total += s;
        } else {
            PyErr_Clear();
            total += as_double(np.attr("sum")(py_binop(v, v, '*')));
        }
    }
    total = std::sqrt(total);
    // The small term keeps the division defined when all gradients are zero. A norm of 5 with a
    // max_norm of 1 gives a factor of about 0.2; a factor of 1 or more leaves the gradients
    // untouched.
    const double coef = mn / (total + 1e-6);
    if (coef < 1.0) {
        for (auto item : g) {
            py::handle v = item.second;
            // Values that are not arrays count towards the norm but are not scaled: a Python float
            // cannot change in place, and the product would be a new object that the dict never
            // sees.
            if (py::isinstance<py::array>(v)) {
                PyObject *r = PyNumber_InPlaceMultiply(v.ptr(), py::float_(coef).ptr());
                if (!r) throw py::error_already_set();
                // For an array the in-place multiply returns a new reference to that same array,
                // which has to be released here.
                Py_DECREF(r);
            }
        }
    }
    return py::make_tuple(grads, py::float_(total));
}

}  // namespace cim::transformer
