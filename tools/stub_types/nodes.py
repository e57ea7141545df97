# Declared parameter and result types of the query-node registry and the security gateway.
DECLARED = {
    ("QueryNode", "get_stats"): ({}, "Dict"),
    ("InputSanitizer", "sanitize_text"): ({"text": "str", "max_length": "int", "allow_newlines": "bool"}, "str"),
    ("InputSanitizer", "validate_batch_size"): ({"size": "int", "max_batch": "int"}, "bool"),
    ("ApiKeyManager", "__init__"): ({"rotation_days": "int", "max_keys": "int"}, None),
    ("ApiKeyManager", "generate_key"): ({"metadata": "dict", "key_value": "str"}, "str"),
    ("ApiKeyManager", "validate_key"): ({"api_key": "str"}, "bool"),
    ("ApiKeyManager", "revoke_key"): ({"api_key": "str"}, "bool"),
    ("ApiKeyManager", "cleanup_expired"): ({"grace_period_days": "int"}, None),
    ("ApiKeyManager", "get_stats"): ({}, "Dict"),
    ("PipelineAsyncManager", "__init__"): ({"config": "SecurityConfig", "security_level": "SecurityLevel",
                                            "state_file": "str", "api_key": "Any"}, None),
    ("PipelineAsyncManager", "_get_config_for_level"): ({"level": "SecurityLevel"}, "SecurityConfig"),
    ("PipelineAsyncManager", "_audit"): ({"event_type": "str", "details": "dict", "client_ip": "str"}, None),
    ("PipelineAsyncManager", "_verify_admin"): ({"admin_token": "str", "required_role": "AdminRole"}, "bool"),
    ("PipelineAsyncManager", "_check_ip_allowed"): ({"client_ip": "str", "is_admin": "bool"}, "bool"),
    ("PipelineAsyncManager", "_ip_in_list"): ({"ip": "str", "ip_list": "List[str]"}, "bool"),
    ("PipelineAsyncManager", "_check_rate_limit"): ({"client_ip": "str", "is_admin": "bool"}, "bool"),
    ("PipelineAsyncManager", "_is_admin_token"): ({"api_key": "str"}, "bool"),
    ("PipelineAsyncManager", "_authenticate"): ({"api_key": "str", "client_ip": "str", "is_admin": "bool"}, "bool"),
    ("PipelineAsyncManager", "_validate_bootstrap_token"): ({"provided_token": "str"}, "bool"),
    ("PipelineAsyncManager", "regenerate_bootstrap_token"): ({"current_token": "str", "admin_token": "str"}, "str"),
    ("PipelineAsyncManager", "generate_api_key"): ({"metadata": "dict", "admin_token": "str"}, "str"),
    ("PipelineAsyncManager", "revoke_api_key"): ({"api_key": "str", "admin_token": "str"}, "bool"),
    ("PipelineAsyncManager", "add_allowed_ip"): ({"ip": "str", "admin_token": "str"}, None),
    ("PipelineAsyncManager", "remove_allowed_ip"): ({"ip": "str", "admin_token": "str"}, None),
    ("PipelineAsyncManager", "block_ip"): ({"ip": "str", "admin_token": "str"}, None),
    ("PipelineAsyncManager", "unblock_ip"): ({"ip": "str", "admin_token": "str"}, None),
    ("PipelineAsyncManager", "get_audit_log"): ({"limit": "int", "admin_token": "str"}, "List[Dict]"),
}

# Signatures the extension cannot carry as text (an enumeration member as default).
FALLBACK = {
    ("PipelineAsyncManager", "__init__"): "(self, pipeline, prediction_manager, config=None, "
                                          "security_level=SecurityLevel.STAGING, state_file=None, api_key=None, "
                                          "max_workers=4, task_timeout=30, max_retries=3)",
    ("PipelineAsyncManager", "_verify_admin"): "(self, admin_token, required_role=AdminRole.ADMIN)",
    ("PipelineAsyncManager", "create_admin_token"): "(self, role=AdminRole.OPERATOR, admin_token=None)",
}
