// One-line summaries that help() shows for the public classes, methods and properties that carry no
// documentation of their own. They are applied once the package namespace is bound
// (`_core._apply_summaries(package)` at the end of __init__.py), in one place, so binders stay
// as they are: a native function keeps its text signature and gains the summary after it; a
// Python function or class gains it as its __doc__. Documentation a binder already gives is
// never replaced.
#include <pybind11/pybind11.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {
namespace py = pybind11;

// One row of the table below: where a summary goes and what it says. The pointers aim at string
// literals, which live as long as the program, so rows own nothing and the table can be built at
// compile time. apply_summaries finds the object through `owner` and `method` and writes `text`
// only where that object has no documentation.
struct Summary {
    // Looked up as an attribute of the package object that Python passes in, so it is the name the
    // package exports, not a C++ type name.
    const char *owner;   // class in the package namespace
    // Never null in the table: apply_summaries reads its first character to tell a class row from
    // a member row. It may also name a property, which takes a branch of its own.
    const char *method;  // "" for the class itself
    // Plain text without a signature; for a native function, summarise_native puts the existing
    // signature in front of it. It has to hold a visible character, because a blank text would
    // still count as missing documentation.
    const char *text;
};

// Order matters in one case: when two rows lead to the same function object, as when a subclass
// row names a method the subclass only inherits, the earlier row fills the documentation and the
// later one finds it taken. A base class's rows therefore belong above those of its subclasses if
// its wording is to win. A class may have member rows without a row of its own, as Dense does; the
// class documentation is then left as it is. A misspelt owner or method raises nothing: the row
// just has no effect.
constexpr Summary kSummaries[] = {
    // ---- the pipeline
    {"IntegratedPipeline", "", "The hub: feature layer, models, memory, storage, agent link and the prediction roads."},
    {"IntegratedPipeline", "CME_Encoder", "CME score of a batch of feature rows (log magnitude times log gradient energy)."},
    {"IntegratedPipeline", "anisotropy_measurement", "Anisotropy score of feature rows from their numerical gradients."},
    {"IntegratedPipeline", "auto_generate_labels_from_texts", "Label each text with the rules whose keywords it contains."},
    {"IntegratedPipeline", "automatic_parameterization", "Hidden width for an input size and class count, within about a million hidden weights."},
    {"IntegratedPipeline", "broadcast_to_peers", "Send one message to every connected peer agent."},
    {"IntegratedPipeline", "connect_peers", "Connect the agent link to the given peer addresses."},
    {"IntegratedPipeline", "cosine_robust_similarity", "Cosine similarity that tolerates differing shapes and empty rows."},
    {"IntegratedPipeline", "cosine_similarity", "Cosine similarity of two vectors or batches (0.0 where no pair exists)."},
    {"IntegratedPipeline", "data_preparation", "Encode titles into feature rows and label indices for training."},
    {"IntegratedPipeline", "dynamic_test_size", "Validation share suited to the number of samples."},
    {"IntegratedPipeline", "encode", "Encode one text into its feature row."},
    {"IntegratedPipeline", "evaluate_mlp_performance", "Accuracy and loss of the MLP on labelled rows."},
    {"IntegratedPipeline", "feature_generation", "Feature rows for a list of texts."},
    {"IntegratedPipeline", "get_network_status", "State of the agent link: server, peers and trust."},
    {"IntegratedPipeline", "hybrid_prediction", "Class probabilities fused from the MLP, the Transformer and memory."},
    {"IntegratedPipeline", "infer_target_type", "Whether targets are classes or continuous values."},
    {"IntegratedPipeline", "initialize_fitting", "Prepare the models for fitting on the given data."},
    {"IntegratedPipeline", "initialize_lstm_model", "Build the LSTM network and its engine."},
    {"IntegratedPipeline", "initialize_mlp_model", "Build the MLP for the titles' feature size and classes."},
    {"IntegratedPipeline", "initialize_model_encoding", "Set up the vocabulary and encoders from the training texts."},
    {"IntegratedPipeline", "initialize_model_setup", "Build the models the pipeline needs before training."},
    {"IntegratedPipeline", "initialize_transformer_model", "Build the Transformer encoder for the titles."},
    {"IntegratedPipeline", "input_encoding", "Encode titles into model inputs (features and token ids)."},
    {"IntegratedPipeline", "integrated_training", "Train every model of the pipeline on labelled titles."},
    {"IntegratedPipeline", "is_memory_corrupted", "True when the stored pipeline memory cannot be read back whole."},
    {"IntegratedPipeline", "k_fold_cross_validate", "Cross-validated accuracy of the MLP over k folds."},
    {"IntegratedPipeline", "load_model_memory", "Load the pipeline memory and weights from the model store."},
    {"IntegratedPipeline", "lstm_setup_inference", "Prepare LSTM sequences and bins for prediction."},
    {"IntegratedPipeline", "mlp_predict", "MLP class probabilities for feature rows."},
    {"IntegratedPipeline", "mlp_training_features", "Feature rows and labels for MLP training."},
    {"IntegratedPipeline", "model_memory_gate", "Decide whether a prediction is kept in memory."},
    {"IntegratedPipeline", "model_probability_gate", "Decide whether a probability row is kept."},
    {"IntegratedPipeline", "model_setup", "Build and configure the models from training data."},
    {"IntegratedPipeline", "modular_prediction_saving", "Store a prediction in the pipeline memory."},
    {"IntegratedPipeline", "modular_probability_saving", "Store a probability row in the pipeline memory."},
    {"IntegratedPipeline", "predict_async", "Queue a prediction for a text; the callback gets the answer."},
    {"IntegratedPipeline", "predict_async_await", "Coroutine: the prediction for a text."},
    {"IntegratedPipeline", "predict_batch_async", "Coroutine: predictions for a list of texts."},
    {"IntegratedPipeline", "predict_proba", "Class probabilities for token ids and feature rows."},
    {"IntegratedPipeline", "predict_single", "Label and confidence for one text."},
    {"IntegratedPipeline", "predict_unnormalized", "Raw model scores before normalisation."},
    {"IntegratedPipeline", "prediction_batch", "Class-probability rows for a batch of texts, one row per text."},
    {"IntegratedPipeline", "safe_pickle_save_with_feedback", "Write the pipeline memory to a file atomically, reporting the outcome."},
    {"IntegratedPipeline", "save_weights", "Save the model weights to the model store."},
    {"IntegratedPipeline", "sequence_encoding", "Token-id sequences for texts."},
    {"IntegratedPipeline", "set_lstm_samples", "Set the number of Monte Carlo samples of the LSTM engine."},
    {"IntegratedPipeline", "shape_adaptation", "Bring an array to the shape a model expects."},
    {"IntegratedPipeline", "shutdown", "Stop the pipeline's threads, batcher and agent link."},
    {"IntegratedPipeline", "shutdown_async", "Coroutine: stop the pipeline's asynchronous parts."},
    {"IntegratedPipeline", "text_encoder", "Feature row of a text from its tokens."},
    {"IntegratedPipeline", "to_onehot", "One-hot rows for label indices."},
    {"IntegratedPipeline", "train", "Train the pipeline on titles and their labels."},
    {"IntegratedPipeline", "train_lstm", "Train the LSTM on the titles."},
    {"IntegratedPipeline", "train_mlp_model", "Train the MLP on the titles or given rows."},
    {"IntegratedPipeline", "train_transformer", "Train the Transformer on the titles or given rows."},
    {"IntegratedPipeline", "training_necessary_condition", "True when the models must be trained before predicting."},
    {"IntegratedPipeline", "transformer_input_encoding", "Token ids and masks for the Transformer."},
    {"IntegratedPipeline", "transformer_pooled_features", "Pooled Transformer features of inputs."},
    {"IntegratedPipeline", "transformer_utilities", "Shared Transformer helpers: padding, masks and pooling."},
    {"IntegratedPipeline", "validate_writable_path", "Check that a path lies in an allowed, writable folder."},
    // ---- the prediction manager
    {"PipelinePredictionManager", "", "Prediction roads over a pipeline: labels file, regular, advanced and single-pass prediction."},
    {"PipelinePredictionManager", "advanced_prediction_method", "Advanced road: model opinions, fusion, vote and the decision ladder."},
    {"PipelinePredictionManager", "calculate_entropy", "Entropy of a probability row."},
    {"PipelinePredictionManager", "calibration_penalized_check", "Confidence penalised for calibration error."},
    {"PipelinePredictionManager", "create_sequences", "Sliding windows of a series for sequence models."},
    {"PipelinePredictionManager", "display_hybrid_results", "Print the prediction table and accuracy of a run."},
    {"PipelinePredictionManager", "dynamic_test_size", "Validation share suited to the number of samples."},
    {"PipelinePredictionManager", "infer_target_type", "Whether targets are classes or continuous values."},
    {"PipelinePredictionManager", "initialize_knn_transformer", "Build the memory-augmented Transformer."},
    {"PipelinePredictionManager", "knn_forward_inference", "Predict with the memory-augmented Transformer."},
    {"PipelinePredictionManager", "load_labels_from_csv", "Titles, label indices and label map from a labelled CSV file."},
    {"PipelinePredictionManager", "prepare_dataset", "Feature rows and labels for a road."},
    {"PipelinePredictionManager", "regular_prediction_method", "Regular road: MLP with optional Transformer, per title."},
    {"PipelinePredictionManager", "run_mc_dropout", "Mean and spread of predictions under Monte Carlo dropout."},
    {"PipelinePredictionManager", "simple_pass_prediction", "Single-pass road: one forward pass per title."},
    {"PipelinePredictionManager", "to_onehot", "One-hot rows for label indices."},
    // ---- the model store
    {"ModelStorage", "", "SQLite model store: the pipeline memory, weights, caches, peers and nodes."},
    {"ModelStorage", "fix_corrupted_memory", "Remove a stored memory that cannot be read back."},
    {"ModelStorage", "get_database_path", "Path of the store's database file."},
    {"ModelStorage", "flush", "Write the queued per-request records now; returns how many."},
    {"ModelStorage", "load_accurate_cache", "The verified-answer cache stored under a memory name."},
    {"ModelStorage", "load_agent_id", "The agent id stored under a memory name."},
    {"ModelStorage", "load_head_memory_setup", "Restore a per-head memory."},
    {"ModelStorage", "load_hnsw_setup", "Restore an HNSW index."},
    {"ModelStorage", "load_mlp_weights", "Restore the MLP weights."},
    {"ModelStorage", "load_model_binary", "A stored model's bytes."},
    {"ModelStorage", "load_model_dict", "A stored model dictionary."},
    {"ModelStorage", "load_peer_request_dict", "The stored peer request of an agent."},
    {"ModelStorage", "load_target_memory_row", "The stored target memory row."},
    {"ModelStorage", "load_transformer_dict", "The stored Transformer dictionary."},
    {"ModelStorage", "load_transformer_weights", "Restore the Transformer weights."},
    {"ModelStorage", "memory_exists", "True when a memory of that name (and type) is stored."},
    {"ModelStorage", "memory_retrieval", "The stored memory of a name and type."},
    {"ModelStorage", "save_accurate_cache_dict", "Store the verified-answer cache."},
    {"ModelStorage", "save_complete_pipeline", "Store the whole pipeline in one transaction."},
    {"ModelStorage", "save_hnsw_memory", "Store an HNSW index."},
    {"ModelStorage", "save_memory_head", "Store a per-head memory."},
    {"ModelStorage", "save_mlp_weights", "Store the MLP weights."},
    {"ModelStorage", "save_model_binary", "Store a model's bytes."},
    {"ModelStorage", "save_model_dict", "Store a model dictionary."},
    {"ModelStorage", "save_nodes_dict", "Store a query node's memory."},
    {"ModelStorage", "save_peer_needs_dict", "Store what a peer asked for."},
    {"ModelStorage", "save_target_memory_row", "Store the target memory row."},
    {"ModelStorage", "save_transformer_weights", "Store the Transformer weights."},
    {"ModelStorage", "setup_accurate_cache_table", "Create the verified-answer cache table."},
    {"ModelStorage", "setup_agent_table", "Create the agent table."},
    {"ModelStorage", "setup_explainable_table", "Create the explanation table."},
    {"ModelStorage", "setup_head_memory_table", "Create the per-head memory table."},
    {"ModelStorage", "setup_hnsw_table", "Create the HNSW table."},
    {"ModelStorage", "setup_node_table", "Create the node table."},
    {"ModelStorage", "setup_storage_table", "Create the memory table."},
    {"ModelStorage", "setup_weight_table", "Create the weight table."},
    {"ModelStorage", "weight_retrieval", "The stored weights of a memory name."},
    // ---- the MLP family
    {"MLP", "", "Multi-layer perceptron of Dense layers with a softmax or linear output."},
    {"MLP", "CME_Encoder", "CME score of feature rows."},
    {"MLP", "adapt_predict_shape", "Bring prediction input to the network's input width."},
    {"MLP", "add", "Append a layer."},
    {"MLP", "add_dense", "Append a Dense layer of the given size."},
    {"MLP", "anisotropy_measurement", "Anisotropy score of feature rows."},
    {"MLP", "apply_gradients", "Apply one optimiser step to every layer."},
    {"MLP", "build", "Create the layers' weights for an input width."},
    {"MLP", "confusion_matrix", "Confusion matrix of true and predicted classes."},
    {"MLP", "continuous_predictive_correction", "Correct continuous predictions by recent errors."},
    {"MLP", "forward", "Forward pass: outputs for input rows."},
    {"MLP", "from_qat_sizes", "MLP of quantisation-aware layers of the given sizes."},
    {"MLP", "from_sizes", "MLP of the given layer sizes."},
    {"MLP", "k_fold_split", "Index pairs of k train/validation folds."},
    {"MLP", "loss_mse_regression", "Mean squared error and its gradient."},
    {"MLP", "parameter_count", "Number of trainable parameters."},
    {"MLP", "performance_calculation", "Accuracy and loss on labelled rows."},
    {"MLP", "predict", "Class indices (or values) for input rows."},
    {"MLP", "prediction", "Outputs and classes for input rows."},
    {"MLP", "r_squared", "Coefficient of determination of predictions."},
    {"MLP", "regressive_training", "Train for continuous targets."},
    {"MLP", "set_qcfg", "Set the quantisation settings of every layer."},
    {"MLP", "train", "Train on rows and labels; returns the history."},
    {"MLP", "validate", "Loss and accuracy on validation rows."},
    {"Dense", "build", "Create the weights for an input width."},
    {"Dense", "forward", "Forward pass: x @ W + b, then the activation."},
    {"Dense", "parameter_count", "Number of trainable parameters."},
    {"QATDense", "backward", "Gradients through the fake-quantised weights."},
    {"QATDense", "forward", "Forward pass with fake-quantised weights."},
    {"QATDense", "set_qcfg", "Set the quantisation settings."},
    {"SoftmaxOutput", "", "Softmax output layer."},
    {"SoftmaxOutput", "backward", "Gradient of the softmax output."},
    {"SoftmaxOutput", "forward", "Softmax of the inputs."},
    {"AdamOptimizer", "", "Adam optimiser over a dictionary of parameters."},
    {"AdamOptimizer", "step", "One Adam update of the parameters from their gradients."},
    // ---- memories
    {"HNSW", "", "Approximate nearest-neighbour index (hierarchical navigable small world)."},
    {"HNSW", "insert", "Add vectors with their ids."},
    {"HNSW", "search", "Ids and distances of the nearest stored vectors."},
    {"HNSW", "to_dict", "The index as a plain dictionary."},
    {"HNSW", "M", "Most neighbours a node keeps on each upper layer."},
    {"HNSW", "M0", "Most neighbours a node keeps on the bottom layer."},
    {"HNSW", "ef_construction", "Width of the candidate list searched while inserting."},
    {"HNSW", "metric", "Distance used between vectors (\"euclidean\" or \"cosine\")."},
    {"HNSW", "mL", "Level multiplier: the scale of the random layer drawn for each new node."},
    {"HNSW", "vectors", "The stored vectors, one row per node id."},
    {"HNSW", "neighbors", "Per node, its neighbour lists, one per layer it lives on."},
    {"HNSW", "max_level_of", "Per node, the top layer it lives on."},
    {"HNSW", "entry_point", "Node id where searches start (-1 while the index is empty)."},
    {"HNSW", "max_level", "Top layer of the index (-1 while it is empty)."},
    {"PerHeadMemory", "", "Key-value memory per attention head."},
    {"PerHeadMemory", "retrieve", "Nearest stored values per head."},
    {"PerHeadMemory", "to_dict", "The memory as a plain dictionary."},
    {"PerHeadMemory", "write", "Store keys and values per head."},
    {"TargetMemory", "", "Memory of pooled features and their targets."},
    {"TargetMemory", "fit", "Store pooled features with their targets."},
    {"TargetMemory", "predict", "Targets of the nearest stored features."},
    // ---- the Transformer family
    {"Transformer", "", "Transformer encoder classifier over token ids or feature sequences."},
    {"Transformer", "CME_Encoder", "CME score of features."},
    {"Transformer", "anisotropy_measurement", "Anisotropy score of features."},
    {"Transformer", "apply_update", "Apply gradients to the parameters."},
    {"Transformer", "attention", "Scaled dot-product attention."},
    {"Transformer", "attention_quality_computing", "Quality score of attention weights."},
    {"Transformer", "batch_padding_utility", "Pad a batch of sequences to one length."},
    {"Transformer", "clip_gradients", "Clip gradients to a maximum norm."},
    {"Transformer", "dropout", "Dropout of an array in training."},
    {"Transformer", "dynamic_backward", "Backward pass of the whole encoder."},
    {"Transformer", "fit_target_memory", "Fill the target memory from pooled features."},
    {"Transformer", "fixed_attention_backward", "Backward pass with fixed attention."},
    {"Transformer", "forward", "Forward pass: logits (and caches) for inputs."},
    {"Transformer", "forward_continuous", "Forward pass for continuous targets."},
    {"Transformer", "layer_norm", "Layer normalisation."},
    {"Transformer", "layer_norm_backward", "Gradient of layer normalisation."},
    {"Transformer", "layer_norm_with_cache", "Layer normalisation keeping its cache."},
    {"Transformer", "learning_rate_warm_up", "Learning rate of a warm-up schedule at a step."},
    {"Transformer", "multi_head_attention", "Multi-head self-attention."},
    {"Transformer", "padding_mask_utility", "Mask of the padded positions."},
    {"Transformer", "predict", "Class probabilities (or values) for inputs."},
    {"Transformer", "predict_with_memory", "Predict, blending in the target memory."},
    {"Transformer", "robust_attention_quality_computing", "Attention quality that tolerates odd shapes."},
    {"Transformer", "smoothing_labels_utility", "Label-smoothed one-hot targets."},
    {"Transformer", "softmax", "Softmax along the last axis."},
    {"Transformer", "target_memory_from_bytes", "Restore the target memory from bytes."},
    {"Transformer", "target_memory_to_bytes", "The target memory as bytes."},
    {"Transformer", "train", "Train on inputs and labels."},
    {"Transformer", "train_regression", "Train for continuous targets."},
    {"Transformer", "train_step", "One training step on a batch."},
    {"Transformer", "train_step_regression", "One regression training step on a batch."},
    {"KNNAugmentedTransformer", "", "Transformer whose attention also reads a nearest-neighbour memory."},
    {"KNNAugmentedTransformer", "dynamic_backward", "Backward pass including the memory attention."},
    {"KNNAugmentedTransformer", "fixed_attention_backward", "Backward pass with fixed attention and memory."},
    {"KNNAugmentedTransformer", "memory_attention", "Attention over retrieved memory entries."},
    {"KNNAugmentedTransformer", "memory_attention_backward", "Gradient of the memory attention."},
    {"KNNAugmentedTransformer", "multi_head_attention", "Self-attention blended with memory attention."},
    {"KNNAugmentedTransformer", "populate_memory", "Fill the memory from training inputs."},
    {"KNNAugmentedTransformer", "predict", "Class probabilities using the memory."},
    {"KNNAugmentedTransformer", "train", "Train on inputs and labels, filling the memory."},
    {"KNNAugmentedTransformer", "train_step", "One training step including the memory."},
    // ---- the LSTM family
    {"LSTMCell", "backward", "Gradients through the time steps."},
    {"LSTMCell", "forward", "Hidden states over a sequence."},
    {"LSTMNetwork", "", "One LSTM cell with a linear read-out."},
    {"LSTMNetwork", "backward", "Gradients of the whole network."},
    {"LSTMNetwork", "forward", "Outputs for a sequence."},
    {"LSTMNetwork", "loss_mse", "Mean squared error weighted by the confidence measure."},
    {"LSTMNetwork", "train_step", "One training step on a sequence."},
    {"LSTMNetwork", "update", "Apply gradients to the parameters."},
    {"LSTMEngine", "architectural_summary", "Print the network's layers and sizes."},
    {"LSTMEngine", "calibrate", "Calibrate predictions against targets."},
    {"LSTMEngine", "calibrate_residual", "Calibrate by the residuals of recent predictions."},
    {"LSTMEngine", "derive_bins_from_data", "Label bins from continuous values."},
    {"LSTMEngine", "fit_stm", "Fit the short-term memory from sequences."},
    {"LSTMEngine", "lstm_optimal_samples", "Number of Monte Carlo samples suited to the data."},
    {"LSTMEngine", "predict", "Label, confidence and spread under Monte Carlo dropout."},
    {"LSTMEngine", "to_onehot", "One-hot rows for label indices."},
    // ---- the ensemble
    {"WeightedEnsemblePredictor", "", "Weighted ensemble of the pipeline's models and peers."},
    {"WeightedEnsemblePredictor", "anisotropy_measurement", "Anisotropy score of features."},
    {"WeightedEnsemblePredictor", "fit_member_weights", "Member weights measured on held-out rows."},
    {"WeightedEnsemblePredictor", "attention_memory_gate", "Decide whether attention is kept in memory."},
    {"WeightedEnsemblePredictor", "calibrate_weights", "Re-weight the models by recent accuracy."},
    {"WeightedEnsemblePredictor", "credibility_summarized_prediction", "Prediction with its credibility summary."},
    {"WeightedEnsemblePredictor", "explain_past_memory", "Explain a prediction from past memory."},
    {"WeightedEnsemblePredictor", "explainability_prediction_batch", "Predictions with explanations for a batch."},
    {"WeightedEnsemblePredictor", "modular_attention_saving", "Store attention weights in memory."},
    {"WeightedEnsemblePredictor", "predict_ensemble", "Weighted-vote class and confidence for inputs."},
    {"WeightedEnsemblePredictor", "predict_single", "Weighted-vote answer for one input."},
    // ---- the agent link
    {"AgentDistributedInference", "", "Agent link: mutual-TLS peer server and client with signed frames, votes and memory sync."},
    {"AgentDistributedInference", "add_allowed_ip", "Add an address to the allow list."},
    {"AgentDistributedInference", "add_blocked_ip", "Add an address to the block list."},
    {"AgentDistributedInference", "add_trusted_agent", "Register a peer agent with its trust level."},
    {"AgentDistributedInference", "broadcast", "Send one message to every connected peer agent."},
    {"AgentDistributedInference", "broadcast_ping", "Ping every connected peer."},
    {"AgentDistributedInference", "connect_to_agent", "Open an authenticated connection to a peer agent."},
    {"AgentDistributedInference", "disconnect_agent", "Close the connection to a peer agent."},
    {"AgentDistributedInference", "get_agent_status", "This agent's status: id, port, peers and queues."},
    {"AgentDistributedInference", "get_communication_log", "The newest entries of the peer message log."},
    {"AgentDistributedInference", "get_dead_letter_queue", "Requests that could not be delivered."},
    {"AgentDistributedInference", "get_external_peer_message", "The external peers' answer for inputs."},
    {"AgentDistributedInference", "get_queue_stats", "Counts of the outgoing request queue."},
    {"AgentDistributedInference", "handle_peer_uncertainty", "Ask peers about an uncertain prediction and calibrate by their answers."},
    {"AgentDistributedInference", "print_network_status", "Print this agent's peers and their trust."},
    {"AgentDistributedInference", "process_peer_request", "Answer a peer's request with the local pipeline."},
    {"AgentDistributedInference", "remove_allowed_ip", "Take an address off the allow list."},
    {"AgentDistributedInference", "remove_blocked_ip", "Take an address off the block list."},
    {"AgentDistributedInference", "report_failure", "Tell a peer that one of its answers failed."},
    {"AgentDistributedInference", "request_advanced_prediction_async", "Run an advanced prediction through a manager, then call back."},
    {"AgentDistributedInference", "request_ensemble_vote", "Ask peers to vote on probability rows."},
    {"AgentDistributedInference", "request_prediction", "A peer's prediction for a text, within a time-out."},
    {"AgentDistributedInference", "request_prediction_async", "Coroutine: a peer's prediction for a text, within a time-out."},
    {"AgentDistributedInference", "request_prediction_batch", "A peer's predictions for several texts."},
    {"AgentDistributedInference", "request_prediction_direct", "A peer's prediction asked directly, without the queue."},
    {"AgentDistributedInference", "request_prediction_method", "Ask a peer to predict with a named method."},
    {"AgentDistributedInference", "resolve_and_load_ssl", "Find certificate and key files and build the TLS contexts."},
    {"AgentDistributedInference", "save_to_local_peer", "Store answers for a local peer."},
    {"AgentDistributedInference", "start_queue_processor", "Start the thread that sends queued requests."},
    {"AgentDistributedInference", "start_server", "Listen for peer agents on the link's port."},
    {"AgentDistributedInference", "stop", "Stop the server, the queue and the health checks."},
    {"AgentDistributedInference", "stop_server", "Stop listening and close peer connections."},
    {"AgentDistributedInference", "sync_memory_with_agent", "Send the pipeline memory to a peer."},
    {"AgentDistributedInference", "sync_with_local_peer", "Read the answers stored for a local peer."},
    // ---- the deployment
    {"CohesiveAgentDeployment", "", "One agent of a cluster: pipeline, async manager, agent link, peers and discovery."},
    {"CohesiveAgentDeployment", "add_peer", "Add a peer address to the peer file."},
    {"CohesiveAgentDeployment", "get_api_key", "The deployment's API key."},
    {"CohesiveAgentDeployment", "get_peers_status", "Known peers and whether each is connected."},
    {"CohesiveAgentDeployment", "get_queue_stats", "Counts of the deployment's result queue."},
    {"CohesiveAgentDeployment", "list_peers", "The peers of the peer file."},
    {"CohesiveAgentDeployment", "multi_modal_peer_ensemble_prediction", "Predictions combining local and peer answers across input kinds."},
    {"CohesiveAgentDeployment", "predict_async", "Predictions through the result queue, awaited within a time-out."},
    {"CohesiveAgentDeployment", "predict_batch_async", "Predictions for a batch through the worker pool."},
    {"CohesiveAgentDeployment", "predict_sync", "Predictions through the async manager, on the caller's thread."},
    {"CohesiveAgentDeployment", "predict_with_peer_consecutive", "Predictions asked of the fallback peer link in turn."},
    {"CohesiveAgentDeployment", "predict_with_peers", "Predictions that ask connected peers where the local answer is uncertain."},
    {"CohesiveAgentDeployment", "remove_peer", "Remove a peer address from the peer file."},
    {"CohesiveAgentDeployment", "save_peer_config", "Write the peer file."},
    {"CohesiveAgentDeployment", "shutdown", "Stop discovery, peers, workers, the agent link and the manager."},
    {"CohesiveAgentDeployment", "start", "Start the manager, the agent link, the workers and peer discovery."},
    // ---- serving
    {"InputSanitizer", "sanitize_text", "The text with control characters removed, within the length limit."},
    {"InputSanitizer", "validate_batch_size", "Refuse a batch larger than the limit."},
    {"ApiKeyManager", "generate_key", "Issue a new API key (stored salted)."},
    {"ApiKeyManager", "get_stats", "Counts of keys and their uses."},
    {"ApiKeyManager", "revoke_key", "Revoke an API key."},
    {"ApiKeyManager", "validate_key", "True for a valid, unexpired API key."},
    {"PipelineAsyncManager", "add_allowed_ip", "Admin: allow an address."},
    {"PipelineAsyncManager", "advanced_batch_prediction", "Secured advanced prediction of a batch."},
    {"PipelineAsyncManager", "advanced_predict_async_await", "Coroutine: secured advanced prediction."},
    {"PipelineAsyncManager", "advanced_prediction_method", "Advanced road through the manager."},
    {"PipelineAsyncManager", "block_ip", "Admin: block an address."},
    {"PipelineAsyncManager", "create_admin_token", "Issue an admin token of a role (needs the bootstrap or an admin token)."},
    {"PipelineAsyncManager", "generate_api_key", "Admin: issue an API key."},
    {"PipelineAsyncManager", "get_audit_log", "Auditor: the newest audit log entries."},
    {"PipelineAsyncManager", "get_stats", "Counters, state and queue size of the manager."},
    {"PipelineAsyncManager", "infer_target_type", "Whether targets are classes or continuous values."},
    {"PipelineAsyncManager", "list_api_keys", "Admin: the issued API keys (without secrets)."},
    {"PipelineAsyncManager", "predict", "Secured prediction, waiting for the answer."},
    {"PipelineAsyncManager", "predict_async", "Secured prediction queued; returns a future."},
    {"PipelineAsyncManager", "predict_batch", "Secured predictions for a batch."},
    {"PipelineAsyncManager", "prediction_method", "Prediction through the road named by `method`."},
    {"PipelineAsyncManager", "regenerate_bootstrap_token", "Admin: replace the bootstrap token."},
    {"PipelineAsyncManager", "remove_allowed_ip", "Admin: stop allowing an address."},
    {"PipelineAsyncManager", "revoke_admin_token", "Admin: revoke an admin token."},
    {"PipelineAsyncManager", "revoke_api_key", "Admin: revoke an API key."},
    {"PipelineAsyncManager", "single_pass_predict_batch", "Secured single-pass prediction of a batch."},
    {"PipelineAsyncManager", "start", "Start the event loop thread, queue worker and health monitor."},
    {"PipelineAsyncManager", "stop", "Stop the manager and wait for its threads."},
    {"PipelineAsyncManager", "unblock_ip", "Admin: unblock an address."},
    {"PipelineAsyncManager", "wait_for_idle", "Wait until no request is pending."},
    {"AsyncResultQueue", "", "Queue of prediction requests whose results are awaited, streamed or sent on."},
    {"AsyncResultQueue", "complete", "Record the result of a request."},
    {"AsyncResultQueue", "get_metrics", "Counts and timings of the queue."},
    {"AsyncResultQueue", "get_pending", "Ids of the requests still pending."},
    {"AsyncResultQueue", "get_result", "The result of a request, if done."},
    {"AsyncResultQueue", "get_result_stream", "Async iterator over results as they complete."},
    {"AsyncResultQueue", "get_status", "Status of a request."},
    {"AsyncResultQueue", "register_websocket", "Send results of a request to a websocket."},
    {"AsyncResultQueue", "start", "Coroutine: start the queue's background tasks."},
    {"AsyncResultQueue", "stop", "Coroutine: stop the queue's background tasks."},
    {"AsyncResultQueue", "submit", "Coroutine: queue a request; returns its id."},
    {"AsyncResultQueue", "wait_for_result", "Coroutine: the result of a request, within a time-out."},
    {"WorkerPool", "", "Pool of asyncio workers taking requests from a result queue."},
    {"WorkerPool", "get_health", "Liveness of the workers."},
    {"WorkerPool", "start", "Coroutine: start the workers with a prediction function."},
    {"WorkerPool", "stop", "Coroutine: stop the workers."},
};

