// The ensemble's combiners: anisotropy of attention weights, the dynamic, attention-weighted
// and meta ensembles. Arguments are checked and converted here, the arithmetic runs in the
// kernels with the GIL released, one call per batch.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "prediction/ensemble/ensemble.hpp"
#include "prediction/ensemble/ensemble_kernels.hpp"

namespace cim::ensemble {
namespace {

// measured_anisotropy raises this text, and dynamic_weighted_ensemble prints it for samples whose
// measurement failed inside the kernel, so a too small input reads the same on both roads.
constexpr const char *kGradientTooSmall =
    "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) elements are required.";

Shape shape_of(const darr &a) { return Shape(a.shape(), a.shape() + a.ndim()); }

// Callers pass the row count itself as the index, because it is the first row that does not exist:
// 3 MLP rows for 5 samples read "index 3 is out of bounds for axis 0 with size 3".
[[noreturn]] void raise_out_of_bounds(Index index, Index size) {
    throw py::index_error("index " + std::to_string(index) + " is out of bounds for axis 0 with size " +
                          std::to_string(size));
}

// A probability argument as a matrix (1-D becomes one row); 0-d has no column count.
darr prob_matrix(py::handle x) {
    // as_rows leaves a 0-d array unchanged, so it has to be refused here before a caller reads
    // shape(1).
    darr a = as_rows(x);
    if (a.ndim() == 0) throw py::index_error("tuple index out of range");
    return a;
}

darr filled(Index n, double v) {
    darr a = new_array({n});
    std::fill(a.mutable_data(), a.mutable_data() + n, v);
    return a;
}

darr zeros(Index rows, Index cols) {
    darr a = new_array({rows, cols});
    std::fill(a.mutable_data(), a.mutable_data() + rows * cols, 0.0);
    return a;
}

// A bool passes because it is a subclass of int. A NumPy integer scalar does not pass; hint_vector
// converts it to a 0-d array and spreads that instead.
bool is_plain_number(py::handle v) { return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()); }

// Per-sample hints: a number (a bool counts as one) or a 0-d array spread over the batch,
// any other array used as it is (flattened).
darr hint_vector(py::handle hint, Index B) {
    if (is_plain_number(hint)) return filled(B, as_double(hint));
    darr h = f64(hint);
    if (h.ndim() == 0) return filled(B, *h.data());
    // The length is not compared with B here; that is left to the callers. A one-element list such
    // as [0.3] is not spread over the batch, it stays a vector of size 1.
    return py::reinterpret_borrow<darr>(h.attr("reshape")(-1));
}

// Attention entries of the first `count` samples, as float64 runs kept alive in `keep`.
std::vector<Span> attention_entries(py::handle attn, Index count, Index &n_entries, std::vector<darr> &keep) {
    std::vector<Span> spans;
    // An ndarray is converted once and cut into equal runs. Any other sequence is converted entry
    // by entry further down, so its entries may differ in length.
    if (py::isinstance(attn, numpy().attr("ndarray"))) {
        darr a = f64(attn);
        if (a.ndim() == 0) throw py::type_error("len() of unsized object");
        n_entries = a.shape(0);
        // Values per sample along the first axis: shape (4, 2, 3) holds 24 values, so per is 6 and
        // sample 2 starts at offset 12. The test avoids a division by zero for an empty first
        // axis.
        const Index per = n_entries > 0 ? Index(a.size()) / n_entries : 0;
        // There may be fewer spans than samples, so a reader of the result must compare its index
        // with the size of the vector.
        for (Index i = 0; i < std::min(count, n_entries); ++i) spans.push_back({a.data() + i * per, per});
        // The spans are bare pointers into the array's buffer. This reference keeps the buffer
        // alive after the local handle is gone, so keep must live as long as the spans are used.
        keep.push_back(a);
        return spans;
    }
    n_entries = Index(py::len(attn));
    for (Index i = 0; i < std::min(count, n_entries); ++i) {
        darr e = f64(attn[py::int_(i)]);
        spans.push_back({e.data(), Index(e.size())});
        // Growing the vector moves only the handles, not the buffers, so the pointers already
        // stored in spans stay valid.
        keep.push_back(e);
    }
    return spans;
}

// A count of lstm=0 means that no LSTM rows were given.
void print_alignment(Index t, Index m, Index l, Index n) {
    print_line("🔄 Aligning classes: trans=" + std::to_string(t) + " mlp=" + std::to_string(m) +
               " lstm=" + std::to_string(l) + " → " + std::to_string(n));
}

}  // namespace

