# Declared parameter and result types of the prediction manager's regular and single-pass roads.
DECLARED = {
    ("PipelinePredictionManager", "regular_prediction_method"): (
        {"titles": "Optional[List[Any]]", "label_map": "Optional[Dict[str, int]]", "rules": "Any",
         "X": "Optional[np.ndarray]", "y": "Optional[np.ndarray]", "show_proba": "bool", "top_k": "int",
         "batch_size": "int", "use_transformer": "bool"},
        "List[Dict[str, Any]]"),
    ("PipelinePredictionManager", "simple_pass_prediction"): (
        {"pipeline": "Any", "titles": "Optional[List[Any]]", "label_map": "Optional[Dict[str, int]]",
         "rules": "Any", "X": "Optional[np.ndarray]", "X_raw": "Optional[np.ndarray]", "y": "Optional[np.ndarray]",
         "show_proba": "bool", "top_k": "int", "batch_size": "int"},
        "Tuple[Optional[str], Optional[float]]"),
}
