// Kernels of the weighted ensemble predictor (see ensemble_kernels.hpp).
#include "prediction/ensemble/ensemble_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/isa.hpp"
#include "pipeline/features/feature_kernels.hpp"

namespace cim::ensemble {
namespace {

// Turns the class-score rows of two or three models into one weighted row per sample, under
// several weighting schemes, and measures the attention arrays some of those weights come from.
// Model rows are first brought to a common width by aligned_row, then blended with weights taken
// from spread, entropy, agreement or values the caller supplies. The numeric helpers branch on
// wide_simd to an AVX2 body or a portable loop. Two pairs have an order: meta_features must fill
// the feature buffer before meta_combine reads it, and attention_summary needs the dimensions
// chosen by attention_summary_dims.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRowEps = 1e-8;

// Row copied into the first n places of a zero vector of n_classes, then divided by
// (its sum + 1e-8).
void aligned_row(const double *src, Index n, Index n_classes, double *dst) {
    // Clearing the full width first means a short row leaves zeros in its missing classes and
    // nothing survives from the previous sample. A row longer than n_classes loses its tail before
    // the sum is taken, so {1, 1, 2} cut to two classes becomes about {0.5, 0.5}.
    std::fill(dst, dst + n_classes, 0.0);
    std::copy(src, src + std::min(n, n_classes), dst);
    double s = 0.0;
    for (Index k = 0; k < n_classes; ++k) s += dst[k];
    // The small term keeps an all-zero row at zero instead of 0/0. The price is that a normal row
    // sums to slightly less than 1.
    const double d = s + kRowEps;
    for (Index k = 0; k < n_classes; ++k) dst[k] /= d;
}

inline double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// AVX2 with FMA on this processor and under the instruction-set cap (ensemble_kernels_avx2.cpp
// is then used). Throws, on the caller's thread, while the cap is not a valid one.
bool wide_simd() {
    // The static is set once, on the first call that succeeds, so a later change of the cap has no
    // effect here. If the initialiser throws, the static stays unset and the next call tries
    // again.
    static const bool wide = isa::chosen(isa::Road::avx2) == isa::Road::avx2;
    return wide;
}

// The lambda returns the same cached choice the kernels branch on, so the road reported for this
// family is the one they take.
const isa::Family kFamily("ensemble", [] { return wide_simd() ? isa::Road::avx2 : isa::Road::portable; });

// Sum of p * ln(p + eps) over p = a[k] / (sum of a): four logarithms at a time where the
// processor has AVX2 and FMA (ensemble_kernels_avx2.cpp), one at a time otherwise.
double weighted_log_sum(const double *a, Index n, double eps) {
    if (wide_simd()) return weighted_log_sum_avx2(a, n, eps);
    double total = 0.0;
    // Dividing by the total lets callers pass unnormalised weights: {1, 1, 2} is read as {0.25,
    // 0.25, 0.5} and gives about -1.04.
    for (Index k = 0; k < n; ++k) total += a[k];
    double h = 0.0;
    for (Index k = 0; k < n; ++k) {
        const double p = a[k] / total;
        // With eps inside the logarithm a zero share adds 0 * ln(eps) = 0; without it the term
        // would be 0 * -inf, which is NaN. The result is the negated entropy, and the caller flips
        // the sign.
        h += p * std::log(p + eps);
    }
    return h;
}

// Sum over the axes of the squared NumPy gradient (unit spacing, one-sided ends) at every
// entry, accumulated axis by axis in axis order; every axis holds 2 or more entries. The
// last axis runs along each row, the others over contiguous runs of the inner block.
void gradient_sq(const double *__restrict x, const Shape &shape, double *__restrict sq) {
    if (wide_simd()) {
        gradient_sq_avx2(x, shape, sq);
        return;
    }
    Index n = 1;
    for (Index s : shape) n *= s;
    std::fill(sq, sq + n, 0.0);
    Index outer = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const Index m = shape[k];
        // outer is the product of the axes already handled and inner that of the axes still to
        // come, which is also the distance between neighbours on this axis. For shape {2, 3, 4} at
        // k = 1, outer is 2 and inner is 24 / (2 * 3) = 4.
        const Index inner = n / (outer * m);
        for (Index o = 0; o < outer; ++o) {
            const double *__restrict xb = x + o * m * inner;
            double *__restrict sb = sq + o * m * inner;
            // As axes hold at least 2 entries, inner is 1 on the last axis alone, where neighbours
            // are adjacent in memory.
            if (inner == 1) {
                double d = xb[1] - xb[0];
                sb[0] += d * d;
                for (Index i = 1; i + 1 < m; ++i) {
                    // Interior neighbours lie two steps apart, hence the halving. The row {1, 3,
                    // 7} has gradients 2, 3 and 4, so 4, 9 and 16 are added. With m = 2 this loop
                    // is empty and both ends use the same difference.
                    d = (xb[i + 1] - xb[i - 1]) / 2.0;
                    sb[i] += d * d;
                }
                d = xb[m - 1] - xb[m - 2];
                sb[m - 1] += d * d;
                continue;
            }
            for (Index j = 0; j < inner; ++j) {
                const double d = xb[inner + j] - xb[j];
                sb[j] += d * d;
            }
            // Interior slices are walked one whole slice at a time, so memory is read in
            // contiguous runs although the difference is taken across slices.
            for (Index i = 1; i + 1 < m; ++i) {
                const double *__restrict hi = xb + (i + 1) * inner;
                const double *__restrict lo = xb + (i - 1) * inner;
                double *__restrict so = sb + i * inner;
                for (Index j = 0; j < inner; ++j) {
                    const double d = (hi[j] - lo[j]) / 2.0;
                    so[j] += d * d;
                }
            }
            const double *a = xb + (m - 1) * inner, *b = xb + (m - 2) * inner;
            double *so = sb + (m - 1) * inner;
            for (Index j = 0; j < inner; ++j) {
                const double d = a[j] - b[j];
                so[j] += d * d;
            }
        }
        outer *= m;
    }
}

// Mean and population std of the finite square roots of sq (taken in place).
LengthStats length_stats(double *sq, Index n) {
    if (wide_simd()) return length_stats_avx2(sq, n);
    LengthStats st;
    double sum = 0.0;
    for (Index i = 0; i < n; ++i) {
        // The root is written back because the second pass needs lengths, not squares. The
        // caller's buffer no longer holds squares afterwards.
        sq[i] = std::sqrt(sq[i]);
        if (std::isfinite(sq[i])) {
            sum += sq[i];
            ++st.kept;
        }
    }
    // With nothing finite the zero-filled defaults go back, which avoids a division by zero;
    // callers tell this case by kept == 0.
    if (st.kept == 0) return st;
    st.mean = sum / double(st.kept);
    double q = 0.0;
    for (Index i = 0; i < n; ++i)
        if (std::isfinite(sq[i])) q += (sq[i] - st.mean) * (sq[i] - st.mean);
    st.sd = std::sqrt(q / double(st.kept));
    return st;
}

// Main road for two or more axes: coefficient of variation of the finite gradient lengths.
double anisotropy_lengths(const double *x, const Shape &shape) {
    Index n = 1;
    for (Index s : shape) n *= s;
    std::vector<double> sq(std::size_t(n), 0.0);
    gradient_sq(x, shape, sq.data());
    const LengthStats st = length_stats(sq.data(), n);
    if (st.kept == 0) return 0.0;
    // The added 1e-5 makes a constant array, whose lengths are all zero, score 0 instead of NaN. A
    // mean length of 2 with a deviation of 1 scores just under 0.5.
    return st.sd / (st.mean + 1e-5);
}

}  // namespace