// Tells whether a doc string counts as missing: null, zero-length and whitespace-only text all do.
// So " \n" gives true, while " x" gives false at its second character. The native and the Python
// branches both decide by it, so they agree on what is already documented.
bool empty_text(const char *s) {
    // A native function may carry no doc at all, and summarise_native passes that null pointer on
    // unchanged; it has to be caught before the loop dereferences it.
    if (!s) return true;
    // std::isspace is defined only for EOF and the values an unsigned char can hold. Where char is
    // signed, a UTF-8 byte such as 0xC3 would arrive as -61; the cast makes it 195.
    for (; *s; ++s)
        if (!std::isspace(static_cast<unsigned char>(*s))) return false;
    return true;
}

// The function object behind a class attribute (through static, class and instance methods).
py::object function_of(py::handle raw) {
    // pybind11 wraps the native function of a bound method in an instancemethod object, so that it
    // receives `self` when called on an instance. The wrapper is not a PyCFunction, and without
    // this step apply_summaries would pass over such methods. The macro returns a borrowed
    // reference, hence reinterpret_borrow, which takes a reference of its own for the caller.
    if (PyInstanceMethod_Check(raw.ptr())) return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(raw.ptr()));
    // Static and class methods arrive here as wrapper objects, since the lookup in apply_summaries
    // does not run their descriptors. Reading such a method through its class yields the function
    // in `__func__`, or a method bound to it, so that function's documentation is the one to fill.
    if (py::isinstance(raw, cim::builtin("staticmethod")) ||
        py::isinstance(raw, cim::builtin("classmethod")))
        return raw.attr("__func__");
    // Nothing to unwrap: a plain Python function, or some other object that the caller's type
    // checks then sort out or ignore. The handle owns nothing, so a new reference is taken for the
    // returned object.
    return py::reinterpret_borrow<py::object>(raw);
}

