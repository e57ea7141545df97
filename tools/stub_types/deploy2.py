# Declared parameter and result types of the deployment's peer links, discovery and
# peer-assisted prediction. Methods that check their arguments at the call and hand back
# the coroutine (plain functions to inspect) declare their result as Any: the stub's
# typing names hold no Coroutine.
DECLARED = {
    ("CohesiveAgentDeployment", "add_peer"): ({"host": "str", "port": "int", "api_key": "Optional[str]"}, "bool"),
    ("CohesiveAgentDeployment", "_start_peer_discovery"): ({}, None),
    ("CohesiveAgentDeployment", "_broadcast_discovery"): ({}, None),
    ("CohesiveAgentDeployment", "_discover_local_peers"): ({}, None),
    ("CohesiveAgentDeployment", "_connect_to_peer"): ({"host": "str", "port": "int"}, "Any"),
    ("CohesiveAgentDeployment", "_connect_single_attempt"): ({"host": "str", "port": "int",
                                                              "api_key": "Optional[str]", "timeout": "float"}, "bool"),
    ("CohesiveAgentDeployment", "_ensure_peer_connections"): ({"api_key": "Optional[str]"}, "Any"),
    ("CohesiveAgentDeployment", "_connect_with_smart_retry"): ({"agent": "Any", "host": "str", "port": "int",
                                                                "api_key": "Optional[str]", "max_retries": "int",
                                                                "delay": "float"}, "bool"),
    ("CohesiveAgentDeployment", "_handle_peer_communication"): ({"peer_host": "str", "peer_port": "int",
                                                                 "sock": "Any"}, None),
    ("CohesiveAgentDeployment", "_health_monitor"): ({}, None),
    ("CohesiveAgentDeployment", "_ask_peer_simple"): ({"agent_id": "Any", "texts": "Any"},
                                                      "Optional[Dict[str, Any]]"),
    ("CohesiveAgentDeployment", "predict_with_peers"): ({"texts": "Any", "api_key": "Optional[str]", "method": "str",
                                                         "disable_sync": "bool"}, "Any"),
    ("CohesiveAgentDeployment", "multi_modal_peer_ensemble_prediction"): (
        {"payloads": "Any", "api_key": "Optional[str]", "method": "str", "disable_sync": "bool",
         "regression_payload": "Optional[Dict[str, Any]]", "timeout": "float"}, "Any"),
}