// An empty input gives minus infinity. NaN needs its own test in the loop, because a comparison
// with NaN is false and the value would be passed over silently.
double nan_max(const double *x, Index n) {
    if (n >= 16 && wide_simd()) return nan_max_avx2(x, n);
    double m = -std::numeric_limits<double>::infinity();
    for (Index k = 0; k < n; ++k) {
        if (std::isnan(x[k])) return kNaN;
        if (x[k] > m) m = x[k];
    }
    return m;
}

// Divides by n, not n - 1, so {1, 3} gives 1 and a single finite value gives 0. Empty input is
// answered before the division by n.
double pop_std(const double *x, Index n) {
    if (n <= 0) return kNaN;
    if (n >= 16 && wide_simd()) return pop_std_avx2(x, n);
    double s = 0.0;
    for (Index k = 0; k < n; ++k) s += x[k];
    const double mean = s / double(n);
    double q = 0.0;
    for (Index k = 0; k < n; ++k) q += (x[k] - mean) * (x[k] - mean);
    return std::sqrt(q / double(n));
}

// Tries the roads in order: gradient lengths when there are two or more axes of at least 2
// entries, then features::anisotropy_main, then a difference run over the top-left block. A
// failure is reported through status, with value left at 0.
Aniso anisotropy(const double *x, const Shape &shape) {
    Aniso r;
    if (shape.empty()) {
        // No axis, no gradient: the norm list is empty.
        r.value = kNaN;
        return r;
    }
    double v = 0.0;
    bool every_axis = true;
    for (Index s : shape) every_axis = every_axis && s >= 2;
    if (every_axis && shape.size() >= 2) {
        r.value = anisotropy_lengths(x, shape);
        return r;
    }
    if (features::anisotropy_main(x, shape, v)) {
        r.value = v;
        return r;
    }
    // The block below reads shape[1], so a one-axis array that the main road declined has to leave
    // here.
    if (shape.size() == 1) {
        r.status = AnisoStatus::no_second_axis;
        return r;
    }
    Index inner = 1;
    for (std::size_t k = 2; k < shape.size(); ++k) inner *= shape[k];
    const Index rows = std::min<Index>(shape[0], 10), cols = std::min<Index>(shape[1], 10);
    std::vector<double> run;
    run.reserve(std::size_t(std::max<Index>(rows * cols * inner, 0)));
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < cols; ++j) {
            // The source offset uses the full shape[1], not the capped cols. For shape {12, 20}
            // the block is 10 x 10, and its second row starts at element 20, not 10.
            const double *p = x + (i * shape[1] + j) * inner;
            run.insert(run.end(), p, p + inner);
        }
    if (!features::anisotropy_run(run, v)) {
        r.status = AnisoStatus::too_small;
        return r;
    }
    r.value = v;
    return r;
}