// A native function's doc is "SIGNATURE\n--\n\nTEXT" (or TEXT alone): the summary goes after
// the signature when TEXT is empty. The new text is malloc'ed, as pybind11 frees it at exit;
// the old one is left alone (it may be a binder's static text).
void summarise_native(PyObject *fn, const char *summary) {
    // The cast itself checks nothing; it relies on the caller having passed PyCFunction_Check. The
    // doc string lives in the PyMethodDef behind the function object, and CPython derives both
    // `__doc__` and `__text_signature__` from it when they are read, so changing the pointer there
    // is enough.
    auto *f = reinterpret_cast<PyCFunctionObject *>(fn);
    // Null for a function defined without a doc string. `text` is then null too, empty_text takes
    // it as missing, and the new doc is the summary alone, since `head` is still empty.
    const char *old = f->m_ml->ml_doc;
    // The part to keep in front of the summary: the signature with its marker, or nothing when the
    // doc has no marker.
    std::string head;
    // Starts as the whole doc and moves past the marker when there is one, so that the emptiness
    // test looks at the prose alone. With the signature included, a function that has only a
    // signature would look documented and never get its summary.
    const char *text = old;
    if (old) {
        // The marker is CPython's convention for setting a text signature apart from a native
        // function's documentation. The first occurrence is taken, so another one inside the text
        // does not move the cut.
        const char *cut = std::strstr(old, "\n--\n\n");
        if (cut) {
            // The marker is 5 characters long (a newline, two hyphens, two newlines), and copying
            // up to cut + 5 keeps it whole. For "f(x)\n--\n\n" the cut is at offset 4, `head` gets
            // all 9 characters and `text` points at the terminator, so the text is empty. With the
            // marker cut short, CPython would no longer recognise the signature and would show it
            // as ordinary text.
            head.assign(old, cut + 5);
            text = cut + 5;
        }
    }
    // Also makes a second run harmless: the summary written by the first is found here as text, so
    // no further string is allocated. A doc that holds a bare signature without the marker counts
    // as text too and stays.
    if (!empty_text(text)) return;
    // The sum is a temporary std::string, so its characters have to be copied before the statement
    // ends. From "f(x)\n--\n\n" and "Append a layer." comes "f(x)\n--\n\nAppend a layer.". The doc
    // belongs to the function's definition, not to the class, so every name that leads to this
    // function shows the new text.
    f->m_ml->ml_doc = strdup((head + summary).c_str());
}

