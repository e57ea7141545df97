# Declared parameter and result types of the explainer's methods, for the type stub.
DECLARED = {
    ("ExplainabilityModule", "_get_lstm_explanation"): ({"lstm_result": "dict"}, "Any"),
}
