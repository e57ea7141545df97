# Declared parameter and result types of the agent link's queued requests and peer assistance.
DECLARED = {
    ("AgentDistributedInference", "request_advanced_prediction_async"): (
        {"manager": "Any", "use_transformer": "bool", "agent_id": "Optional[str]",
         "test_titles": "Optional[List[tuple]]", "label_map": "Optional[Dict[str, int]]", "rules": "Optional[List[Any]]",
         "X": "Any", "y": "Any", "timeout": "float", "callback": "Optional[Callable[[Any], Any]]"}, "Any"),
    ("AgentDistributedInference", "_handle_predict_request_async"): ({"message": "Message"}, "Dict[str, Any]"),
    ("AgentDistributedInference", "_handle_memory_sync_async"): ({"message": "Message"}, "Dict[str, Any]"),
    ("AgentDistributedInference", "_handle_ensemble_vote_async"): ({"message": "Message"}, "Dict[str, Any]"),
    ("AgentDistributedInference", "_handle_ping"): ({"message": "Message"}, "Dict[str, Any]"),
    ("AgentDistributedInference", "_handle_status"): ({"message": "Message"}, "Dict[str, Any]"),
    ("AgentDistributedInference", "_handle_peer_agent_request"): (
        {"probs": "np.ndarray", "self_attn_weights": "Any", "input_ids": "Any", "type": "Optional[str]",
         "agreement": "bool"}, "np.ndarray"),
    ("AgentDistributedInference", "get_external_peer_message"): ({}, "Tuple[Any, Any]"),
    ("AgentDistributedInference", "handle_peer_uncertainty"): (
        {"probs": "np.ndarray", "target_preds": "Any", "self_attn_weights": "Any", "attn_weights": "Any",
         "input_ids": "Any"}, "np.ndarray"),
    ("AgentDistributedInference", "process_peer_request"): (
        {"probs": "np.ndarray", "target_preds": "Any", "attn_weights": "Any", "input_ids": "Any"}, "np.ndarray"),
    ("AgentDistributedInference", "sync_with_local_peer"): ({"memory_name": "str"}, "bool"),
    ("AgentDistributedInference", "save_to_local_peer"): ({"memory_name": "str", "data": "Any"}, "bool"),
    ("AgentDistributedInference", "_calibrate_peer_probs"): (
        {"probs": "np.ndarray", "target_preds": "Any", "self_attn_weights": "Any", "attn_weights": "Any",
         "input_ids": "Any", "quality_level": "float"}, "np.ndarray"),
}
