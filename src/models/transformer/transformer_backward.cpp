// Backward passes of the encoder: the full pass (head, pooling, both norms, feed-forward,
// attention with its trainable projections, embeddings) and the fixed-projection pass
// (head, pooling, both norms, feed-forward, W_o). Both read the forward cache of the pass
// just run, compute every gradient and check every input before the first update.
#include <cmath>
#include <cstring>

#include "core/checks.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"
#include "models/transformer/transformer_kernels.hpp"

namespace cim::transformer {

namespace {

// Plain subscript, so a missing key raises KeyError; cache_get is the variant for entries that may
// be absent.
py::object required(py::handle cache, const char *key) { return cache[py::str(key)]; }

darr required_f64(py::handle cache, const char *key) { return to_f64(required(cache, key), key); }

// Compares the element count alone, not the shape: (B*S, F) passes as well as (B, S, F). The loops
// and kernels that follow index raw pointers by that count, so it has to match before they run.
void expect_size(const darr &a, long n, const char *what) {
    if (static_cast<long>(a.size()) != n)
        throw py::value_error(std::string("cache entry '") + what + "' does not match the batch (" +
                              std::to_string(a.size()) + " values, expected " + std::to_string(n) + ")");
}

// The rate a dropout mask was drawn with: the one recorded by the pass, else the model's.
double used_rate(py::handle self, py::handle cache, const char *rate_key, const char *model_attr) {
    // The forward pass accepts per-call dropout rates, so the model attribute can differ from the
    // rate behind the cached mask. Dividing by the wrong keep probability would scale the gradient
    // differently from the activation.
    py::object r = cache_get(cache, rate_key, py::none());
    if (!r.is_none()) return as_double(r);
    return as_double(self.attr(model_attr));
}

// In place: g *= mask / (1 - rate)
void apply_drop_mask(double *g, long n, py::handle mask, double rate) {
    // Casting to contiguous row-major doubles makes element i of the mask line up with element i
    // of g, whatever dtype or layout the mask was stored in.
    auto m = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(mask);
    if (!m) throw py::error_already_set();
    if (static_cast<long>(m.size()) != n) throw py::value_error("dropout mask does not match its activation");
    const double *pm = m.data();
    // With rate 0.1, keep is 0.9: a gradient of 1.8 becomes 2.0 where the mask is 1, and 0 where
    // it is 0.
    const double keep = 1.0 - rate;
    MaybeRelease nogil;
    for (long i = 0; i < n; ++i) g[i] = g[i] * pm[i] / keep;
}

// Gradient at the per-position hidden state from the pooled gradient (B, D) -> (B, S, D).
void pooling_backward(const double *d_pooled, long B, long S, long D, const double *mask, double *d_x) {
    for (long b = 0; b < B; ++b) {
        // Sum of the row's mask values, which is the divisor of the masked mean.
        double len = 0.0;
        if (mask)
            for (long s = 0; s < S; ++s) len += mask[b * S + s];
        for (long s = 0; s < S; ++s) {
            // For S = 4 and mask 1,1,0,0 the first two positions get about half the pooled
            // gradient and the padded ones get none. The 1e-6 keeps a fully masked row at 0
            // instead of 0/0. Without a mask each position gets 1/4.
            const double f = mask ? mask[b * S + s] / (len + 1e-6) : 1.0 / static_cast<double>(S);
            double *o = d_x + (b * S + s) * D;
            const double *p = d_pooled + b * D;
            for (long d = 0; d < D; ++d) o[d] = p[d] * f;
        }
    }
}

// Steps shared by both passes, from the logit gradient to the gradient at the attention
// block's output: head, pooling, second norm, feed-forward, first norm, dropout, W_o.
struct Core {
    long B = 0, S = 0, D = 0, C = 0;
    darr d_Wo, d_ffn2, d_ffn1, d_Wo_attn;
    darr d_residual;  // at the first norm's input
    darr d_attn;      // at the attention block's output (after W_o)
    py::object attn_concat;
};

// Walks the chain rule from the logits back to the attention output, leaving the results in c and
// assigning no parameter. The cache must come from the forward pass that produced these logits,
// and the weights must not have moved since, because they are read from self again here.
void core_backward(py::handle self, py::handle d_logits_in, Core &c) {
    py::object cache = cache_of(self);
    // every required entry first: a missing one fails before anything is computed
    darr pooled = required_f64(cache, "x_pooled");
    py::object mask = required(cache, "mask");
    const long S = static_cast<long>(size_arg(required(cache, "seq_len"), "seq_len", 0));
    py::object x_ln2_input = required(cache, "x_ln2_input");
    darr ffn_act = required_f64(cache, "ffn_act");
    darr ffn_pre = required_f64(cache, "ffn_pre");
    darr ffn_input = required_f64(cache, "ffn_input");
    py::object x_ln1_input = required(cache, "x_ln1_input");
    darr attn_concat = required_f64(cache, "attn_concat");
    // These statistics are optional: when absent, None is handed on to layer_norm_backward as mean
    // and var.
    py::object ln1_mean = cache_get(cache, "ln1_mean", py::none()), ln1_var = cache_get(cache, "ln1_var", py::none());
    py::object ln2_mean = cache_get(cache, "ln2_mean", py::none()), ln2_var = cache_get(cache, "ln2_var", py::none());
    // A mask of None means that the matching dropout step is skipped on the way back.
    py::object ffn_mask = cache_get(cache, "ffn_drop_mask", py::none());
    py::object attn_mask = cache_get(cache, "attn_drop_mask", py::none());

    darr d_logits = to_f64(d_logits_in, "d_logits");
    darr output = to_f64(self.attr("output"), "output");
    darr ffn1 = to_f64(self.attr("ffn1"), "ffn1"), ffn2 = to_f64(self.attr("ffn2"), "ffn2");
    darr W_o = to_f64(self.attr("W_o"), "W_o");
    if (pooled.ndim() != 2 || d_logits.ndim() != 2 || output.ndim() != 2)
        throw py::value_error("d_logits, the pooled representation and the output weights must be two-dimensional");
    // B and D are taken from the pooled representation and C from the output weights; the other
    // arrays are checked against these three.
    const long B = pooled.shape(0), D = pooled.shape(1), C = output.shape(1);
    if (d_logits.shape(0) != B || d_logits.shape(1) != C || output.shape(0) != D)
        throw py::value_error("d_logits of shape (" + std::to_string(d_logits.shape(0)) + ", " +
                              std::to_string(d_logits.shape(1)) + ") does not match the pass (" +
                              std::to_string(B) + ", " + std::to_string(C) + ")");
    // The -1 avoids reading a second dimension that does not exist; the test below then refuses
    // the array because of its ndim.
    const long F = ffn1.ndim() == 2 ? ffn1.shape(1) : -1;
    if (ffn1.ndim() != 2 || ffn1.shape(0) != D || ffn2.ndim() != 2 || ffn2.shape(0) != F || ffn2.shape(1) != D)
        throw py::value_error("feed-forward weights do not match the model width");
    expect_size(ffn_act, B * S * F, "ffn_act");
    expect_size(ffn_pre, B * S * F, "ffn_pre");
    expect_size(ffn_input, B * S * D, "ffn_input");
    // The row count of W_o gives the joined width of all heads. It is not required to equal D
    // here; full_backward_to_heads compares it with n_heads times the head width.
    const long HE = W_o.ndim() == 2 ? W_o.shape(0) : -1;
    if (W_o.ndim() != 2 || W_o.shape(1) != D) throw py::value_error("W_o does not match the model width");
    expect_size(attn_concat, B * S * HE, "attn_concat");
    // Declared outside the branch so that the buffer behind pmask stays alive until
    // pooling_backward has used it.
    darr tmask;
    const double *pmask = nullptr;
    if (!mask.is_none()) {
        // Broadcasting lets one mask serve a whole batch: shape (1, 1, 1, S) is repeated B times,
        // then flattened to one row of S values per sample.
        py::object v = numpy().attr("broadcast_to")(mask, py::make_tuple(B, 1, 1, S));
        tmask = to_f64(v.attr("reshape")(B, S), "mask");
        pmask = tmask.data();
    }

    // head and pooling
    c.B = B;
    c.S = S;
    c.D = D;
    c.C = C;
    c.d_Wo = new_f64({D, C});
    darr d_x = new_f64({B, S, D});
    {
        const double *pl = d_logits.data(), *pp = pooled.data(), *po = output.data();
        double *pdw = c.d_Wo.mutable_data(), *pdx = d_x.mutable_data();
        // The raw pointers are fetched above because no Python object may be touched once the GIL
        // is released.
        MaybeRelease nogil;
        const auto &k = tk::kernels();
        // Weight gradient: pooled transposed (D, B) times d_logits (B, C) gives (D, C). The last
        // argument chooses between overwriting the result (false) and adding to it (true).
        k.gemm_tn(pp, pl, pdw, B, D, C, false);
        std::vector<double> d_pooled(static_cast<size_t>(B * D));
        // Gradient at the pooled vector: d_logits (B, C) times the output weights transposed (C,
        // D) gives (B, D).
        k.gemm_nt(pl, po, d_pooled.data(), B, C, D, false);
        pooling_backward(d_pooled.data(), B, S, D, pmask, pdx);
    }
    // second norm
    darr d_ffn = to_f64(call(self, "layer_norm_backward", d_x, x_ln2_input, self.attr("ln2_scale"),
                             self.attr("ln2_shift"), "mean"_a = ln2_mean, "var"_a = ln2_var),
                        "layer-norm gradient");
    // The gradient comes from a method looked up by name on the object, so its size is checked
    // before the kernels read it through a raw pointer.
    expect_size(d_ffn, B * S * D, "layer-norm gradient");
    // feed-forward
    c.d_ffn2 = new_f64({F, D});
    c.d_ffn1 = new_f64({D, F});
    darr d_ffn_act = new_f64({B, S, F});
    {
        const double *pa = ffn_act.data(), *pd = d_ffn.data(), *pf2 = ffn2.data();
        double *pd2 = c.d_ffn2.mutable_data(), *pda = d_ffn_act.mutable_data();
        MaybeRelease nogil;
        // Batch and sequence are flattened into B*S independent rows, so a single product sums the
        // weight gradient over all positions.
        tk::kernels().gemm_tn(pa, pd, pd2, B * S, F, D, false);
        tk::kernels().gemm_nt(pd, pf2, pda, B * S, D, F, false);
    }
    if (!ffn_mask.is_none())
        apply_drop_mask(d_ffn_act.mutable_data(), B * S * F, ffn_mask,
                        used_rate(self, cache, "ffn_drop_rate", "ffn_dropout_rate"));
    // The dropout mask has been applied to d_ffn_act by now: going backwards, dropout is met
    // before the ReLU.
    darr d_ln1_out = new_f64({B, S, D});
    {
        const double *ppre = ffn_pre.data(), *pf1 = ffn1.data(), *pin = ffn_input.data(), *pdf = d_ffn.data();
        double *pda = d_ffn_act.mutable_data(), *pd1 = c.d_ffn1.mutable_data(), *pout = d_ln1_out.mutable_data();
        MaybeRelease nogil;
        const long n = B * S * F;
        // Changes d_ffn_act in place into the gradient before the activation. Both products below
        // read that array, so this has to come first.
        tk::kernels().relu_backward(ppre, n, pda);
        tk::kernels().gemm_nt(pda, pf1, pout, B * S, F, D, false);  // d_prev
        tk::kernels().gemm_tn(pin, pda, pd1, B * S, D, F, false);
        // The block adds its input to the feed-forward output, so d_ffn also reaches the input
        // unchanged: 0.2 through the layers and 0.5 through the shortcut give 0.7. This must
        // follow the first product, which overwrites pout.
        for (long i = 0; i < B * S * D; ++i) pout[i] += pdf[i];  // + residual path of the second block
    }
    // first norm
    c.d_residual = to_f64(call(self, "layer_norm_backward", d_ln1_out, x_ln1_input, self.attr("ln1_scale"),
                               self.attr("ln1_shift"), "mean"_a = ln1_mean, "var"_a = ln1_var),
                          "layer-norm gradient");
    expect_size(c.d_residual, B * S * D, "layer-norm gradient");
    // A separate copy, because the dropout mask belongs to the attention branch alone. d_residual
    // must stay unmasked: full_backward_projections uses it as the shortcut's share of the
    // gradient at the block input.
    c.d_attn = new_f64({B, S, D});
    std::memcpy(c.d_attn.mutable_data(), c.d_residual.data(), sizeof(double) * static_cast<size_t>(B * S * D));
    if (!attn_mask.is_none())
        apply_drop_mask(c.d_attn.mutable_data(), B * S * D, attn_mask,
                        used_rate(self, cache, "attn_drop_rate", "attn_dropout_rate"));
    c.d_Wo_attn = new_f64({HE, D});
    {
        const double *pc = attn_concat.data(), *pa = c.d_attn.data();
        double *pw = c.d_Wo_attn.mutable_data();
        MaybeRelease nogil;
        // W_o gradient: the joined head outputs transposed (H*E, B*S) times d_attn (B*S, D), hence
        // after the dropout step above.
        tk::kernels().gemm_tn(pc, pa, pw, B * S, HE, D, false);
    }
    c.attn_concat = attn_concat;
}

// (H, D, E) -> (D, H*E) and back
void to_cat(const double *W, long H, long D, long E, double *cat) {
    // Puts the heads side by side in each row, so one matrix product can serve all heads. With H =
    // 2, D = 4, E = 3, the entry h = 1, d = 2 moves from offset (1*4+2)*3 = 18 to 2*6+3 = 15.
    for (long h = 0; h < H; ++h)
        for (long d = 0; d < D; ++d)
            std::memcpy(cat + d * H * E + h * E, W + (h * D + d) * E, sizeof(double) * static_cast<size_t>(E));
}
// Exact inverse of to_cat: the same two offsets with source and destination swapped.
void from_cat(const double *cat, long H, long D, long E, double *W) {
    for (long h = 0; h < H; ++h)
        for (long d = 0; d < D; ++d)
            std::memcpy(W + (h * D + d) * E, cat + d * H * E + h * E, sizeof(double) * static_cast<size_t>(E));
}
// (B, H, S, E) -> (B*S, H*E)
void heads_to_rows(const double *a, long B, long H, long S, long E, double *rows) {
    // Row b*S + s holds all heads of one position, the same row order as the flattened block
    // input, so the two can be multiplied directly.
    for (long b = 0; b < B; ++b)
        for (long h = 0; h < H; ++h)
            for (long s = 0; s < S; ++s)
                std::memcpy(rows + (b * S + s) * H * E + h * E, a + ((b * H + h) * S + s) * E,
                            sizeof(double) * static_cast<size_t>(E));
}

// Clips all gradients together, then replaces the parameters one by one in the given order. Each
// key serves both as the gradient's dict key and as the attribute name on self, so the two must
// agree. The norm returned by clip_gradients goes out through norm_out.
py::object apply_updates(py::handle self, py::dict grads, const std::vector<std::string> &order, py::object lr,
                         py::object max_norm, py::object &norm_out) {
    auto clipped = py::tuple(call(self, "clip_gradients", grads, max_norm));
    if (clipped.size() != 2) raise_unpack_error(2, static_cast<long>(clipped.size()));
    py::object g = clipped[0];
    norm_out = clipped[1];
    for (const auto &key : order)
        self.attr(key.c_str()) = call(self, "apply_update", self.attr(key.c_str()), g[py::str(key)], lr);
    return g;
}

// A float64 C-contiguous writeable array that can be changed in place, or None.
py::object inplace_f64(py::handle obj) {
    // Tests without converting: a converted copy would receive the update while the model's own
    // array stayed as it was. Callers take None as the signal to go through NumPy instead.
    if (!py::isinstance<py::array_t<double>>(obj)) return py::none();
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (!(a.flags() & py::array::c_style) || !a.writeable()) return py::none();
    return py::reinterpret_borrow<py::object>(obj);
}

}  // namespace

// ---------------------------------------------------------------- full pass

void full_backward_to_heads(py::handle self, py::handle d_logits, FullBackward &fb) {
    py::object cache = cache_of(self);
    // entries of the attention stage are required as well, before any work
    required(cache, "Q");
    required(cache, "K");
    required(cache, "V");
    required(cache, "attn_weights");
    required(cache, "x_attn_input");
    Core c;
    core_backward(self, d_logits, c);
    py::object mix = cache_get(cache, "mix_alpha", py::none());
    // The recorded mix_alpha wins, then alpha, then 1.0, which means purely trainable projections.
    // The value must be that of the pass, since the mixed projections are rebuilt from it later.
    fb.alpha = !mix.is_none() ? as_double(mix) : as_double(cache_get(cache, "alpha", py::float_(1.0)));
    fb.input_ids = cache_get(cache, "input_ids", py::none());
    fb.pos_added = truthy(cache_get(cache, "pos_added", py::bool_(true)));
    fb.B = c.B;
    fb.S = c.S;
    fb.D = c.D;
    fb.C = c.C;
    const long H = static_cast<long>(size_attr(self, "n_heads"));
    // Integer division, so an uneven split shows up in the check below: d_model 10 with 3 heads
    // gives E = 3 and H*E = 9, which a W_o of 10 rows does not match.
    const long E = static_cast<long>(size_attr(self, "d_model")) / H;
    const long HE = c.d_Wo_attn.shape(0);
    if (H * E != HE) throw py::value_error("W_o rows do not match n_heads * head width");
    fb.H = H;
    fb.E = E;
    fb.d_Wo = c.d_Wo;
    fb.d_ffn2 = c.d_ffn2;
    fb.d_ffn1 = c.d_ffn1;
    fb.d_Wo_attn = c.d_Wo_attn;
    fb.d_residual = c.d_residual;
    darr W_o = to_f64(self.attr("W_o"), "W_o");
    fb.d_attn_heads = new_f64({c.B, H, c.S, E});
    // Starts from d_attn, which has the dropout mask applied, not from d_residual.
    heads_gradient(c.d_attn.data(), W_o.data(), fb.d_attn_heads.mutable_data(), c.B, c.S, c.D, H, E);
}

void heads_gradient(const double *d_attn, const double *W_o, double *d_heads, long B, long S, long D, long H,
                    long E) {
    // Undoes W_o and then the joining of the heads. Sizes are not checked here; the caller
    // guarantees that the three buffers match the dimensions.
    const long HE = H * E;
    MaybeRelease nogil;
    std::vector<double> concat(static_cast<size_t>(B * S * HE));
    tk::kernels().gemm_nt(d_attn, W_o, concat.data(), B * S, D, HE, false);
    // With H = 2, S = 4, E = 3 and b = 0, the slice for h = 1, s = 2 moves from offset 2*6+3 = 15
    // in concat to (1*4+2)*3 = 18 in d_heads.
    for (long b = 0; b < B; ++b)
        for (long h = 0; h < H; ++h)
            for (long s = 0; s < S; ++s)
                std::memcpy(d_heads + ((b * H + h) * S + s) * E, &concat[static_cast<size_t>((b * S + s) * HE + h * E)],
                            sizeof(double) * static_cast<size_t>(E));
}

// Needs the dimensions that full_backward_to_heads stored in fb. The head gradient is a separate
// argument, so a caller may pass something other than fb.d_attn_heads.
void full_backward_attention(py::handle self, py::handle d_heads_in, FullBackward &fb) {
    py::object cache = cache_of(self);
    darr Q = required_f64(cache, "Q"), K = required_f64(cache, "K"), V = required_f64(cache, "V");
    darr Wt = required_f64(cache, "attn_weights");
    darr dH = to_f64(d_heads_in, "d_heads");
    const long B = fb.B, H = fb.H, S = fb.S, E = fb.E;
    const long n = B * H * S * E;
    expect_size(Q, n, "Q");
    expect_size(K, n, "K");
    expect_size(V, n, "V");
    expect_size(dH, n, "per-head gradient");
    expect_size(Wt, B * H * S * S, "attn_weights");
    py::object sc = self.attr("_attn_scale");
    // The scale has to be the one the attention scores were multiplied by. Without a stored value
    // it is 1/sqrt(E), for example 0.125 for E = 64.
    const double scale = sc.is_none() ? 1.0 / std::sqrt(static_cast<double>(E)) : as_double(sc);
    fb.d_Q = new_f64({B, H, S, E});
    fb.d_K = new_f64({B, H, S, E});
    fb.d_V = new_f64({B, H, S, E});
    const double *pd = dH.data(), *pq = Q.data(), *pk = K.data(), *pv = V.data(), *pw = Wt.data();
    double *dq = fb.d_Q.mutable_data(), *dk = fb.d_K.mutable_data(), *dv = fb.d_V.mutable_data();
    MaybeRelease nogil;
    tk::kernels().attention_backward(pd, pq, pk, pv, pw, B, H, S, S, E, E, scale, dq, dk, dv);
}

// Turns d_Q, d_K and d_V into weight gradients and adds their contributions at the block input, so
// full_backward_attention must have filled them first.
void full_backward_projections(py::handle self, FullBackward &fb, bool use_kernels) {
    py::object cache = cache_of(self);
    darr x = required_f64(cache, "x_attn_input");
    const long B = fb.B, H = fb.H, S = fb.S, D = fb.D, E = fb.E, HE = H * E;
    expect_size(x, B * S * D, "x_attn_input");
    // the projections the pass actually used
    py::tuple mixes = mix_projections(self, fb.alpha);
    py::object kw = use_kernels ? kernel("optimized_qkv_weight_grad") : py::none();
    py::object ki = use_kernels ? kernel("optimized_qkv_input_grad") : py::none();
    darr *grads[3] = {&fb.d_Q, &fb.d_K, &fb.d_V};
    darr *wout[3] = {&fb.d_W_q, &fb.d_W_k, &fb.d_W_v};
    fb.d_x_total = new_f64({B, S, D});
    // The total starts with the shortcut's gradient; the contributions through Q, K and V are
    // added on top.
    std::memcpy(fb.d_x_total.mutable_data(), fb.d_residual.data(), sizeof(double) * static_cast<size_t>(B * S * D));
    // The accelerated route is taken only when both kernels exist; otherwise the loop further down
    // computes both kinds of gradient.
    if (!kw.is_none() && !ki.is_none()) {
        darr dx[3];
        for (int i = 0; i < 3; ++i) *wout[i] = to_f64(kw(x, *grads[i], B, S, H, D, E), "projection gradient");
        for (int i = 0; i < 3; ++i) dx[i] = to_f64(ki(*grads[i], mixes[i], B, S, H, D, E), "input gradient");
        double *pt = fb.d_x_total.mutable_data();
        for (int i = 0; i < 3; ++i) {
            // Checked before the raw loop adds it up, as the array comes from an external kernel.
            expect_size(dx[i], B * S * D, "input gradient");
            const double *p = dx[i].data();
            for (long j = 0; j < B * S * D; ++j) pt[j] += p[j];
        }
        return;
    }
    darr W[3];
    for (int i = 0; i < 3; ++i) {
        W[i] = to_f64(mixes[i], "projection");
        expect_size(W[i], H * D * E, "projection");
        *wout[i] = new_f64({H, D, E});
    }
    const double *px = x.data();
    double *pt = fb.d_x_total.mutable_data();
    const double *pg[3] = {grads[0]->data(), grads[1]->data(), grads[2]->data()};
    const double *pw[3] = {W[0].data(), W[1].data(), W[2].data()};
    double *po[3] = {wout[0]->mutable_data(), wout[1]->mutable_data(), wout[2]->mutable_data()};
    MaybeRelease nogil;
    // Scratch buffers shared by the three rounds. cat first holds the weight gradient and then the
    // weights, so from_cat must copy the gradient out before to_cat overwrites it.
    std::vector<double> rows(static_cast<size_t>(B * S * HE)), cat(static_cast<size_t>(D * HE));
    for (int i = 0; i < 3; ++i) {
        heads_to_rows(pg[i], B, H, S, E, rows.data());
        // Each head owns E columns of the result, and columns do not mix in a matrix product, so
        // this equals one product per head.
        tk::kernels().gemm_tn(px, rows.data(), cat.data(), B * S, D, HE, false);  // d_W (D, H*E)
        from_cat(cat.data(), H, D, E, po[i]);
        to_cat(pw[i], H, D, E, cat.data());
        // Accumulates into d_x_total, which therefore ends as shortcut plus the Q, K and V
        // contributions.
        tk::kernels().gemm_nt(rows.data(), cat.data(), pt, B * S, HE, D, true);  // d_x += dQ . W^T
    }
}

// Applies one prepared backward pass. Shapes and ids are checked and the embedding step computed
// first, then the weights are updated, then the embeddings. Call it once per FullBackward, since
// the alpha weighting changes the stored gradients in place.
py::object full_backward_apply(py::handle self, FullBackward &fb,
                               const std::vector<std::pair<std::string, py::object>> &extra, py::object lr,
                               py::object max_norm) {
    const long B = fb.B, S = fb.S, D = fb.D;
    const double lr_v = as_double(lr), mn = as_double(max_norm);
    // alpha weighs the three projection gradients, before the global norm is taken
    for (darr *g : {&fb.d_W_q, &fb.d_W_k, &fb.d_W_v}) {
        double *p = g->mutable_data();
        // The pass used (1 - alpha) * fixed + alpha * trainable, whose derivative by the trainable
        // part is alpha: at 0.25 a gradient of 2.0 becomes 0.5. d_x_total is not scaled, as it was
        // computed with the mixed weights already.
        for (long i = 0; i < static_cast<long>(g->size()); ++i) p[i] *= fb.alpha;
    }
    // Embedding step, prepared and checked before any parameter moves.
    py::object emb = self.attr("token_embedding"), pos = self.attr("pos_embedding");
    py::array_t<long long, py::array::c_style | py::array::forcecast> ids;
    const bool has_ids = !fb.input_ids.is_none();
    if (has_ids) {
        py::array ia = numpy().attr("asarray")(fb.input_ids);
        const char kind = ia.dtype().kind();
        // Follows NumPy's indexing rule for floats; boolean ids are refused too instead of being
        // read as 0 and 1.
        if (kind != 'i' && kind != 'u') throw py::index_error("arrays used as indices must be of integer type");
        ids = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(ia);
        if (!ids) throw py::error_already_set();
        if (static_cast<long>(ids.size()) != B * S) throw py::value_error("cached input ids do not match the pass");
        py::array ea = numpy().attr("asarray")(emb);
        if (ea.ndim() != 2 || ea.shape(1) != D) throw py::value_error("token_embedding does not match the model width");
        const long V = ea.shape(0);
        const long long *pid = ids.data();
        // The in-place update below turns ids into raw row addresses, so their range is settled
        // here, before any parameter changes.
        check_token_ids(pid, B * S, V);
    }
    // With token ids the positions are always updated; for continuous input only if the pass added
    // them.
    const bool move_pos = has_ids || fb.pos_added;
    if (move_pos) {
        py::array pa = numpy().attr("asarray")(pos);
        if (pa.ndim() != 2 || pa.shape(1) != D || pa.shape(0) < S)
            throw py::value_error("pos_embedding does not cover the pass's positions");
    }
    double emb_coef = 1.0;
    const double *pdx = fb.d_x_total.data();
    if (has_ids) {
        double s = 0.0;
        for (long i = 0; i < B * S * D; ++i) s += pdx[i] * pdx[i];
        // The embeddings are clipped by the norm of their own gradient, apart from the global
        // clip: with max_norm 1, a norm of 4 gives about 0.25 and a norm of 0.5 gives 1. The 1e-6
        // avoids dividing by zero. Without ids the factor stays 1.
        emb_coef = std::min(1.0, mn / (std::sqrt(s) + 1e-6));
    }
    // the position gradient is the batch sum: the loss is already a batch mean
    darr pos_grad = new_f64({S, D});
    {
        double *pp = pos_grad.mutable_data();
        // new_f64 leaves its memory uninitialised, and the loop below adds to it.
        std::fill(pp, pp + S * D, 0.0);
        for (long b = 0; b < B; ++b)
            for (long j = 0; j < S * D; ++j) pp[j] += pdx[b * S * D + j];
    }

    py::dict grads;
    grads["output"] = fb.d_Wo;
    grads["ffn2"] = fb.d_ffn2;
    grads["ffn1"] = fb.d_ffn1;
    grads["W_o"] = fb.d_Wo_attn;
    grads["W_q"] = fb.d_W_q;
    grads["W_k"] = fb.d_W_k;
    grads["W_v"] = fb.d_W_v;
    std::vector<std::string> order = {"output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v"};
    // Extra entries take part in the global clip and are updated after the seven built-in ones.
    // Their names must be attributes of the model and differ from those seven, or the earlier
    // gradient would be replaced and that parameter updated twice.
    for (const auto &e : extra) {
        grads[py::str(e.first)] = e.second;
        order.push_back(e.first);
    }
    py::object norm;
    apply_updates(self, grads, order, lr, max_norm, norm);

    // embeddings: changed in place, without weight decay
    const double step = lr_v * emb_coef;
    if (has_ids) {
        py::object target = inplace_f64(emb);
        if (!target.is_none()) {
            darr e = py::reinterpret_borrow<darr>(target);
            double *pe = e.mutable_data();
            const long V = e.shape(0);
            const long long *pid = ids.data();
            MaybeRelease nogil;
            // Goes position by position, so a repeated id collects all its gradients: with step
            // 0.5 and gradients 0.1 and 0.2 for the same id, its row drops by 0.15.
            for (long i = 0; i < B * S; ++i) {
                long long id = pid[i];
                // Negative ids count from the end, as in NumPy: -1 with V = 100 becomes row 99.
                if (id < 0) id += V;
                double *row = pe + id * D;
                const double *g = pdx + i * D;
                for (long d = 0; d < D; ++d) row[d] -= step * g[d];
            }
        } else {
            py::object flat = fb.d_x_total.attr("reshape")(B * S, D);
            // add.at accumulates over repeated ids, which a fancy-indexed in-place subtraction
            // would not: there the last write would win.
            numpy().attr("add").attr("at")(emb, ids.attr("reshape")(-1),
                                           py_binop(py::float_(-step), flat, '*'));
        }
    }
    if (move_pos) {
        // With token ids the positions share the clipped embedding step; without them the plain
        // learning rate applies.
        const double pstep = has_ids ? step : lr_v;
        py::object target = inplace_f64(pos);
        if (!target.is_none()) {
            darr p = py::reinterpret_borrow<darr>(target);
            double *pp = p.mutable_data();
            const double *pg = pos_grad.data();
            for (long j = 0; j < S * D; ++j) pp[j] -= pstep * pg[j];
        } else {
            // Slicing a NumPy array gives a view, so the in-place subtraction reaches the first S
            // rows of the model's own array and leaves later positions alone.
            py::object rows = pos[py::slice(0, S, 1)];
            PyObject *r = PyNumber_InPlaceSubtract(rows.ptr(), py_binop(py::float_(pstep), pos_grad, '*').ptr());
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
        }
    }
    // With token ids the embeddings end the chain, so the norm is returned. Otherwise the caller
    // gets the gradient at the block input and can continue the backward pass into whatever
    // produced it.
    if (has_ids) return norm;
    return fb.d_x_total;
}

// Holds the model lock across all stages, so the cache and weights read early still belong
// together when the updates are made. The stages depend on each other's results in fb and must run
// in this order.
py::object dynamic_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm) {
    ModelLock lock(model_mutex(self));
    FullBackward fb;
    full_backward_to_heads(self, d_logits, fb);
    full_backward_attention(self, fb.d_attn_heads, fb);
    full_backward_projections(self, fb, true);
    return full_backward_apply(self, fb, {}, lr, max_norm);
}