py::object measured_anisotropy(py::handle self, py::handle x) {
    double value = 0.0;
    py::object err;
    const bool ok = guarded(
        [&] {
            darr a;
            try {
                a = f64(x);
            } catch (py::error_already_set &) {
                // Not numeric: the block of at most 10 x 10 needs an array shape, and its
                // values must convert; either failure is the one reported.
                py::object block = x[py::make_tuple(py::slice(py::none(), py::int_(10), py::none()),
                                                     py::slice(py::none(), py::int_(10), py::none()))];
                a = f64(numpy().attr("ravel")(block));
            }
            // The shape is copied out before the GIL is released, so the kernel works on plain C++
            // values; the local array keeps the data alive meanwhile.
            const Shape shape = shape_of(a);
            Aniso r;
            {
                MaybeRelease nogil;
                r = anisotropy(a.data(), shape);
            }
            // The kernel reports trouble as a status. It becomes an exception here, still inside
            // guarded, so it ends in the printed failure line and the threshold as the result.
            if (r.status == AnisoStatus::too_small) throw py::value_error(kGradientTooSmall);
            if (r.status == AnisoStatus::no_second_axis)
                throw py::index_error("too many indices for array: array is 1-dimensional, but 2 were indexed");
            value = r.value;
        },
        err);
    if (!ok) {
        say({py::str("[!] Cant calculate anisotropy due to: "), err});
        // The attribute is handed back as the object it is, without conversion to a float, and is
        // read only now.
        return pipeline_of(self).attr("confidence_threshold");
    }
    // A score that is not finite (no spread to measure, or NaN input) is replaced by the
    // threshold on both roads.
    if (!std::isfinite(value)) return pipeline_of(self).attr("confidence_threshold");
    return py::float_(value);
}

py::object anisotropy_measurement(py::object self, py::object x) {
    // With the optional kernel the input is flattened to one row per sample, for example (2, 4, 4)
    // to (2, 16). Errors on this road reach the caller, whereas measured_anisotropy turns them
    // into the threshold.
    if (opt_available()) {
        py::object a = numpy().attr("asarray")(x);
        py::tuple shape(a.attr("shape"));
        if (shape.empty()) throw py::index_error("tuple index out of range");
        py::object rows = a.attr("reshape")(shape[0], -1);
        return pkg_attr("optimized_anisotropy")(f64(rows));
    }
    return measured_anisotropy(self, x);
}