void dynamic_combine(const DynamicArgs &a, Index n_classes, double *out, unsigned char *failed) {
    // Scratch rows are allocated once per batch and reused; aligned_row overwrites their full
    // width for each sample.
    std::vector<double> tr(std::size_t(n_classes), 0.0), mr(std::size_t(n_classes), 0.0), lr(std::size_t(n_classes), 0.0);
    for (Index i = 0; i < a.rows; ++i) {
        const double *t_in = a.trans + i * a.n_trans;
        const double *m_in = a.mlp + i * a.n_mlp;
        aligned_row(t_in, a.n_trans, n_classes, tr.data());
        aligned_row(m_in, a.n_mlp, n_classes, mr.data());
        // The winners come from the raw rows, before any cut to n_classes, so a class beyond that
        // width can still decide agreement.
        const Index tp = first_argmax(t_in, a.n_trans), mp = first_argmax(m_in, a.n_mlp);
        const bool agreement = tp == mp;

        const double *attn = a.attn + i * a.attn_len;
        // One value has no spread to measure, so a neutral 0.5 stands in when attn_len is 1 or
        // less.
        const double focus = a.attn_len > 1 ? pop_std(attn, a.attn_len) : 0.5;
        const double growth = sigmoid(focus);
        double aniso;
        // With values supplied by the caller nothing is measured and failed[i] is left as it was.
        if (a.aniso_in) {
            aniso = a.aniso_in[i];
        } else {
            // The leading axis of 1 rules out the gradient-length road, so the score comes from
            // features::anisotropy_main or from a run of at most 10 values.
            const Aniso r = anisotropy(attn, Shape{1, a.attn_len});
            failed[i] = r.status != AnisoStatus::ok;
            // A non-finite score is also replaced by the threshold, but failed[i] stays 0 in that
            // case because it follows status alone.
            aniso = (r.status == AnisoStatus::ok && std::isfinite(r.value)) ? r.value : a.threshold;
        }
        const double limit = ((1.0 - focus) + growth) * aniso;
        // With focus 0.5 and aniso 0.4, growth is about 0.622, limit is (0.5 + 0.622) * 0.4 =
        // 0.449, and the confidence is 0.622 + 0.449 * 0.5 = 0.847.
        const double trans_cf = growth + limit * focus;

        double entropy = 0.0;
        for (Index k = 0; k < a.n_mlp; ++k) entropy += m_in[k] * std::log(m_in[k] + kRowEps);
        entropy = -entropy;
        // A one-hot row has entropy near 0 and confidence near 1, while {0.5, 0.5} has entropy
        // 0.693 and confidence 0.59. The raw row is used, so its scale matters.
        const double mlp_cf = 1.0 / (1.0 + entropy);
        // The factor multiplies both weights, so between two models it practically cancels in the
        // division by total. It counts when the LSTM takes part: disagreement (1.3 against 2)
        // shifts share towards the LSTM.
        const double factor = agreement ? 1.0 + 1.0 : 1.0 + 0.3;
        const double tw = trans_cf * factor / 2.0;
        const double mw = mlp_cf * a.mean_pred_counts * factor / 2.0;

        double *row = out + i * n_classes;
        if (a.has_lstm) {
            const double *l_in = a.lstm + i * a.n_lstm;
            aligned_row(l_in, a.n_lstm, n_classes, lr.data());
            const Index lp = first_argmax(l_in, a.n_lstm);
            const double la = (lp == tp || lp == mp) ? 1.0 : a.threshold;
            // Agreement with either other model keeps the full hint; otherwise a threshold of 0.45
            // keeps (1 + 0.45) / 2 = 0.725 of it.
            const double lw = a.hints[i] * (1.0 + la) / 2.0;
            const double total = tw + mw + lw + kRowEps;
            for (Index k = 0; k < n_classes; ++k)
                row[k] = (tw / total) * tr[k] + (mw / total) * mr[k] + (lw / total) * lr[k];
        } else {
            const double total = tw + mw + kRowEps;
            for (Index k = 0; k < n_classes; ++k) row[k] = (tw / total) * tr[k] + (mw / total) * mr[k];
        }
    }
}

