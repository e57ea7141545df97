// Plain arithmetic of node identity and trust: the stable key of a node's text and the
// trust rules of admission. No Python here; the registry object calls these.
#pragma once
#include <cstdint>
#include <string_view>

namespace cim::nodes {

// The first 63 bits of the SHA-256 of `text`: a non-negative key that is the same for
// equal texts in every process and every run.
std::int64_t text_key(std::string_view text);

// Trust after a step, clipped to [0, 1].
double stepped_trust(double trust, double delta);

// Identification's safety value: a known node is judged by the master's latest
// confidence, an unknown one by its complement.
double safety_value(bool known, double final_conf_score, double temperature);

// Agreement: the threshold is pulled from the master's confidence threshold towards 1
// by the logistic of its latest confidence times its temperature.
double agreement_threshold(double confidence_threshold, double final_conf_score, double temperature);
// The first rule's threshold: the master's confidence threshold when above 0.1, else 0.3.
double first_rule_threshold(double confidence_threshold);

// A failed safety check removes the node only when it is both far below the bar and distrusted.
bool unsafe(double safety_value, double confidence_threshold, double trust);

}  // namespace cim::nodes