// ---------------------------------------------------------------- fixed-projection pass

void fixed_backward_grads(py::handle self, py::handle d_logits, FixedBackward &fx) {
    // Stops at the attention output: no gradients for the projections or embeddings are computed
    // on this route.
    Core c;
    core_backward(self, d_logits, c);
    fx.d_Wo = c.d_Wo;
    fx.d_ffn2 = c.d_ffn2;
    fx.d_ffn1 = c.d_ffn1;
    fx.d_Wo_attn = c.d_Wo_attn;
    fx.d_attn = c.d_attn;
    fx.d_residual = c.d_residual;
}

// Clips and updates output, ffn2, ffn1 and W_o, then the extras, whose names again must be model
// attributes not already listed. Projections and embeddings move only if passed as extras.
py::object fixed_backward_apply(py::handle self, FixedBackward &fx,
                                const std::vector<std::pair<std::string, py::object>> &extra, py::object lr,
                                py::object max_norm) {
    py::dict grads;
    grads["output"] = fx.d_Wo;
    grads["ffn2"] = fx.d_ffn2;
    grads["ffn1"] = fx.d_ffn1;
    grads["W_o"] = fx.d_Wo_attn;
    std::vector<std::string> order = {"output", "ffn2", "ffn1", "W_o"};
    for (const auto &e : extra) {
        grads[py::str(e.first)] = e.second;
        order.push_back(e.first);
    }
    py::object norm;
    apply_updates(self, grads, order, lr, max_norm, norm);
    // The norm is dropped; the result is the gradient at the first norm's input, without any part
    // that flows through the attention projections.
    return fx.d_residual;
}

// As in dynamic_backward, the lock covers both computing the gradients and applying them.
py::object fixed_attention_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm) {
    ModelLock lock(model_mutex(self));
    FixedBackward fx;
    fixed_backward_grads(self, d_logits, fx);
    return fixed_backward_apply(self, fx, {}, lr, max_norm);
}

}  // namespace cim::transformer