void fixed_combine(const double *t, Index nt, const double *m, Index nm, const double *l, Index nl, Index B,
                   Index n_classes, double wt, double wm, double wl, double *out) {
    // Clearing the weight of an absent member takes it out of the total, so the others are
    // rescaled: weights 2, 1, 1 without the LSTM become 2/3 and 1/3. The MLP pointer has no such
    // test and must be valid.
    if (!l) wl = 0.0;
    if (!t) wt = 0.0;
    if (wt + wm + wl <= 0.0) {
        wt = wl = 0.0;
        wm = 1.0;
    }
    const double total = wt + wm + wl;
    std::vector<double> tr(std::size_t(n_classes), 0.0), mr(std::size_t(n_classes), 0.0), lr(std::size_t(n_classes), 0.0);
    for (Index i = 0; i < B; ++i) {
        if (t) aligned_row(t + i * nt, nt, n_classes, tr.data());
        aligned_row(m + i * nm, nm, n_classes, mr.data());
        if (l) aligned_row(l + i * nl, nl, n_classes, lr.data());
        double *row = out + i * n_classes;
        for (Index k = 0; k < n_classes; ++k) row[k] = (wt * tr[k] + wm * mr[k] + wl * lr[k]) / total;
    }
}

void attention_combine(const AttentionArgs &a, Index n_classes, double *out) {
    std::vector<double> tr(std::size_t(n_classes), 0.0), mr(std::size_t(n_classes), 0.0);
    const std::vector<Span> &entries = *a.entries;
    const Index n_entries = Index(entries.size());
    // Trust of the rows past the last entry: the mean over that entry's elements of
    // (1 - exp(-sigmoid(a))) * (1 - anisotropy); 0.5 when there is no entry at all.
    double tail_trust = 0.5;
    // The tail trust is the same for all rows past the entries, so it is worked out once, and only
    // when such rows exist.
    if (n_entries > 0 && a.B > n_entries) {
        const Span &last = entries[std::size_t(n_entries - 1)];
        double s = 0.0;
        // An element of 0 has sigmoid 0.5 and gives 1 - exp(-0.5) = 0.393; with anisotropy 0.2 it
        // contributes 0.315.
        for (Index k = 0; k < last.size; ++k) s += (1.0 - std::exp(-sigmoid(last.data[k]))) * (1.0 - a.anisotropy);
        tail_trust = s / double(last.size);
    }
    for (Index i = 0; i < a.B; ++i) {
        aligned_row(a.trans + i * a.n_trans, a.n_trans, n_classes, tr.data());
        aligned_row(a.mlp + i * a.n_mlp, a.n_mlp, n_classes, mr.data());
        double trust = tail_trust;
        if (i < n_entries) {
            // Entropy of the entry taken as a distribution (divided by its sum), normalised by
            // ln N, so the trust lies in [0, 1] for non-negative weights.
            const Span &e = entries[std::size_t(i)];
            const double h = weighted_log_sum(e.data, e.size, kRowEps);
            // Even weights give trust near 0 and one dominant weight gives trust near 1. For {1,
            // 1, 2} the entropy 1.04 over ln 3 = 1.099 leaves about 0.054.
            trust = 1.0 - (-h / std::log(double(e.size)));
        }
        const double mlp_trust = (1.0 - trust) * a.mean_pred_counts;
        double *row = out + i * n_classes;
        // There is no division by a weight total here, so the output row sums to 1 only when
        // mean_pred_counts is about 1 and both inputs carry mass.
        for (Index k = 0; k < n_classes; ++k) row[k] = trust * tr[k] + mlp_trust * mr[k];
    }
}

