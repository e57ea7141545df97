// Forward side of the encoder: attention primitives, the attention block, the token and
// continuous forward passes and prediction. Heavy work runs natively with the GIL
// released; the steps that may be replaced on a subclass or an instance are called
// through the object.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

#include "core/checks.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"
#include "models/transformer/transformer_kernels.hpp"

namespace cim::transformer {

namespace {
// Marks a score that is absent or cannot be computed. The passes test with isfinite and then
// switch to their fallback values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One below the largest 64-bit value, so a counter read under this bound can still be incremented
// by 1 without overflow.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::int64_t>::max() - 1;

// Token ids or embedded rows given as nothing, a text or a mapping: refused by name before
// the pass touches the model.
void check_input(py::handle v, const char *name, bool numeric) {
    // Numeric input only has to survive the array conversion; the converted array is dropped and
    // the pass converts the value again itself.
    if (numeric) {
        array_arg(v, name);
        return;
    }
    bool bad = v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyDict_Check(v.ptr());
    if (!bad && py::isinstance<py::array>(v)) {
        // Text, bytes, object, void, datetime and timedelta arrays are refused. Float arrays get
        // through here; forward tests the kind again once _handle_indices has run.
        const char kind = py::reinterpret_borrow<py::array>(v).dtype().kind();
        bad = kind == 'U' || kind == 'S' || kind == 'O' || kind == 'V' || kind == 'M' || kind == 'm';
    }
    if (bad) throw py::type_error(std::string(name) + " must be a sequence or array of token ids, got " + short_repr(v));
}

// A mask as float64 broadcast to (B, H, Sq, Sk), read through strides.
struct BroadcastMask {
    // mv carries a bare pointer into the memory behind view, so the whole struct has to outlive
    // any kernel call that uses mv.
    darr base;
    py::array view;
    tk::MaskView mv;
};

// Lets numpy do the broadcasting without a copy: a repeated axis has stride 0. A (2, 1, 1, 5) mask
// seen as (2, 4, 5, 5) has byte strides (40, 0, 0, 8), which become (5, 0, 0, 1) in units of
// doubles.
BroadcastMask broadcast_mask(py::handle mask, long B, long H, long Sq, long Sk) {
    BroadcastMask m;
    m.base = to_f64(mask, "mask");
    m.view = numpy().attr("broadcast_to")(m.base, py::make_tuple(B, H, Sq, Sk));
    const double *p = static_cast<const double *>(m.view.data());
    auto st = [&](int i) { return static_cast<long>(m.view.strides(i) / static_cast<py::ssize_t>(sizeof(double))); };
    m.mv = tk::MaskView{p, st(0), st(1), st(2), st(3)};
    return m;
}

// Returns the last axis and writes the first two through B and S; any other number of axes raises
// before they are written.
long shape_checked3(py::handle x, long &B, long &S) {
    py::array a = numpy().attr("asarray")(x);
    if (a.ndim() != 3) raise_unpack_error(3, a.ndim());
    B = a.shape(0);
    S = a.shape(1);
    return a.shape(2);
}

// Two passes over the flat data, dividing by n and not n - 1: 1, 2, 3, 4 have mean 2.5 and
// variance 5 / 4, so the result is about 1.118. It reads only raw memory, which lets
// forward_continuous call it with the GIL released. An empty array gives NaN.
double population_std(const darr &a) {
    const long n = static_cast<long>(a.size());
    if (n == 0) return kNaN;
    const double *p = a.data();
    double m = 0.0;
    for (long i = 0; i < n; ++i) m += p[i];
    m /= static_cast<double>(n);
    double v = 0.0;
    for (long i = 0; i < n; ++i) v += (p[i] - m) * (p[i] - m);
    return std::sqrt(v / static_cast<double>(n));
}

double cme_value(py::handle cme) {
    if (cme.is_none()) return kNaN;
    return as_double(cme);
}

// Rows of a layer-norm parameter: a vector of N values or one value.
long param_stride(const darr &p, long N, const char *name) {
    // The result multiplies the index: a step of 1 walks N values, a step of 0 rereads the single
    // one. A (1, N) array passes, a (2, N) one does not, because the total size must also be N.
    if (p.size() == N && (p.ndim() == 1 || (p.ndim() >= 1 && p.shape(p.ndim() - 1) == N))) return 1;
    if (p.size() == 1) return 0;
    throw py::value_error(std::string("operands could not be broadcast together: ") + name + " has " +
                          std::to_string(p.size()) + " values for a last axis of " + std::to_string(N));
}

// ReLU into a new array.
darr relu(const darr &x) {
    darr out = new_f64(shape_of(x));
    const double *px = x.data();
    double *po = out.mutable_data();
    const long n = static_cast<long>(x.size());
    MaybeRelease nogil;
    tk::kernels().relu(px, n, po);
    return out;
}

// The pooled representation: masked mean over positions (mask (B,S) or null) or plain mean.
darr pool(const darr &x, const double *mask) {
    const long B = x.shape(0), S = x.shape(1), D = x.shape(2);
    darr out = new_f64({B, D});
    const double *px = x.data();
    double *po = out.mutable_data();
    MaybeRelease nogil;
    for (long b = 0; b < B; ++b) {
        double *o = po + b * D;
        std::fill(o, o + D, 0.0);
        // With a mask, each position counts by its mask value and len sums those values, so masked
        // positions affect neither the sum nor the divisor.
        if (mask) {
            double len = 0.0;
            for (long s = 0; s < S; ++s) {
                const double m = mask[b * S + s];
                len += m;
                const double *r = px + (b * S + s) * D;
                for (long d = 0; d < D; ++d) o[d] += r[d] * m;
            }
            // The small term keeps a row whose mask is all zeros from dividing by zero; its result
            // is then zeros. Two kept positions holding 2 and 4 give 6 / 2.000001, just under 3.
            for (long d = 0; d < D; ++d) o[d] /= (len + 1e-6);
        } else {
            for (long s = 0; s < S; ++s) {
                const double *r = px + (b * S + s) * D;
                for (long d = 0; d < D; ++d) o[d] += r[d];
            }
            for (long d = 0; d < D; ++d) o[d] /= static_cast<double>(S);
        }
    }
    return out;
}

// logits = pooled . output + output_bias
darr output_layer(py::handle self, const darr &pooled) {
    darr W = to_f64(self.attr("output"), "output");
    darr bias = to_f64(self.attr("output_bias"), "output_bias");
    if (W.ndim() != 2) throw py::value_error("output weights must be two-dimensional");
    const long B = pooled.shape(0), D = pooled.shape(1);
    // The product below gets bare pointers and sizes, so a width mismatch has to be caught here.
    if (W.shape(0) != D) detail::matmul_mismatch(D, W.shape(0));
    const long C = W.shape(1);
    // A bias of C values adds one per class; a single value is shared by all classes through a
    // step of 0.
    const long bstride = param_stride(bias, C, "output_bias");
    darr out = new_f64({B, C});
    const double *pp = pooled.data(), *pw = W.data(), *pb = bias.data();
    double *po = out.mutable_data();
    MaybeRelease nogil;
    tk::kernels().gemm(pp, pw, po, B, D, C, false);
    for (long b = 0; b < B; ++b)
        for (long c = 0; c < C; ++c) po[b * C + c] += pb[c * bstride];
    return out;
}

// The token mask of a pass as (B, S) float64 (from a mask broadcastable to (B, 1, 1, S)).
darr token_mask(py::handle mask, long B, long S) {
    // A mask with one row is repeated for the whole batch. Dropping the two unit axes leaves the
    // (B, S) layout that pool indexes as mask[b * S + s].
    py::object v = numpy().attr("broadcast_to")(mask, py::make_tuple(B, 1, 1, S));
    return to_f64(v.attr("reshape")(B, S), "mask");
}

// Attention-quality refresh of the token pass; returns the quality used for blending.
double refresh_quality(py::handle self, bool training, bool should_update, bool has_step, py::handle attn_weights,
                       double CME, py::handle mask, double alpha, double current_alpha) {
    // The counter advances only in a training pass that already had the attribute; any other pass
    // goes to the reset at the end. has_step must be the value forward sampled beforehand, so that
    // both agree on the branch.
    if (training && has_step) {
        long long step = size_arg(self.attr("_attn_quality_step"), "_attn_quality_step", 0, kMaxCount) + 1;
        self.attr("_attn_quality_step") = step;
        // Both conditions must hold, so the effective interval is the common multiple of the
        // period and 10: a period of 4 recomputes the quality at steps 20, 40 and so on.
        if (should_update && step % 10 == 0) {
            py::object q = call(self, "attention_quality_computing", attn_weights, "CME"_a = CME, "mask"_a = mask);
            self.attr("_cached_attn_quality") = q;
            return as_double(q);
        }
        // Between refreshes the last stored quality is reused, with 0.5 until one exists.
        if (py::hasattr(self, "_cached_attn_quality")) return as_double(self.attr("_cached_attn_quality"));
        return 0.5;
    }
    // Restarts the count and also creates the attribute, so the next training pass takes the
    // counting branch. The quality comes from the two weights alone: alpha 0.6 with current_alpha
    // 0.5 gives 0.3, and it replaces the cached one.
    self.attr("_attn_quality_step") = 0;
    const double q = alpha * (1.0 - current_alpha);
    self.attr("_cached_attn_quality") = q;
    return q;
}

// Uses Python's own addition, so the counter is not limited to a C++ integer width. Both passes
// call this before clear_cache_for_pass.
void bump_forward_count(py::handle self) {
    self.attr("_forward_count") = py_binop(self.attr("_forward_count"), py::int_(1), '+');
}

// Called through the object, so an override applies. The passes fetch the cache attribute only
// after this call and thus work with whatever it leaves in place.
void clear_cache_for_pass(py::handle self) {
    call(self, "_clear_forward_cache", "keep_essential"_a = true, "max_age_forward_passes"_a = 5);
}

}  // namespace

// ---------------------------------------------------------------- primitives

py::tuple attention(py::handle self, py::object Q_in, py::object K_in, py::object V_in, py::object mask) {
    // The lock must allow re-entry on one thread: predict holds it while calling forward, which
    // calls multi_head_attention, which ends up here, each taking it again on the same model.
    ModelLock lock(model_mutex(self));
    darr Q = to_f64(Q_in, "Q"), K = to_f64(K_in, "K"), V = to_f64(V_in, "V");
    if (Q.ndim() != 4 || K.ndim() != 4 || V.ndim() != 4)
        throw py::value_error("attention needs Q, K, V of shape (batch, heads, positions, head width)");
    const long B = Q.shape(0), H = Q.shape(1), Sq = Q.shape(2), E = Q.shape(3);
    const long Sk = K.shape(2), Ev = V.shape(3);
    // K has to match Q in batch, heads and width, and V has to match K in positions. The width of
    // V is free, which is why the output uses Ev and not E.
    if (K.shape(0) != B || K.shape(1) != H || K.shape(3) != E || V.shape(0) != B || V.shape(1) != H ||
        V.shape(2) != Sk)
        throw py::value_error("operands could not be broadcast together: Q, K and V disagree in shape");
    // Asked of the object and not computed inline, so a subclass can supply its own scale. It
    // needs the GIL and therefore comes before the release.
    const double scale = as_double(call(self, "_get_attn_scale", py::int_(E)));
    BroadcastMask bm;
    tk::MaskView mv;
    if (!mask.is_none()) {
        // The result is kept in bm, declared outside this block, because mv points into its memory
        // until the kernel has finished.
        bm = broadcast_mask(mask, B, H, Sq, Sk);
        mv = bm.mv;
    }
    darr weights = new_f64({B, H, Sq, Sk});
    darr out = new_f64({B, H, Sq, Ev});
    const double *pq = Q.data(), *pk = K.data(), *pv = V.data();
    double *pw = weights.mutable_data(), *po = out.mutable_data();
    {
        MaybeRelease nogil;
        tk::kernels().attention(pq, pk, pv, B, H, Sq, Sk, E, Ev, scale, mv, pw, po);
    }
    return py::make_tuple(out, weights);
}

// Zeroes elements at random and divides the kept ones by the keep probability, so the expected
// value is unchanged. Returns the output with its 0/1 mask, or x itself with None when nothing is
// dropped; callers take a None mask to mean a rate of 0.
py::tuple dropout(py::handle self, py::object x, py::object rate, py::object training, py::object alpha) {
    // A rate of 1 or more keeps nothing and divides by zero; a negative one is no rate.
    const double r = as_double(rate);
    // Written as a negated range test so that NaN is refused too.
    if (!(r >= 0.0 && r < 1.0)) throw py::value_error("rate must be in [0, 1), got " + short_repr(rate));
    if (!truthy(training) || r == 0.0) return py::make_tuple(x, py::none());
    double eff = r;
    // alpha scales the rate: 0.2 with alpha 0.5 drops with probability 0.1. A zero product returns
    // early, and the range is tested again because alpha itself has no bound.
    if (!alpha.is_none()) eff *= as_double(alpha);
    if (eff == 0.0) return py::make_tuple(x, py::none());
    if (!(eff > 0.0 && eff < 1.0))
        throw py::value_error("rate x alpha must be in [0, 1), got " + pystr(py::float_(eff)) + " (alpha " +
                              short_repr(alpha) + ")");
    darr xv = to_f64(x, "x");
    py::tuple shp = py::tuple(xv.attr("shape"));
    // rand takes the dimensions as separate arguments, hence the unpacked shape. The draws are
    // uniform in [0, 1), so a draw exceeds eff with probability 1 - eff.
    darr draws = to_f64(np_random().attr("rand")(*shp), "draws");
    if (xv.size() != draws.size()) throw py::value_error("dropout input and its draws disagree in size");
    py::array_t<float> mask(std::vector<py::ssize_t>(draws.shape(), draws.shape() + draws.ndim()));
    darr out = new_f64(shape_of(xv));
    const double *pd = draws.data(), *px = xv.data();
    float *pm = mask.mutable_data();
    double *po = out.mutable_data();
    const long n = static_cast<long>(xv.size());
    {
        MaybeRelease nogil;
        const double keep = 1.0 - eff;
        for (long i = 0; i < n; ++i) {
            const float m = static_cast<float>(pd[i] > eff);
            // The stored mask is plain 0 or 1 without the scaling. With eff 0.1, a kept 1.8
            // becomes 1.8 / 0.9 = 2, and anyone replaying the mask needs the rate as well.
            pm[i] = m;
            po[i] = px[i] * static_cast<double>(m) / keep;
        }
    }
    return py::make_tuple(out, mask);
}

// ---------------------------------------------------------------- attention block

py::tuple multi_head_attention(py::handle self, py::object x, py::object mask, py::object alpha,
                               py::object W_q_mix, py::object W_k_mix, py::object W_v_mix) {
    // Projects x into heads, runs the attention step, merges the heads and applies W_o, leaving
    // each intermediate in the cache. The return value is the projected output and the attention
    // weights.
    ModelLock lock(model_mutex(self));
    long B = 0, S = 0;
    const long D = shape_checked3(x, B, S);
    // Only W_q_mix is tested, so the three mixes must be passed together or not at all. alpha is
    // needed only when they have to be built here.
    if (W_q_mix.is_none()) {
        if (alpha.is_none()) throw py::type_error("unsupported operand type(s) for -: 'float' and 'NoneType'");
        py::tuple mixes = mix_projections(self, as_double(alpha));
        W_q_mix = mixes[0];
        W_k_mix = mixes[1];
        W_v_mix = mixes[2];
    }
    py::object Q, K, V;
    // If kernel() returns one, it projects q, k and v in three separate calls with head width E =
    // D / n_heads, such as 16 / 4 = 4. Otherwise one native product handles all three, and the
    // head count and width come from the matrices themselves.
    py::object k = kernel("optimized_project_heads");
    if (!k.is_none()) {
        py::object H = self.attr("n_heads");
        const long h = static_cast<long>(size_arg(H, "n_heads"));
        const long E = D / h;
        Q = k(x, W_q_mix, B, S, H, D, E);
        K = k(x, W_k_mix, B, S, H, D, E);
        V = k(x, W_v_mix, B, S, H, D, E);
    } else {
        std::vector<darr> qkv = project_heads_many(x, {W_q_mix, W_k_mix, W_v_mix});
        Q = qkv[0];
        K = qkv[1];
        V = qkv[2];
    }
    py::object cache = cache_of(self);
    cache["Q"] = Q;
    cache["K"] = K;
    cache["V"] = V;
    cache["x_attn_input"] = x;
    // Called through the object so a replaced attention is honoured; the replacement must return
    // the output first and the weights second.
    auto [out, weights] = unpack2(call(self, "attention", Q, K, V, mask));
    cache["attn_weights"] = weights;
    cache["attn_output"] = out;
    darr concat = merge_heads(out);
    cache["attn_concat"] = concat;
    darr result = matmul_last(concat, self.attr("W_o"), "W_o");
    cache["attn_out"] = result;
    return py::make_tuple(result, weights);
}

// ---------------------------------------------------------------- shared stages of both passes

namespace {

// Attention dropout, scaled by the previous pass's blend weight; records the mask and the
// rate actually used (the backward passes rescale by it).
py::object attention_dropout(py::handle self, py::object cache, py::object attn_out, bool training,
                             double current_alpha) {
    const double rate = as_double(self.attr("attn_dropout_rate"));
    // In a model whose cache has no alpha yet, current_alpha is 0, so dropout hands attn_out back
    // unchanged with a None mask even while training.
    auto [dropped, mask] =
        unpack2(call(self, "dropout", attn_out, "rate"_a = self.attr("attn_dropout_rate"),
                             "training"_a = py::bool_(training), "alpha"_a = current_alpha));
    cache["attn_drop_mask"] = mask;
    // Repeats the product formed inside dropout, so a rate of 0.2 and a weight of 0.5 record 0.1.
    // Without a mask the recorded rate must be 0, since nothing was scaled.
    cache["attn_drop_rate"] = mask.is_none() ? 0.0 : rate * current_alpha;
    return dropped;
}

// Keeps two weights apart: mix_alpha is what this pass used to mix the projections, while alpha is
// the blended value the next pass reads as its current_alpha. Run this only after the old alpha
// has been read. With mix_alpha 0.6 and quality 0.4 the blend is 0.57 + 0.02 = 0.59.
void store_alpha(py::handle self, py::object cache, double mix_alpha, double blended) {
    cache["mix_alpha"] = mix_alpha;
    self.attr("alpha") = blended;
    cache["alpha"] = blended;
}

// First residual and norm, feed-forward with dropout, second residual and norm, pooling
// and the output layer. tmask: (B, S) token mask or None. Returns the logits.
darr encoder_tail(py::handle self, py::object cache, py::handle x_block, py::handle attn_dropped, bool training,
                  double current_alpha, py::handle tmask_obj) {
    cache["x_ln1_input"] = detail::add_arrays(x_block, attn_dropped);
    auto ln1 = py::tuple(call(self, "layer_norm_with_cache", cache["x_ln1_input"], self.attr("ln1_scale"),
                              self.attr("ln1_shift")));
    // The norm may be overridden, so its length is tested before the output, mean and variance are
    // picked by position.
    if (ln1.size() != 3) raise_unpack_error(3, static_cast<long>(ln1.size()));
    // From here on x is the normalised output, and the second residual adds the feed-forward
    // result to it, not to the block's input.
    py::object x = ln1[0];
    cache["x_after_ln1"] = x;
    cache["ln1_mean"] = ln1[1];
    cache["ln1_var"] = ln1[2];
    cache["ffn_input"] = x;

    darr ffn_pre = matmul_last(x, self.attr("ffn1"), "ffn1");
    cache["ffn_pre"] = ffn_pre;
    // relu writes to a new array, so the cached ffn_pre keeps its values from before the
    // activation.
    darr act = relu(ffn_pre);
    const double rate = as_double(self.attr("ffn_dropout_rate"));
    auto [ffn_act, ffn_mask] =
        unpack2(call(self, "dropout", act, "rate"_a = self.attr("ffn_dropout_rate"),
                             "training"_a = py::bool_(training), "alpha"_a = current_alpha));
    // ffn_act is cached after dropout, so it is exactly the input that ffn2 multiplies.
    cache["ffn_act"] = ffn_act;
    cache["ffn_drop_mask"] = ffn_mask;
    cache["ffn_drop_rate"] = ffn_mask.is_none() ? 0.0 : rate * current_alpha;
    darr ffn_out = matmul_last(ffn_act, self.attr("ffn2"), "ffn2");
    cache["ffn_out"] = ffn_out;

    cache["x_ln2_input"] = detail::add_arrays(x, ffn_out);
    auto ln2 = py::tuple(call(self, "layer_norm_with_cache", cache["x_ln2_input"], self.attr("ln2_scale"),
                              self.attr("ln2_shift")));
    if (ln2.size() != 3) raise_unpack_error(3, static_cast<long>(ln2.size()));
    cache["x_after_ln2"] = ln2[0];
    cache["ln2_mean"] = ln2[1];
    cache["ln2_var"] = ln2[2];

    darr xf = to_f64(ln2[0], "x");
    // The output comes from an overridable norm, and pool reads three axes without testing, so the
    // rank is tested here.
    if (xf.ndim() != 3) throw py::value_error("the encoder output must have shape (B, S, D)");
    darr pooled;
    if (!tmask_obj.is_none()) {
        darr tm = tmask_obj.cast<darr>();
        // pool reads the mask as dense (B, S) data, the form token_mask produces.
        pooled = pool(xf, tm.data());
    } else {
        pooled = pool(xf, nullptr);
    }
    cache["x_pooled"] = pooled;
    darr logits = output_layer(self, pooled);
    cache["logits"] = logits;
    return logits;
}

}  // namespace

// ---------------------------------------------------------------- token forward pass

py::tuple forward(py::handle self, py::object input_ids, py::object CME_in, py::object update_quality,
                  py::object embedded, py::object pad_token_id, py::object training_in, py::object attn_dropout,
                  py::object ffn_dropout) {
    // Turns token ids or embedded rows into class probabilities. The input spread and the CME
    // score set alpha, the weight of the trainable projections; the attention block and
    // encoder_tail then run with dropout scaled by the previous pass's alpha. Returns the
    // probabilities and the attention weights, and leaves the cache, alpha and the quality
    // counters updated.
    ModelLock lock(model_mutex(self));
    check_input(input_ids, "input_ids", truthy(embedded));
    const bool training = truthy(training_in);
    const double attn_do = as_double(attn_dropout), ffn_do = as_double(ffn_dropout);
    // The arguments are tested and converted before this point, so a refused one leaves the
    // counter and cache alone. Errors raised further down come after both have been changed.
    bump_forward_count(self);
    clear_cache_for_pass(self);
    py::object cache = cache_of(self);
    py::object np = numpy();

    py::object x, mask = py::none(), ids = py::none(), tmask = py::none();
    long B = 0, S = 0;
    double dev = kNaN;  // standard deviation of all input ids
    long n_rows = 0;
    if (truthy(embedded)) {
        x = call(self, "_handle_indices", input_ids, "dtype"_a = np.attr("int64"));
        py::array xa = np.attr("asarray")(x);
        // A single (S, D) sequence becomes a batch of one.
        if (xa.ndim() == 2) x = xa.attr("reshape")(1, xa.shape(0), xa.shape(1));
        shape_checked3(x, B, S);
        cache["embedded_input"] = x;
        cache["input_ids"] = py::none();
        // the caller's own value feeds the consistency score
        py::object sd = np.attr("std")(input_ids);
        dev = as_double(sd);
        // Used only to test for emptiness, so it does not matter that an (S, D) input counts
        // positions here and not rows.
        n_rows = static_cast<long>(py::len(input_ids));
    } else {
        py::object raw = input_ids;
        // Rows of unequal length have to be padded to one length before they can become a
        // rectangular index array.
        if (is_ragged_rows(raw)) raw = call(self, "batch_padding_utility", raw, pad_token_id);
        ids = call(self, "_handle_indices", raw, "dtype"_a = np.attr("int32"));
        py::array ia = np.attr("asarray")(ids);
        if (ia.ndim() == 1) {
            // Both names are renewed: ia supplies the shape and data, while ids goes into the
            // cache and on to the padding mask.
            ids = ia.attr("reshape")(1, ia.shape(0));
            ia = np.attr("asarray")(ids);
        }
        if (ia.ndim() != 2) raise_unpack_error(2, ia.ndim());
        B = ia.shape(0);
        S = ia.shape(1);
        const char kind = ia.dtype().kind();
        if (kind != 'i' && kind != 'u')
            throw py::index_error("arrays used as indices must be of integer (or boolean) type");
        auto id64 = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(ia);
        if (!id64) throw py::error_already_set();
        darr emb = to_f64(self.attr("token_embedding"), "token_embedding");
        darr pos = to_f64(self.attr("pos_embedding"), "pos_embedding");
        if (emb.ndim() != 2 || pos.ndim() != 2) throw py::value_error("embeddings must be two-dimensional");
        const long V = emb.shape(0), D = emb.shape(1), P = pos.shape(0);
        // The native loop reads position rows 0 to S - 1 through a bare pointer, so the length has
        // to be tested first.
        if (S > P) detail::position_limit(S, P);
        if (pos.shape(1) != D)
            throw py::value_error("operands could not be broadcast together: token and position embeddings differ in width");
        const long long *pid = id64.data();
        // Has to precede the lookup loop, which uses the ids as row offsets without testing them.
        check_token_ids(pid, B * S, V);
        darr xt = new_f64({B, S, D});
        const double *pe = emb.data(), *pp = pos.data();
        double *px = xt.mutable_data();
        {
            MaybeRelease nogil;
            double m = 0.0;
            // The spread covers the whole batch, including ids added by padding. Ids 1 and 3 have
            // mean 2 and deviation 1. With no ids at all, dev stays NaN and the fallbacks below
            // apply.
            for (long i = 0; i < B * S; ++i) m += static_cast<double>(pid[i]);
            if (B * S > 0) {
                m /= static_cast<double>(B * S);
                double v = 0.0;
                for (long i = 0; i < B * S; ++i) v += (pid[i] - m) * (pid[i] - m);
                dev = std::sqrt(v / static_cast<double>(B * S));
            }
            for (long b = 0; b < B; ++b)
                for (long s = 0; s < S; ++s) {
                    long long id = pid[b * S + s];
                    // Brings a negative id into range: with V = 100, -1 reads row 99.
                    if (id < 0) id += V;
                    const double *er = pe + id * D, *pr = pp + s * D;
                    double *o = px + (b * S + s) * D;
                    for (long d = 0; d < D; ++d) o[d] = er[d] + pr[d];
                }
        }
        x = xt;
        n_rows = B;
        cache["embedded_input"] = py::none();
        cache["input_ids"] = ids;
        // One padding mask serves two stages: attention takes it as it is, and pooling takes its
        // (B, S) form. The embedded branch leaves both as None, so attention is unmasked and
        // pooling is a plain mean.
        mask = call(self, "padding_mask_utility", ids, pad_token_id);
        tmask = token_mask(mask, B, S);
    }
    cache["mask"] = mask;
    cache["seq_len"] = S;
    cache["batch_size"] = B;
    cache["x_token"] = x;
    cache["x_pos"] = x;
    // Records whether position rows were added in this pass. Embedded input gets none, so x_token
    // and x_pos are then the caller's rows as converted.
    cache["pos_added"] = py::bool_(!truthy(embedded));

    // blend weight of the trainable projections
    double CME = CME_in.is_none() ? cme_value(call(self, "CME_Encoder", x)) : cme_value(CME_in);
    // A deviation of 1 gives 0.5 and a larger spread gives less. If CME is not finite it becomes 1
    // - 0.5 = 0.5, and the sigmoid turns that into an alpha of about 0.62.
    double consistency = 1.0 / (1.0 + dev);
    if (!std::isfinite(CME)) CME = 1.0 - consistency;
    double alpha = 1.0 / (1.0 + std::exp(-CME));
    // Reached when the deviation was NaN as well, because the NaN then passes through consistency
    // and CME into alpha.
    if (!std::isfinite(alpha)) alpha = 0.5 * (1.0 - ffn_do);
    if (n_rows == 0) {
        print_line("[⚠️] score computation: input_ids is empty — using safe default consistency");
        consistency = 0.5 * (1.0 - attn_do);
    } else {
        // Computed again because the value above may be NaN; the refresh period needs a finite
        // one.
        consistency = std::isfinite(dev) ? 1.0 / (1.0 + dev) : 0.5 * (1.0 - attn_do);
    }

    // refresh period of the attention quality
    double uq;
    if (update_quality.is_none()) {
        const double alpha_rate = 1.0 / (1.0 + alpha);
        // With alpha 0.6225, ffn_do 0.1 and consistency 0.5 this is 0.6163 * 0.9 * 0.5 + 0.001,
        // about 0.278, for a period of 3. The added 0.001 keeps the rate above zero when ffn_do is
        // 1.
        uq = alpha_rate * (1.0 - ffn_do) * consistency + 0.001;
    } else {
        uq = as_double(update_quality);
    }
    // Also catches a NaN or infinite update_quality passed by the caller.
    if (!std::isfinite(uq)) {
        if (!std::isfinite(consistency)) consistency = 0.5 * (1.0 - ffn_do);
        uq = consistency;
    }
    if (uq == 0.0) throw py::value_error("_update_quality_matrix must not be zero");
    // The small term makes up for rounding, so a quotient just below a whole number, such as
    // 2.9999999, still truncates to 3.
    const double period_d = std::trunc(1.0 / uq + 1e-6);
    // Rates above 1 truncate to 0 and negative ones go below it; a period of at least 1 keeps the
    // modulo below valid.
    const long long period = std::max<long long>(static_cast<long long>(period_d), 1);
    // Sampled before refresh_quality, which may create the attribute, and handed to it so that
    // both see the same state.
    const bool has_step = py::hasattr(self, "_attn_quality_step");
    // One counter decides both tests: the pass number after this pass's increment.
    bool should_update = !training || !has_step;
    if (!should_update) {
        // Looks ahead to the number refresh_quality will store, without storing it here. The two
        // must add the same 1, or the period test and the test for every tenth step would look at
        // different passes.
        const long long next = size_arg(self.attr("_attn_quality_step"), "_attn_quality_step", 0, kMaxCount) + 1;
        should_update = next % period == 0;
    }

    // Mixed here and handed over ready made, so multi_head_attention does not build the mixes a
    // second time.
    py::tuple mixes = mix_projections(self, alpha);
    auto [attn_out, attn_weights] = unpack2(call(
        self, "multi_head_attention", x, "mask"_a = mask, "alpha"_a = alpha, "W_q_mix"_a = mixes[0],
        "W_k_mix"_a = mixes[1], "W_v_mix"_a = mixes[2]));
    // This is the blend left by the previous pass, and it must be read before store_alpha
    // overwrites the entry. Without one it is 0, which turns both dropouts off for this pass.
    const double current_alpha = as_double(cache_get(cache, "alpha", py::float_(0.0)));
    py::object dropped = attention_dropout(self, cache, attn_out, training, current_alpha);
    const double quality =
        refresh_quality(self, training, should_update, has_step, attn_weights, CME, mask, alpha, current_alpha);
    store_alpha(self, cache, alpha, 0.95 * alpha + 0.05 * quality);

    darr logits = encoder_tail(self, cache, x, dropped, training, current_alpha, tmask);
    py::object probs = call(self, "softmax", logits);
    cache["probs"] = probs;
    return py::make_tuple(probs, attn_weights);
}

// ---------------------------------------------------------------- continuous forward pass

py::tuple forward_continuous(py::handle self, py::object X_in, py::object training_in, py::object attn_dropout,
                             py::object ffn_dropout) {
    // Same course as forward for real-valued input: project the features if the model has an input
    // projection, add positions, then run the shared attention and tail stages. There is no
    // padding mask, and the attention quality is never recomputed here.
    ModelLock lock(model_mutex(self));
    (void)attn_dropout;  // the model's own attention rate applies
    const bool training = truthy(training_in);
    const double ffn_do = as_double(ffn_dropout);
    darr X = to_f64(X_in, "X");
    bump_forward_count(self);
    clear_cache_for_pass(self);
    py::object cache = cache_of(self);

    // A single (S, F) sequence becomes a batch of one.
    if (X.ndim() == 2) X = X.attr("reshape")(1, X.shape(0), X.shape(1)).cast<darr>();
    if (X.ndim() != 3) raise_unpack_error(3, X.ndim());
    const long B = X.shape(0), S = X.shape(1), F = X.shape(2);

    py::object proj = self.attr("input_proj");
    darr pos = to_f64(self.attr("pos_embedding"), "pos_embedding");
    if (pos.ndim() != 2) throw py::value_error("pos_embedding must be two-dimensional");
    const long P = pos.shape(0), D = pos.shape(1);
    darr base;  // (B, S, D) or (B, S, 1) before positions
    if (!proj.is_none()) {
        darr W = to_f64(proj, "input_proj");
        // A projection that is not two-dimensional is reported as having size 0.
        if (W.ndim() != 2 || W.shape(0) != F) detail::matmul_mismatch(F, W.ndim() == 2 ? W.shape(0) : 0);
        // The product is a new array, so adding the bias in place below leaves the caller's X
        // alone.
        base = matmul_last(X, W);
        darr bias = to_f64(self.attr("input_proj_bias"), "input_proj_bias");
        const long N = W.shape(1);
        const long bs = param_stride(bias, N, "input_proj_bias");
        double *pb = base.mutable_data();
        const double *pbias = bias.data();
        for (long r = 0; r < B * S; ++r)
            for (long j = 0; j < N; ++j) pb[r * N + j] += pbias[j * bs];
    } else {
        // Without a projection the features are used directly and need width D or 1. base then
        // shares X's data, which is only read from here on.
        base = X;
    }
    const long W_ = base.shape(2);
    if (W_ != D && W_ != 1)
        throw py::value_error("operands could not be broadcast together with shapes (" + std::to_string(B) + "," +
                              std::to_string(S) + "," + std::to_string(W_) + ") (" + std::to_string(S) + "," +
                              std::to_string(D) + ")");
    if (S > P) detail::position_limit(S, P);
    darr x = new_f64({B, S, D});
    double dev;
    {
        const double *pbase = base.data(), *pp = pos.data();
        double *px = x.mutable_data();
        MaybeRelease nogil;
        for (long b = 0; b < B; ++b)
            for (long s = 0; s < S; ++s) {
                const double *r = pbase + (b * S + s) * W_;
                double *o = px + (b * S + s) * D;
                // A base of width 1 repeats its single value over all D columns, as numpy
                // broadcasting would; otherwise columns are added one to one.
                for (long d = 0; d < D; ++d) o[d] = r[W_ == 1 ? 0 : d] + pp[s * D + d];
            }
        // Measures the raw input X, before projection and positions, so consistency does not
        // depend on the model's weights.
        dev = population_std(X);
    }
    cache["embedded_input"] = x;
    cache["input_ids"] = py::none();
    cache["mask"] = py::none();
    cache["seq_len"] = S;
    cache["batch_size"] = B;
    cache["x_token"] = x;
    cache["x_pos"] = x;
    cache["pos_added"] = py::bool_(true);

    double CME = cme_value(call(self, "CME_Encoder", x));
    const double consistency = 1.0 / (1.0 + dev);
    if (!std::isfinite(CME)) CME = 1.0 - consistency;
    double alpha = 1.0 / (1.0 + std::exp(-CME));
    if (!std::isfinite(alpha)) alpha = 0.5 * (1.0 - ffn_do);

    py::tuple mixes = mix_projections(self, alpha);
    auto [attn_out, attn_weights] = unpack2(call(
        self, "multi_head_attention", x, "mask"_a = py::none(), "alpha"_a = alpha, "W_q_mix"_a = mixes[0],
        "W_k_mix"_a = mixes[1], "W_v_mix"_a = mixes[2]));
    const double current_alpha = as_double(cache_get(cache, "alpha", py::float_(0.0)));
    py::object dropped = attention_dropout(self, cache, attn_out, training, current_alpha);
    // Takes over the quality left by an earlier pass, or 0.5 if there is none, and writes it back
    // so the attribute exists afterwards. The step counter is not touched.
    py::object q = py::hasattr(self, "_cached_attn_quality") ? py::object(self.attr("_cached_attn_quality"))
                                                             : py::object(py::float_(0.5));
    self.attr("_cached_attn_quality") = q;
    store_alpha(self, cache, alpha, 0.95 * alpha + 0.05 * as_double(q));

    // With None in place of a token mask, each position has equal weight in the pooled mean.
    darr logits = encoder_tail(self, cache, x, dropped, training, current_alpha, py::none());
    py::object probs;
    // A regression model returns its raw outputs in the place of probabilities, and the cache
    // stores them under the same key.
    if (py::object(self.attr("task")).equal(py::str("regression")))
        probs = logits;
    else
        probs = call(self, "softmax", logits);
    cache["probs"] = probs;
    return py::make_tuple(probs, attn_weights);
}

// ---------------------------------------------------------------- prediction

py::tuple predict(py::handle self, py::object input_ids, py::object embedded) {
    // Runs forward with training off and picks the best class per row. Model state still moves:
    // the forward count, cache and alpha are updated, and refresh_quality sets the quality step
    // back to 0 and replaces the cached quality.
    ModelLock lock(model_mutex(self));
    check_input(input_ids, "input_ids", truthy(embedded));
    if (!truthy(embedded)) {
        // Padding and reshaping happen here, ahead of forward, because CME_Encoder below receives
        // the ids first.
        if (is_ragged_rows(input_ids)) {
            input_ids = call(self, "batch_padding_utility", input_ids, 0);
        } else if (py::isinstance<py::array>(input_ids) && py::array(input_ids).ndim() == 1) {
            input_ids = input_ids.attr("reshape")(1, -1);
        }
    }
    // Computed from the ids and passed on, so forward skips its own CME_Encoder call on the
    // embedded x unless this returns None.
    py::object CME = call(self, "CME_Encoder", input_ids);
    auto [probs, weights] = unpack2(call(self, "forward", input_ids, "CME"_a = CME, "embedded"_a = embedded,
                                                 "training"_a = false, "attn_dropout"_a = 0.0,
                                                 "ffn_dropout"_a = 0.0));
    // Axis 1 runs over the classes, giving one index per row; on a tie argmax takes the lowest
    // index.
    py::object preds = numpy().attr("argmax")(probs, "axis"_a = 1);
    return py::make_tuple(preds, probs, weights);
}

}  // namespace cim::transformer
