// Kernels of the weighted ensemble predictor: plain C++ over float64 buffers (C order), no
// Python objects, run with the GIL released, one call per batch.
#pragma once
#include <cstddef>
#include <vector>

#include "numeric/rows.hpp"

namespace cim::ensemble {

using Shape = std::vector<std::ptrdiff_t>;
using Index = std::ptrdiff_t;

using kern::first_argmax;
using kern::row_labels;
// Maximum with NaN propagation, and the population standard deviation (two passes).
double nan_max(const double *x, Index n);
double pop_std(const double *x, Index n);

// One attention array handed to a combiner: its elements in C order.
struct Span {
    const double *data = nullptr;
    Index size = 0;
};

// Anisotropy score of an array: the main road (coefficient of variation of the per-entry
// gradient lengths) where every axis holds 2 or more entries, else the difference run of a
// top-left block of at most 10 x 10 (further axes whole). `status` tells which failure the
// caller reports; a non-finite value is left for the caller to replace.
enum class AnisoStatus { ok, too_small, no_second_axis };
struct Aniso {
    double value = 0.0;
    AnisoStatus status = AnisoStatus::ok;
};
Aniso anisotropy(const double *x, const Shape &shape);

// Per-sample weighted combination of Transformer, MLP and (optional) LSTM rows, weights from
// the attention spread and anisotropy, the MLP's entropy and the models' agreement.
struct DynamicArgs {
    const double *trans = nullptr;  // B x n_trans
    Index B = 0, n_trans = 0;
    const double *mlp = nullptr;  // >= rows x n_mlp
    Index n_mlp = 0;
    const double *lstm = nullptr;  // >= rows x n_lstm, when has_lstm
    Index n_lstm = 0;
    bool has_lstm = false;
    const double *attn = nullptr;  // B x attn_len
    Index attn_len = 0;
    const double *hints = nullptr;    // one per sample (read with the LSTM only)
    const double *aniso_in = nullptr;  // per-sample anisotropy given by the caller, or null
    double mean_pred_counts = 0.0;
    double threshold = 0.45;
    Index rows = 0;  // samples to compute (<= B)
};
// out: B x n_classes (rows past `rows` untouched). When aniso_in is null the anisotropy of
// each 1 x attn_len row is measured here; failed[i] is then 1 when that measurement failed
// (the threshold was used).
void dynamic_combine(const DynamicArgs &a, Index n_classes, double *out, unsigned char *failed);

// Fixed-weight blend of measured members: row = (wt*t + wm*m + wl*l) / (wt + wm + wl) over the
// members present (l may be null); rows aligned to n_classes. When no present member has
// weight, the MLP row is used.
void fixed_combine(const double *t, Index nt, const double *m, Index nm, const double *l, Index nl, Index B,
                   Index n_classes, double wt, double wm, double wl, double *out);

// Attention-weighted combination: trust from the normalised entropy of each sample's
// attention entry; rows past the entries reuse the last entry through its mean sigmoid
// trust; with no entry at all the trust is 0.5.
struct AttentionArgs {
    const double *trans = nullptr;  // B x n_trans
    Index B = 0, n_trans = 0;
    const double *mlp = nullptr;  // >= B x n_mlp
    Index n_mlp = 0;
    const std::vector<Span> *entries = nullptr;  // attention entry per sample (may be fewer)
    double anisotropy = 0.0;
    double mean_pred_counts = 0.0;
};
void attention_combine(const AttentionArgs &a, Index n_classes, double *out);

// Meta ensemble: feature rows (7 columns, 9 with the LSTM), then the combination.
struct MetaArgs {
    const double *trans = nullptr;  // B x n_trans
    Index B = 0, n_trans = 0;
    const double *mlp = nullptr;  // >= B x n_mlp
    Index n_mlp = 0;
    const double *lstm = nullptr;  // >= B x n_lstm or null
    Index n_lstm = 0;
    const std::vector<Span> *entries = nullptr;  // null when no attention was given
    double threshold_feature = 0.55;
};
Index meta_feature_count(const MetaArgs &a);
void meta_features(const MetaArgs &a, Index n_classes, double *features);
// base_weight = threshold_feature + cme_sigmoid * agreement, clipped to [0, 1].
void meta_combine(const MetaArgs &a, Index n_classes, const double *features, double cme_sigmoid,
                  const double *hints, double threshold, double *out);

// LSTM rows. Label mode: shares added into their columns (out-of-range columns ignored),
// then normalised (all mass on class 0 when nothing positive remains). Regression mode: a
// softmax of -c everywhere and +c at the target class.
struct LstmRow {
    bool label_mode = false;
    std::vector<double> shares;
    std::vector<Index> columns;
    Index target = 0;
    double confidence = 0.0;
};
void lstm_rows(const std::vector<LstmRow> &rows, Index n_classes, double *out);

// The attention a stored batch record keeps of each sample, at most `budget` values: the whole
// map when it fits, else the mean over query positions per head, else also over heads, else
// the key positions averaged in `budget` runs of (nearly) equal length. While the keys fit,
// the mean over heads and queries of the kept form is the full map's, so the words under the
// attention peaks stay the same.
struct AttentionDims {
    Index B = 0, H = 1, Sq = 1, Sk = 0;  // samples, heads, query and key positions
};
struct AttentionSummary {
    Index H = 1, Sq = 1, Sk = 0;  // kept per sample
    bool whole = true;            // the map is kept as it is
};
AttentionSummary attention_summary_dims(const AttentionDims &d, Index budget);
// out: B x H x Sq x Sk of the summary dims.
void attention_summary(const double *w, const AttentionDims &d, const AttentionSummary &s, double *out);

// Calibration pass: samples whose label is >= 0 and whose blended row's first maximum
// equals the label. blend = w * t + (1 - w) * m, both n x c.
Index blend_hits(const double *t, const double *m, Index n, Index c, double w, const Index *labels);

// AVX2/FMA bodies (callers check the processor first): the attention entropy sum (over the
// entries divided by their total), and the
// gradient-length statistics (square roots taken in place; mean and population std of the
// finite lengths).
double weighted_log_sum_avx2(const double *a, Index n, double eps);
struct LengthStats {
    Index kept = 0;
    double mean = 0.0, sd = 0.0;
};
LengthStats length_stats_avx2(double *sq, Index n);
// Sum over the axes of the squared gradient at every entry (every axis of 2+ entries).
void gradient_sq_avx2(const double *x, const Shape &shape, double *sq);
double pop_std_avx2(const double *x, Index n);
double nan_max_avx2(const double *x, Index n);

}  // namespace cim::ensemble