py::object dynamic_weighted_ensemble(py::object self, py::object trans_probs, py::object mlp_probs,
                                     py::object attn_weights, py::object input_ids, py::object lstm_probs,
                                     py::object lstm_weight_hint) {
    // This and the pipeline lookup run outside guarded, so a failure here propagates instead of
    // giving the MLP fallback.
    const double mpc = mean_pred_counts(self);
    py::object pipeline = pipeline_of(self);
    py::object result, err;
    // Remembers how far the MLP input got. Once converted, the fallback returns the float64 array,
    // and as a matrix once the rows are aligned; before that only the caller's original object can
    // be copied.
    darr mlp_seen;
    bool mlp_converted = false;
    const bool ok = guarded(
        [&] {
            darr t = f64(trans_probs);
            darr m = f64(mlp_probs);
            mlp_seen = m;
            mlp_converted = true;
            // Tested before as_rows, which passes a 0-d array through and would leave no axis for
            // the shape reads below.
            if (t.ndim() == 0 || m.ndim() == 0) throw py::index_error("tuple index out of range");
            t = as_rows(t);
            m = as_rows(m);
            mlp_seen = m;
            const Index B = t.shape(0), nt = t.shape(1), nm = m.shape(1);
            const bool has_lstm = !lstm_probs.is_none();
            darr l;
            Index nl = 0;
            if (has_lstm) {
                l = prob_matrix(lstm_probs);
                nl = l.shape(1);
            } else {
                // A placeholder column gives the optional kernel and the argument struct an array
                // to hold. The class count nl stays 0, so it does not widen the result.
                l = zeros(B, 1);
            }
            // The output takes the widest model: 3 Transformer, 2 MLP and 0 LSTM classes give 3
            // columns.
            const Index n_classes = std::max({nt, nm, nl});
            print_alignment(nt, nm, nl, n_classes);

            double wt = 0, wm = 0, wl = 0;
            // On success the three weights are filled in and the branch returns before attention
            // and hints are converted, so unusable values in those two cannot fail the call here.
            if (member_weights_of(self, wt, wm, wl)) {
                // Weights measured on labelled rows decide; the per-sample heuristics do not.
                if (m.shape(0) < B) raise_out_of_bounds(m.shape(0), m.shape(0));
                if (has_lstm && l.shape(0) < B) raise_out_of_bounds(l.shape(0), l.shape(0));
                darr out = zeros(B, n_classes);
                // The data pointers are taken while the GIL is still held; the kernel then touches
                // only these buffers.
                const double *tp = t.data(), *mp = m.data(), *lp = has_lstm ? l.data() : nullptr;
                double *o = out.mutable_data();
                {
                    MaybeRelease nogil;
                    fixed_combine(tp, nt, mp, nm, lp, nl, B, n_classes, wt, wm, wl, o);
                }
                result = out;
                return;
            }

            darr attn;
            if (attn_weights.is_none()) {
                // Without attention a sample gets the single entry 0.5, so the later steps need no
                // separate case for missing weights.
                attn = new_array({B, 1});
                std::fill(attn.mutable_data(), attn.mutable_data() + B, 0.5);
            } else {
                darr a = f64(attn_weights);
                // With two or more axes the weights are flattened per sample, so (2, 3, 4) becomes
                // (2, 12) for B = 2. A single vector of 5 entries is shared by all samples instead
                // and becomes (3, 5) for B = 3.
                if (a.ndim() > 1)
                    attn = f64(a.attr("reshape")(B, -1));
                else
                    attn = f64(numpy().attr("tile")(a.attr("reshape")(-1), py::make_tuple(B, 1)));
            }
            darr hints = hint_vector(lstm_weight_hint, B);
            const double threshold = threshold_of(pipeline);

            if (opt_available()) {
                print_line("[+] Using Optimized Dynamic weighted ensemble Method.");
                py::object kerr;
                // On success the inner lambda has already stored the result and the return leaves
                // the outer one. On failure the reason is printed and the regular pass below runs
                // with the same converted inputs.
                if (guarded([&] {
                        py::object k = pkg_attr("optimized_dynamic_weighted_ensemble");
                        result = k(t, m, attn, l, hints, py::float_(threshold), py::bool_(has_lstm), py::float_(mpc));
                    },
                    kerr))
                    return;
                say({py::str("[=] Error in optimized dynamic weighted ensemble: "), kerr,
                     py::str(", using regular dynamic ensemble method.")});
            }

            // The kernel reads the data as rows of nt, nm and nl values, so a further axis would
            // break its row stride. An empty batch is let through since there is no row to read.
            if (B > 0 && (t.ndim() > 2 || m.ndim() > 2 || (has_lstm && l.ndim() > 2)))
                throw py::value_error("probability rows must be one-dimensional");
            // Samples that can be computed before a missing row or hint stops the pass.
            Index limit = std::min(B, m.shape(0));
            if (has_lstm) {
                limit = std::min(limit, l.shape(0));
                if (hints.ndim() > 1 && hints.size() != hints.shape(0))
                    throw py::type_error("only length-1 arrays can be converted to Python scalars");
                // Hints limit the pass only when there is an LSTM to weight. With B = 4 and 2
                // hints, limit becomes 2.
                limit = std::min(limit, Index(hints.size()));
            }
            const Index attn_len = attn.ndim() == 2 ? attn.shape(1) : 0;
            std::vector<double> aniso_in;
            // An overridden measurement, or one that may use the optional kernel, has to be called
            // through Python before the GIL is released. Otherwise aniso_in stays empty and the
            // kernel gets a null pointer in its place.
            if (opt_available() || !is_own(self, "anisotropy_measurement")) {
                py::object measure = self.attr("anisotropy_measurement");
                // Slicing i to i + 1 keeps both axes, so the method sees a (1, n) array and not a
                // bare vector.
                for (Index i = 0; i < limit; ++i)
                    aniso_in.push_back(as_double(measure(attn[py::slice(i, i + 1, 1)])));
            }
            darr out = zeros(B, n_classes);
            // At least one element is allocated, so the vector is never empty even for B = 0.
            std::vector<unsigned char> failed(std::size_t(std::max<Index>(B, 1)), 0);
            DynamicArgs args;
            // The struct holds bare pointers, so the arrays and vectors behind them must outlive
            // the dynamic_combine call.
            args.trans = t.data();
            args.B = B;
            args.n_trans = nt;
            args.mlp = m.data();
            args.n_mlp = nm;
            args.lstm = l.data();
            args.n_lstm = nl;
            args.has_lstm = has_lstm;
            args.attn = attn.data();
            args.attn_len = attn_len;
            args.hints = hints.data();
            args.aniso_in = aniso_in.empty() ? nullptr : aniso_in.data();
            args.mean_pred_counts = mpc;
            args.threshold = threshold;
            args.rows = limit;
            double *o = out.mutable_data();
            {
                MaybeRelease nogil;
                dynamic_combine(args, n_classes, o, failed.data());
            }
            // Failures are flagged during the pass and printed afterwards in sample order. When
            // the values came from the Python method, the flags are not read.
            if (aniso_in.empty())
                for (Index i = 0; i < limit; ++i)
                    if (failed[std::size_t(i)])
                        print_line(std::string("[!] Cant calculate anisotropy due to: ") + kGradientTooSmall);
            // Raising only after the pass keeps the failure lines of the earlier samples on the
            // console. The computed rows are dropped, since the error leads to the MLP fallback.
            if (limit < B) {
                // In each branch the size equals limit, so 2 hints for 4 samples are reported as
                // index 2 with size 2.
                const Index size = limit == m.shape(0) ? m.shape(0) : (has_lstm && limit == l.shape(0) ? l.shape(0) : limit);
                raise_out_of_bounds(limit, size);
            }
            result = out;
        },
        err);
    if (ok) return result;
    say({py::str("[!] Cant do ensemble prediction due ensemble prediction due to: "), err,
         py::str(", returning MLP probabilities")});
    // Conversion may have returned the caller's own array, because asarray does not copy a
    // matching one. The copy keeps later changes to the result out of mlp_probs.
    if (mlp_converted) return mlp_seen.attr("copy")();
    return py::module_::import("copy").attr("copy")(mlp_probs);
}

