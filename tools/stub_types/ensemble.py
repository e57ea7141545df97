# Declared parameter and result types of the weighted ensemble predictor, for the type stub.
DECLARED = {
    ("WeightedEnsemblePredictor", "_get_lstm_probs"): ({}, "Tuple[Optional[np.ndarray], float]"),
    ("WeightedEnsemblePredictor", "attention_memory_gate"): ({}, "Tuple[Any, Any, Any, Any]"),
    ("WeightedEnsemblePredictor", "modular_attention_saving"): ({}, "None"),
    ("WeightedEnsemblePredictor", "explainability_prediction_batch"): ({"texts": "List[str]"}, "List[Dict[str, Any]]"),
    ("WeightedEnsemblePredictor", "credibility_summarized_prediction"): ({"type": "Optional[str]"}, "None"),
    ("WeightedEnsemblePredictor", "predict_single"): ({"text": "str", "show_explanation": "bool", "batch_size": "int"},
                                                      "Dict[str, Any]"),
    ("WeightedEnsemblePredictor", "predict_ensemble"): ({"method": "str", "embedded": "bool"},
                                                        "Tuple[np.ndarray, Dict[str, Any]]"),
    ("WeightedEnsemblePredictor", "anisotropy_measurement"): ({}, "float"),
    ("WeightedEnsemblePredictor", "calibrate_weights"): ({"step": "int"}, "float"),
}