// This count is the row stride in both meta functions, so it has to change together with the
// column layout written in meta_features.
Index meta_feature_count(const MetaArgs &a) { return a.lstm ? 9 : 7; }

void meta_features(const MetaArgs &a, Index n_classes, double *features) {
    const Index F = meta_feature_count(a);
    std::vector<double> tr(std::size_t(n_classes), 0.0), mr(std::size_t(n_classes), 0.0), lr(std::size_t(n_classes), 0.0);
    const Index n_entries = a.entries ? Index(a.entries->size()) : 0;
    for (Index i = 0; i < a.B; ++i) {
        aligned_row(a.trans + i * a.n_trans, a.n_trans, n_classes, tr.data());
        aligned_row(a.mlp + i * a.n_mlp, a.n_mlp, n_classes, mr.data());
        // These defaults remain for samples without an attention entry and for empty entries,
        // where a spread or a maximum would not be usable.
        double spread = a.threshold_feature, peak = a.threshold_feature;
        if (i < n_entries) {
            const Span &e = (*a.entries)[std::size_t(i)];
            if (e.size > 0) {
                spread = pop_std(e.data, e.size);
                peak = nan_max(e.data, e.size);
            }
        }
        // Agreement is judged on the aligned rows, so classes past n_classes play no part, unlike
        // in dynamic_combine.
        const double agree =
            first_argmax(tr.data(), n_classes) == first_argmax(mr.data(), n_classes) ? 1.0 : 0.0;
        double *f = features + i * F;
        // meta_combine reads columns 0 and 1 as confidences and column 6 or 4 as agreement, so
        // those positions must stay in step with it.
        if (a.lstm) {
            aligned_row(a.lstm + i * a.n_lstm, a.n_lstm, n_classes, lr.data());
            f[0] = nan_max(tr.data(), n_classes);
            f[1] = nan_max(mr.data(), n_classes);
            f[2] = nan_max(lr.data(), n_classes);
            f[3] = pop_std(tr.data(), n_classes);
            f[4] = pop_std(mr.data(), n_classes);
            f[5] = pop_std(lr.data(), n_classes);
            f[6] = agree;
            f[7] = spread;
            f[8] = peak;
        } else {
            f[0] = nan_max(tr.data(), n_classes);
            f[1] = nan_max(mr.data(), n_classes);
            f[2] = pop_std(tr.data(), n_classes);
            f[3] = pop_std(mr.data(), n_classes);
            f[4] = agree;
            f[5] = spread;
            f[6] = peak;
        }
    }
}