py::object attention_weighted_ensemble(py::object self, py::object trans_probs, py::object mlp_probs,
                                       py::object attn_weights) {
    const double mpc = mean_pred_counts(self);
    py::module_ np = numpy();
    // Without attention this is a plain NumPy mean of the inputs as given. Class counts are not
    // aligned here, so 3 against 2 columns is a broadcast error.
    if (attn_weights.is_none()) return np.attr("true_divide")(np.attr("add")(trans_probs, mlp_probs), 2);
    darr t = f64(trans_probs), m = f64(mlp_probs);
    // A 1-D input is refused rather than turned into one row, unlike in the dynamic and meta
    // ensembles.
    if (t.ndim() < 2 || m.ndim() < 2) throw py::index_error("tuple index out of range");
    const Index B = t.shape(0), nt = t.shape(1), nm = m.shape(1);
    double wt = 0, wm = 0, wl = 0;
    // The LSTM has no part in this method: its measured weight wl is read but replaced by 0.0 in
    // the kernel call, with a null pointer and 0 classes.
    if (member_weights_of(self, wt, wm, wl) && t.ndim() == 2 && m.ndim() == 2) {
        // Weights measured on labelled rows decide; the attention trust does not.
        if (m.shape(0) < B) raise_out_of_bounds(m.shape(0), m.shape(0));
        const Index n_classes = std::max(nt, nm);
        darr out = zeros(B, n_classes);
        const double *tp = t.data(), *mp = m.data();
        double *o = out.mutable_data();
        {
            MaybeRelease nogil;
            fixed_combine(tp, nt, mp, nm, nullptr, 0, B, n_classes, wt, wm, 0.0, o);
        }
        return out;
    }
    // One value is measured for the whole batch, where the dynamic ensemble works per sample.
    // Errors propagate, as nothing here is guarded.
    const double anisotropy = as_double(self.attr("anisotropy_measurement")(attn_weights));
    const Index n_classes = std::max(nt, nm);
    if (B > 0 && (t.ndim() > 2 || m.ndim() > 2)) throw py::value_error("probability rows must be one-dimensional");
    Index n_entries = 0;
    std::vector<darr> keep;
    std::vector<Span> spans;
    if (B > 0) spans = attention_entries(attn_weights, B, n_entries, keep);
    // A sample whose attention entry exists but is empty is refused. A sample beyond the end of
    // the attention entries passes this test.
    for (Index i = 0; i < std::min(B, m.shape(0)); ++i) {
        if (i < Index(spans.size()) && spans[std::size_t(i)].size == 0)
            throw py::value_error("operands could not be broadcast together with shapes (0,) (" +
                                  std::to_string(n_classes) + ",)");
    }
    // Tested after the entries, so an empty attention entry is reported ahead of a missing MLP
    // row.
    if (m.shape(0) < B) raise_out_of_bounds(m.shape(0), m.shape(0));
    darr out = zeros(B, n_classes);
    AttentionArgs args;
    args.trans = t.data();
    args.B = B;
    args.n_trans = nt;
    args.mlp = m.data();
    args.n_mlp = nm;
    args.entries = &spans;
    args.anisotropy = anisotropy;
    args.mean_pred_counts = mpc;
    double *o = out.mutable_data();
    {
        MaybeRelease nogil;
        attention_combine(args, n_classes, o);
    }
    return out;
}

