# Declared parameter and result types of the fallback peer agent.
DECLARED = {
    ("ConsecutivePeerAgent", "__init__"): ({"peer_id": "str", "port": "int", "secret_key": "str"}, None),
    ("ConsecutivePeerAgent", "_sign_message"): ({"message": "dict"}, "str"),
    ("ConsecutivePeerAgent", "_verify_signature"): ({"message": "dict", "signature": "str"}, "bool"),
    ("ConsecutivePeerAgent", "_send_message"): ({"sock": "socket.socket", "message": "dict"}, "bool"),
    ("ConsecutivePeerAgent", "_receive_message"): ({"sock": "socket.socket"}, "Optional[dict]"),
    ("ConsecutivePeerAgent", "predict_local"): ({"text": "Any"}, "Dict"),
    ("ConsecutivePeerAgent", "request_peer_prediction"): ({"peer_host": "Any", "peer_port": "int", "text": "Any",
                                                           "timeout": "float"}, "Optional[Dict]"),
    ("ConsecutivePeerAgent", "ensemble_predict"): ({"peer_addresses": "List[Tuple[str, int]]", "text": "Any",
                                                    "confidence_threshold": "float"}, "Dict"),
    ("ConsecutivePeerAgent", "get_stats"): ({}, "Dict"),
}
