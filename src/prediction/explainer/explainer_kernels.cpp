/*
 * Turns raw numbers and bytes into the scores, row indices and strings the explainer's
 * Python-facing methods return or print. The scores take norms, gradients and attention statistics
 * from the kern functions and reduce them to a few values, with mean_std as the shared last step
 * for slopes and consistency. Nothing is kept between calls, and input buffers are only read.
 * Pointers and sizes are not checked against each other, so the caller must pass matching ones.
 */
#include "prediction/explainer/explainer_kernels.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "numeric/numeric.hpp"

namespace cim::explain {

namespace {

// Writes exactly two hex digits, so v must fit in one byte: 0x1B becomes \x1b.
void hex_escape(std::string &out, unsigned v) {
    static const char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[(v >> 4) & 0xF];
    out += digits[v & 0xF];
}

}  // namespace

std::string show_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\n') {
            out += '\n';
        } else if (c == '\r') {
            // A carriage return is kept only when a line feed follows, and the pair is consumed
            // together so the line feed is not written twice.
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                out += "\r\n";
                ++i;
            } else {
                out += "\\r";
            }
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080..U+009F: the C1 controls (CSI among them) in their two-byte form.
            hex_escape(out, static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // EVP_Digest returns 1 on success. A library set up without MD5 fails here, and the exception
    // keeps an unfilled digest from being used.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 digest failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 0xF];
    }
    return hex;
}

MeanStd mean_std(const double *x, std::ptrdiff_t n) {
    if (n <= 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    double sum = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    // Divides by n, not n - 1: the values 1 and 3 give mean 2, squared sum 2 and deviation 1.
    for (std::ptrdiff_t i = 0; i < n; ++i) ss += (x[i] - mean) * (x[i] - mean);
    return {mean, std::sqrt(ss / static_cast<double>(n))};
}

double cme_score(const double *x, const std::vector<std::ptrdiff_t> &shape) {
    const double magnitude = kern::mean_lastaxis_norm(x, shape);
    const double energy = kern::gradient_energy_lastaxis(x, shape);
    // log1p(0) is 0, so an array that is constant along its last axis has no gradient and scores 0
    // however large its values are.
    return std::log1p(magnitude) * std::log1p(energy);
}

double slope_anisotropy(const double *x, std::ptrdiff_t n) {
    const std::vector<double> slopes = kern::gradient_lengths(x, {n});
    const MeanStd ms = mean_std(slopes.data(), static_cast<std::ptrdiff_t>(slopes.size()));
    // The small term keeps the division defined when all slopes are zero: constant weights give 0
    // / 1e-8 = 0.
    return ms.std / (ms.mean + 1e-8);
}

Consistency consistency(const double *w, std::ptrdiff_t n, double aniso) {
    std::vector<double> growth(n), cons(n);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        growth[i] = 1.0 / (1.0 + std::exp(-w[i]));
        // For w = 0 and aniso = 0.2 the growth is 0.5 and the consistency 0.40001. At aniso = 1
        // only the 1e-5 floor is left.
        cons[i] = growth[i] * (1.0 - aniso) + 1e-5;
    }
    const MeanStd c = mean_std(cons.data(), n);
    const MeanStd g = mean_std(growth.data(), n);
    return {c.mean, c.std, g.std};
}

QualityTerms attention_terms(const double *w, std::ptrdiff_t rows, std::ptrdiff_t keys, std::ptrdiff_t seq_len) {
    const kern::AttnStats st = kern::attention_stats(w, rows, keys);
    const double max_entropy = std::log(static_cast<double>(seq_len));
    // A mean entropy of 0 gives 1, and one equal to ln(seq_len) gives 0, so focused attention
    // scores higher.
    const double norm_entropy = 1.0 - st.mean_entropy / max_entropy;
    double norm_var = st.variance * static_cast<double>(seq_len);
    // A NaN is passed on as it is. A variance of 0.05 with seq_len 40 gives 2, which is cut to 1.
    if (!std::isnan(norm_var)) norm_var = std::clamp(norm_var, 0.0, 1.0);
    return {norm_entropy, st.avg_max, norm_var};
}

std::vector<std::ptrdiff_t> zero_rows(const float *x, std::ptrdiff_t rows, std::ptrdiff_t cols) {
    std::vector<std::ptrdiff_t> out;
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const float *row = x + r * cols;
        bool zero = true;
        // Stops at the first non-zero element. Negative zero counts as zero and NaN does not.
        for (std::ptrdiff_t c = 0; c < cols && zero; ++c) zero = row[c] == 0.0f;
        if (zero) out.push_back(r);
    }
    return out;
}

}  // namespace cim::explain