void meta_combine(const MetaArgs &a, Index n_classes, const double *features, double cme_sigmoid,
                  const double *hints, double threshold, double *out) {
    const Index F = meta_feature_count(a);
    std::vector<double> tr(std::size_t(n_classes), 0.0), mr(std::size_t(n_classes), 0.0), lr(std::size_t(n_classes), 0.0);
    for (Index i = 0; i < a.B; ++i) {
        const double *f = features + i * F;
        const double trans_conf = f[0], mlp_conf = f[1];
        // The column depends on a.lstm, so the features must have been built with the same choice.
        const double agreement = a.lstm ? f[6] : f[4];
        double base = a.threshold_feature + cme_sigmoid * agreement;
        // With threshold_feature 0.55 and cme_sigmoid 0.6, agreement gives 1.15, clipped to 1, and
        // disagreement leaves 0.55. A NaN is passed on into both weights.
        if (!std::isnan(base)) base = std::clamp(base, 0.0, 1.0);
        double tw, mw;
        // The more confident model receives base. A tie, or a NaN confidence, falls to the else
        // branch and gives base to the MLP.
        if (trans_conf > mlp_conf) {
            tw = base;
            mw = 1.0 - base;
        } else {
            tw = 1.0 - base;
            mw = base;
        }
        const double *t_in = a.trans + i * a.n_trans;
        const double *m_in = a.mlp + i * a.n_mlp;
        aligned_row(t_in, a.n_trans, n_classes, tr.data());
        aligned_row(m_in, a.n_mlp, n_classes, mr.data());
        double *row = out + i * n_classes;
        if (a.lstm) {
            const double *l_in = a.lstm + i * a.n_lstm;
            aligned_row(l_in, a.n_lstm, n_classes, lr.data());
            const Index tp = first_argmax(t_in, a.n_trans), mp = first_argmax(m_in, a.n_mlp);
            const Index lp = first_argmax(l_in, a.n_lstm);
            const double la = (lp == tp || lp == mp) ? 1.0 : threshold;
            const double lw = hints[i] * (1.0 + la) / 2.0;
            const double total = tw + mw + lw + kRowEps;
            for (Index k = 0; k < n_classes; ++k)
                row[k] = (tw / total) * tr[k] + (mw / total) * mr[k] + (lw / total) * lr[k];
        } else {
            // The two weights add up to 1 by construction, so no division is needed; the LSTM
            // branch adds a third weight and must divide.
            for (Index k = 0; k < n_classes; ++k) row[k] = tw * tr[k] + mw * mr[k];
        }
    }
}

void lstm_rows(const std::vector<LstmRow> &rows, Index n_classes, double *out) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const LstmRow &r = rows[i];
        double *row = out + Index(i) * n_classes;
        std::fill(row, row + n_classes, 0.0);
        if (r.label_mode) {
            // columns must be at least as long as shares. Repeated columns accumulate, which is
            // why the row is zeroed first.
            for (std::size_t k = 0; k < r.shares.size(); ++k) {
                const Index c = r.columns[k];
                if (c >= 0 && c < n_classes) row[c] += r.shares[k];
            }
            double s = 0.0;
            for (Index k = 0; k < n_classes; ++k) s += row[k];
            if (s > 0.0) {
                for (Index k = 0; k < n_classes; ++k) row[k] /= s;
            } else {
                row[0] = 1.0;
            }
            continue;
        }
        const double c = r.confidence;
        for (Index k = 0; k < n_classes; ++k) row[k] = -c;
        // The target is used as an index directly, so it must lie in [0, n_classes).
        row[r.target] = c;
        const double m = nan_max(row, n_classes);
        double s = 0.0;
        for (Index k = 0; k < n_classes; ++k) {
            // Subtracting the maximum makes the largest exponent 0, so a large confidence cannot
            // overflow exp. With confidence 1 and three classes the terms are 1, 0.135 and 0.135,
            // giving shares of about 0.787, 0.106 and 0.106.
            row[k] = std::exp(row[k] - m);
            s += row[k];
        }
        for (Index k = 0; k < n_classes; ++k) row[k] /= s;
    }
}

