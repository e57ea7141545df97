# Declared parameter and result types of the async manager's labelled batch evaluation run.
DECLARED = {
    ("PipelineAsyncManager", "advanced_batch_prediction"): (
        {"test_titles": "Sequence[Any]", "label_map": "Dict[Any, int]", "api_key": "Optional[str]",
         "client_ip": "Optional[str]"}, "List[str]"),
}
