/*
 * Pure functions that hash text to an integer key and turn confidence, temperature and trust into
 * scores, thresholds and a verdict; they share no state and do not call one another.
 */
#include "agents/nodes/trust.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace cim::nodes {

std::int64_t text_key(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8)
        throw std::runtime_error("SHA-256 digest failed");
    std::uint64_t v = 0;
    // Big-endian fold: digest[0] ends up in the top byte, so the key does not depend on the
    // machine's byte order.
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    // Dropping the lowest bit clears the sign bit, so the cast cannot go negative.
    return static_cast<std::int64_t>(v >> 1);
}

double stepped_trust(double trust, double delta) { return std::clamp(trust + delta, 0.0, 1.0); }

double safety_value(bool known, double final_conf_score, double temperature) {
    return (known ? final_conf_score : 1.0 - final_conf_score) + temperature + 1e-5;
}

double agreement_threshold(double confidence_threshold, double final_conf_score, double temperature) {
    const double raw = final_conf_score * temperature;
    // An exponential that overflows is infinite, which gives a signal of 0.
    const double signal = 1.0 / (1.0 + std::exp(-raw));
    // With raw 0 the signal is 0.5, so a threshold of 0.6 becomes 0.8.
    return confidence_threshold * (1.0 - signal) + signal;
}

double first_rule_threshold(double confidence_threshold) {
    return confidence_threshold > 0.1 ? confidence_threshold : 0.3;
}

bool unsafe(double safety_value, double confidence_threshold, double trust) {
    // Both comparisons are strict: at threshold 0.6, safety 0.29 with trust 0.3 gives false.
    return safety_value < confidence_threshold / 2 && trust < 0.3;
}

}  // namespace cim::nodes