Index blend_hits(const double *t, const double *m, Index n, Index c, double w, const Index *labels) {
    std::vector<double> row(std::size_t(c), 0.0);
    Index hits = 0;
    for (Index i = 0; i < n; ++i) {
        // Unlabelled samples are neither hits nor misses, so a caller turning the count into a
        // rate must count the labelled samples itself.
        if (labels[i] < 0) continue;
        for (Index k = 0; k < c; ++k) row[std::size_t(k)] = w * t[i * c + k] + (1.0 - w) * m[i * c + k];
        hits += first_argmax(row.data(), c) == labels[i];
    }
    return hits;
}

AttentionSummary attention_summary_dims(const AttentionDims &d, Index budget) {
    AttentionSummary s{d.H, d.Sq, d.Sk, true};
    // Reductions are tried from mildest to strongest. With 8 heads and 100 x 100 positions, a
    // budget of 1000 keeps 8 x 1 x 100, a budget of 500 keeps 1 x 1 x 100, and a budget of 50
    // keeps 50 key runs.
    if (d.H * d.Sq * d.Sk <= budget) return s;
    s.whole = false;
    s.Sq = 1;
    if (d.H * d.Sk <= budget) return s;
    s.H = 1;
    s.Sk = std::min(d.Sk, budget);
    return s;
}

void attention_summary(const double *w, const AttentionDims &d, const AttentionSummary &s, double *out) {
    const Index per = d.H * d.Sq * d.Sk;
    if (s.whole) {
        std::copy(w, w + d.B * per, out);
        return;
    }
    std::vector<double> keys(std::size_t(std::max<Index>(d.Sk, 1)), 0.0);
    for (Index i = 0; i < d.B; ++i) {
        const double *x = w + i * per;
        double *o = out + i * s.H * s.Sk;
        // Unchanged heads and keys mean only the query axis was folded, so each head gets its own
        // mean over queries.
        if (s.H == d.H && s.Sk == d.Sk) {
            for (Index h = 0; h < d.H; ++h) {
                std::fill(keys.begin(), keys.end(), 0.0);
                for (Index q = 0; q < d.Sq; ++q)
                    for (Index k = 0; k < d.Sk; ++k) keys[std::size_t(k)] += x[(h * d.Sq + q) * d.Sk + k];
                for (Index k = 0; k < d.Sk; ++k) o[h * d.Sk + k] = keys[std::size_t(k)] / double(d.Sq);
            }
            continue;
        }
        std::fill(keys.begin(), keys.end(), 0.0);
        // Heads and queries are folded together by treating them as H * Sq consecutive rows of
        // keys.
        for (Index r = 0; r < d.H * d.Sq; ++r)
            for (Index k = 0; k < d.Sk; ++k) keys[std::size_t(k)] += x[r * d.Sk + k];
        const double rows = double(d.H * d.Sq);
        for (Index b = 0; b < s.Sk; ++b) {
            // Integer bounds make the runs cover the keys without gaps or overlap: 10 keys in 4
            // runs split at 0, 2, 5, 7 and 10. No run is empty because s.Sk does not exceed d.Sk,
            // so the division by hi - lo holds.
            const Index lo = b * d.Sk / s.Sk, hi = (b + 1) * d.Sk / s.Sk;
            double sum = 0.0;
            for (Index k = lo; k < hi; ++k) sum += keys[std::size_t(k)];
            o[b] = sum / (rows * double(hi - lo));
        }
    }
}

}  // namespace cim::ensemble