py::object meta_ensemble(py::object self, py::object trans_probs, py::object mlp_probs, py::object attn_weights,
                         py::object X_mlp, py::object lstm_probs, py::object lstm_weight_hint) {
    py::object pipeline = pipeline_of(self);
    darr t = prob_matrix(trans_probs), m = prob_matrix(mlp_probs);
    const Index B = t.shape(0), Ct = t.shape(1), Cm = m.shape(1);
    // The features use a raised threshold, for example 0.7 for a configured 0.6. The final
    // combination further down reads the threshold again without the 0.1.
    const double threshold_feature = threshold_of(pipeline) + 0.1;
    darr l;
    Index Cl = 0;
    const bool has_lstm = !lstm_probs.is_none();
    if (has_lstm) {
        l = prob_matrix(lstm_probs);
        Cl = l.shape(1);
    }
    const Index n_classes = std::max({Ct, Cm, Cl});
    print_alignment(Ct, Cm, Cl, n_classes);
    darr hints = hint_vector(lstm_weight_hint, B);
    if (B > 0 && (t.ndim() > 2 || m.ndim() > 2 || (has_lstm && l.ndim() > 2)))
        throw py::value_error("probability rows must be one-dimensional");
    // All row counts are checked before a kernel runs, because the kernels get bare pointers and B
    // and cannot raise Python errors with the GIL released.
    if (m.shape(0) < B) raise_out_of_bounds(m.shape(0), m.shape(0));
    if (has_lstm && l.shape(0) < B) raise_out_of_bounds(l.shape(0), l.shape(0));

    Index n_entries = 0;
    std::vector<darr> keep;
    std::vector<Span> spans;
    if (!attn_weights.is_none() && B > 0) spans = attention_entries(attn_weights, B, n_entries, keep);
    MetaArgs args;
    args.trans = t.data();
    args.B = B;
    args.n_trans = Ct;
    args.mlp = m.data();
    args.n_mlp = Cm;
    args.lstm = has_lstm ? l.data() : nullptr;
    args.n_lstm = Cl;
    // Null says that no attention was given. A non-null but short or empty vector says that it was
    // given and does not cover all samples.
    args.entries = attn_weights.is_none() ? nullptr : &spans;
    args.threshold_feature = threshold_feature;
    // The feature width is derived from args, so the model sizes and the entries pointer must be
    // set before this call.
    const Index F = meta_feature_count(args);
    darr features = new_array({B, F});
    {
        double *f = features.mutable_data();
        MaybeRelease nogil;
        meta_features(args, n_classes, f);
    }
    // The encoder is called once with the whole B x F feature matrix and must return something
    // that converts to a single number.
    const double featured_cme = as_double(pipeline.attr("CME_Encoder")(features));
    // The sigmoid maps the score into 0 to 1: a score of 0 gives 0.5 and a score of 2 gives about
    // 0.88. This one factor serves the whole batch.
    const double cme_sigmoid = 1.0 / (1.0 + std::exp(-featured_cme));
    double threshold = 0.0;
    // Threshold and hint count matter only with LSTM rows; without them the threshold stays 0.0
    // and a short hint vector is accepted.
    if (has_lstm && B > 0) {
        threshold = threshold_of(pipeline);
        if (Index(hints.size()) < B) raise_out_of_bounds(Index(hints.size()), Index(hints.size()));
    }
    darr out = zeros(B, n_classes);
    {
        // The feature matrix written by meta_features is read again here, so its row layout ties
        // the two kernels together.
        const double *f = features.data();
        const double *h = hints.data();
        double *o = out.mutable_data();
        MaybeRelease nogil;
        meta_combine(args, n_classes, f, cme_sigmoid, h, threshold, o);
    }
    return out;
}

}  // namespace cim::ensemble