// Walks the table once and sends each row down one of four ways: class, property, native function
// or Python function. Each way checks for existing documentation before it writes, so calling it
// again changes nothing. Rows that find no target are skipped, while an error from setting a
// `__doc__` leaves the function as an exception, and rows already handled keep their summaries.
// The classes have to be attributes of `package` by the time of the call, because a skipped row is
// not taken up again later in the walk.
void apply_summaries(py::module_ package) {
    // inspect.getattr_static returns the attribute as it is stored, without running descriptors.
    // An ordinary getattr on the class would turn a staticmethod into its function and a
    // classmethod into a bound method, and for a pybind11 static property it would run the getter
    // and return a value instead of the property.
    py::object getattr_static = py::module_::import("inspect").attr("getattr_static");
    // Rows are independent: a `continue` drops only the row at hand, and a class's members get
    // their summaries even when the class has no row of its own or already had documentation.
    for (const Summary &s : kSummaries) {
        // Without this test, a class the package does not export would make attr() below raise
        // AttributeError and end the whole walk at that row. py::hasattr reports a failed lookup
        // as false instead of raising.
        if (!py::hasattr(package, s.owner)) continue;
        py::object cls = package.attr(s.owner);
        // A first character of zero means the empty name, the mark of a class row. {"HNSW", "",
        // ...} enters this branch; {"HNSW", "M", ...} goes on to the member lookup.
        if (!*s.method) {
            // A class without a docstring of its own gives None here, not the text of its base,
            // since Python classes do not inherit `__doc__`. A subclass of a documented class can
            // therefore still receive its own summary.
            py::object doc = py::getattr(cls, "__doc__", py::none());
            // None is tested first because str(None) is the text "None", which would pass for
            // documentation. The temporary std::string lives until the end of the condition, so
            // the pointer handed to empty_text stays valid for the call. Python allows the
            // assignment for classes created at run time, as those of pybind11 and of `class`
            // statements are.
            if (doc.is_none() || empty_text(py::str(doc).cast<std::string>().c_str())) cls.attr("__doc__") = s.text;
            // Stands outside the test above, so a class row ends here whether or not it wrote
            // anything; it has no member name to look up.
            continue;
        }
        // Searches the class and its bases, so a row may name an inherited method; the object
        // found is then the base's own, and its documentation changes for the base as well. The
        // last argument is returned when the name is found nowhere, in place of an AttributeError.
        py::object raw = getattr_static(cls, s.method, py::none());
        // Skips a name the class does not have, including one that exists only as an attribute set
        // on instances. An attribute whose stored value is None looks the same and is skipped too.
        if (raw.is_none()) continue;
        // Properties are handled before function_of, which would return them unchanged; the type
        // checks at the end know only native and Python functions, so a property would fall
        // through without a summary. Subclasses of property match as well, such as the type
        // pybind11 uses for static properties.
        if (py::isinstance(raw, cim::builtin("property"))) {
            // A Python property made without a doc of its own takes over its getter's docstring,
            // so a documented getter already counts here.
            py::object doc = raw.attr("__doc__");
            // The text goes on the property object, not on its getter, because help() reads it
            // there. A property's `__doc__` can be assigned directly, unlike that of a native
            // function. As with classes, None has to be ruled out before the conversion to text.
            if (doc.is_none() || empty_text(py::str(doc).cast<std::string>().c_str())) raw.attr("__doc__") = s.text;
            continue;
        }
        py::object fn = function_of(raw);
        // The native case is told apart because the `__doc__` of a built-in function is read-only
        // from Python: the assignment used in the branch below would raise AttributeError.
        // Functions made by pybind11 come this way once function_of has taken off their wrapper.
        if (PyCFunction_Check(fn.ptr())) {
            // The old doc is not tested here: summarise_native does that itself, since it has to
            // set the signature apart first.
            summarise_native(fn.ptr(), s.text);
        } else if (PyFunction_Check(fn.ptr())) {
            // A function written with `def` keeps its signature apart from its docstring, so the
            // whole `__doc__` can be tested and replaced without losing it. An object of neither
            // kind, a callable instance for example, matches no branch and is left alone without
            // an error.
            py::object doc = fn.attr("__doc__");
            // The change is made on the function object, so subclasses that inherit the method and
            // other names bound to it show the summary too.
            if (doc.is_none() || empty_text(py::str(doc).cast<std::string>().c_str())) fn.attr("__doc__") = s.text;
        }
    }
}

// Only makes the function available on `m`; no summary is set at this point. The table is looked
// up against the package when Python makes the call, so the classes it names need not be bound yet
// when this runs.
void bind_summaries(py::module_ &m) {
    // pybind11 takes the argument by position or as `package` and refuses an object that is not a
    // module with a TypeError. The call_guard builds a NativeRoad before apply_summaries is
    // entered and destroys it when the call ends, by return or by exception, so the whole walk
    // runs within it. Errors thrown inside reach the caller as Python exceptions.
    m.def("_apply_summaries", &apply_summaries, py::arg("package"), doc("_apply_summaries(package)"),
          py::call_guard<cim::NativeRoad>());
}

}  // namespace

// bind_summaries sits in an unnamed namespace, so no other source file can name it, and this
// registration is its only use here. Without it `_apply_summaries` would not be defined on the
// module, and the package's call to it would fail.
CIM_REGISTER(9900, bind_summaries);

}  // namespace cim
