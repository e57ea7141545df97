# Declared parameter and result types of the async manager, the result queue and its worker pool.
DECLARED = {
    ("AsyncResultQueue", "__init__"): ({"max_size": "int", "cleanup_interval": "int"}, None),
    ("AsyncResultQueue", "start"): ({"webhook_url": "str", "storage_path": "str", "enable_streaming": "bool"}, None),
    ("AsyncResultQueue", "submit"): (
        {"api_key": "str", "client_ip": "str", "callback": "Callable", "webhook_url": "str"}, "str"),
    ("AsyncResultQueue", "wait_for_result"): ({"request_id": "str", "timeout": "int"}, "Dict"),
    ("AsyncResultQueue", "complete"): ({"request_id": "str", "result": "Dict"}, None),
    ("AsyncResultQueue", "_mark_failed"): ({"request_id": "str", "error": "str"}, None),
    ("AsyncResultQueue", "get_pending"): ({}, "Optional[AsyncRequest]"),
    ("AsyncResultQueue", "_send_webhook"): ({"url": "str", "data": "dict"}, None),
    ("AsyncResultQueue", "_broadcast_websocket"): ({"message": "dict"}, None),
    ("AsyncResultQueue", "_store_result"): ({"request_id": "str", "result": "dict", "request": "AsyncRequest"}, None),
    ("AsyncResultQueue", "get_result_stream"): ({}, "asyncio.Queue"),
    ("AsyncResultQueue", "_cleanup_request"): ({"request_id": "str"}, None),
    ("AsyncResultQueue", "_update_metrics"): ({"request": "AsyncRequest"}, None),
    ("AsyncResultQueue", "get_status"): ({"request_id": "str"}, "Optional[RequestStatus]"),
    ("AsyncResultQueue", "get_result"): ({"request_id": "str"}, "Optional[Dict]"),
    ("AsyncResultQueue", "get_metrics"): ({}, "Dict"),
    ("WorkerPool", "__init__"): (
        {"result_queue": "AsyncResultQueue", "num_workers": "int", "max_consecutive_errors": "int"}, None),
    ("WorkerPool", "_worker"): ({"worker_idx": "int"}, None),
    ("WorkerPool", "get_health"): ({}, "Dict"),
    ("PipelineAsyncManager", "state"): ({}, "str"),
    ("PipelineAsyncManager", "is_running"): ({}, "bool"),
    ("PipelineAsyncManager", "start"): ({"timeout": "float", "method": "str", "bootstrap_token": "str"}, "bool"),
    ("PipelineAsyncManager", "_start_with_limits"): ({"timeout": "float", "method": "str"}, None),
    ("PipelineAsyncManager", "predict"): (
        {"timeout": "float", "retries": "int", "api_key": "str", "client_ip": "str", "method": "str"}, "Any"),
    ("PipelineAsyncManager", "_predict_sync"): ({"text": "Any", "timeout": "float"}, "Any"),
    ("PipelineAsyncManager", "_predict_with_timeout"): ({"text": "Any", "timeout": "float"}, "Any"),
    ("PipelineAsyncManager", "_advanced_predict_sync"): (
        {"agent_id": "str", "use_transformer": "bool", "timeout": "float"}, "Any"),
    ("PipelineAsyncManager", "advanced_predict_async_await"): (
        {"test_titles": "Any", "label_map": "dict", "rules": "Any", "X": "np.ndarray", "y": "np.ndarray",
         "use_transformer": "bool", "agent_id": "str", "timeout": "float"}, None),
    ("PipelineAsyncManager", "list_api_keys"): ({"admin_token": "str"}, "List[Dict]"),
    ("PipelineAsyncManager", "create_admin_token"): ({"role": "AdminRole", "admin_token": "str"}, "str"),
    ("PipelineAsyncManager", "revoke_admin_token"): ({"token_to_revoke": "str", "admin_token": "str"}, None),
    ("PipelineAsyncManager", "predict_batch"): (
        {"texts": "List[str]", "timeout": "float", "api_key": "Any"}, "List[Dict[str, Any]]"),
    ("PipelineAsyncManager", "predict_async"): (
        {"text": "Any", "test_titles": "list[tuple]", "label_map": "dict", "rules": "list[tuple]",
         "callback": "Optional[Callable]"}, "str"),
    ("PipelineAsyncManager", "_submit_request"): ({"request": "Dict"}, None),
    ("PipelineAsyncManager", "_add_task"): ({"future": "asyncio.Future", "timeout": "float"}, "str"),
    ("PipelineAsyncManager", "_remove_task"): ({"task_id": "str"}, None),
    ("PipelineAsyncManager", "get_stats"): ({}, "Any"),
    ("PipelineAsyncManager", "wait_for_idle"): ({"timeout": "float"}, "bool"),
    ("PipelineAsyncManager", "stop"): ({"timeout": "float", "force": "bool"}, "bool"),
}
