// Console feedback: the gate, the dialogue, the confidence bar and batch retraining.
#include "prediction/explainer/explainer.hpp"

namespace cim::explain {

void def_feedback_dialogue(ExplainerClass &cls) {}

void def_consolidation(ExplainerClass &cls) {}

}  // namespace cim::explain
