# Declared parameter and result types of the query-node registry and the security gateway.
DECLARED = {
    ("QueryNode", "get_stats"): ({}, "Dict"),
}
