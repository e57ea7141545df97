# Declared parameter and result types of the advanced hybrid prediction road, for the type stub.
DECLARED = {
    ("PipelinePredictionManager", "advanced_prediction_method"): (
        {"titles": "Optional[List[Any]]", "label_map": "Optional[Dict[str, int]]", "rules": "Any",
         "X": "Any", "y": "Any", "show_proba": "bool", "top_k": "int", "use_transformer": "bool",
         "return_attention": "bool", "batch_size": "int"},
        "Tuple[Optional[Any], Optional[str], float]"),
}
