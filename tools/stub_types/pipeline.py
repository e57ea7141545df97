# Declared parameter and result types of the pipeline's memory checks, peer calls, batch roads
# and array coercions.
DECLARED = {
    ("IntegratedPipeline", "is_memory_corrupted"): ({"num_classes": "int"}, "tuple"),
    ("IntegratedPipeline", "_validate_tuple_memory"): ({"memory": "tuple", "num_classes": "int"}, "tuple"),
    ("IntegratedPipeline", "_validate_list_memory"): ({"memory": "list", "num_classes": "int"}, "tuple"),
    ("IntegratedPipeline", "_validate_dict_memory"): ({"memory": "dict", "num_classes": "int"}, "tuple"),
    ("IntegratedPipeline", "predict_batch_async"): ({"texts": "List[str]"}, None),
    ("IntegratedPipeline", "connect_peers"): ({"peer_addresses": "List[tuple]"}, None),
    ("IntegratedPipeline", "broadcast_to_peers"): ({"message_type": "str", "payload": "dict"}, None),
    ("IntegratedPipeline", "_gate_from_list"): ({"memory": "list"}, "Optional[np.ndarray]"),
    ("IntegratedPipeline", "_to_numpy_array"): ({}, "Optional[np.ndarray]"),
    ("IntegratedPipeline", "_batch_prediction_core"): (
        {"batch_input_ids": "np.ndarray", "batch_X": "np.ndarray", "batch_size": "Any", "show_progress": "bool"},
        "np.ndarray"),
    ("IntegratedPipeline", "_process_batch_chunk"): ({"chunk_ids": "np.ndarray", "chunk_X": "np.ndarray"}, "Any"),
    ("IntegratedPipeline", "_calculate_optimal_batch_size"): (
        {"batch_input_ids": "np.ndarray", "batch_X": "Any"}, "Any"),
    ("IntegratedPipeline", "_get_num_classes"): ({"label_map": "dict", "mlp_probs": "np.ndarray"}, "Any"),
    ("IntegratedPipeline", "_safe_to_2d"): ({}, "np.ndarray"),
    ("IntegratedPipeline", "_pad_ragged_to_array"): ({}, "np.ndarray"),
    ("IntegratedPipeline", "_coerce_to_2d_float"): ({}, "np.ndarray"),
    ("IntegratedPipeline", "_safe_to_2d_float"): ({}, "np.ndarray"),
    ("IntegratedPipeline", "_normalize_to_2d"): ({"X": "np.ndarray"}, "np.ndarray"),
    ("IntegratedPipeline", "_convert_to_2d_float"): ({}, "np.ndarray"),
}
