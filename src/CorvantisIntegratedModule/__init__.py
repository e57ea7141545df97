"""CorvantisIntegratedModule: hybrid text classification with stored memory.

The work is done by the native extension ``_core``; this module body binds the
outside modules, probes the optional sibling modules, creates the module logger
and lock, and binds every public class and function in definition order.

A console lesson corrects a title: with supervised learning on, an uncertain
answer asks for the right label, the MLP learns it beside rows of the classes
it knows, and every road answers the title that label
from then on, after later trainings and a restart too::

    explainer = pipeline.ensemble.explainer
    explainer.supervised_learning = True
    answer = {"final_label": "mail", "final_confidence": 0.2}
    explainer.analyze_with_feedback(answer, "weekly sync - Teams", None, None, None, "")
    #  [=] What is the correct label? (ex: break/work): chat
    # [✅] Learned: 'weekly sync - Teams' → chat (model weights updated)
"""

# Outside modules, in the order the system binds them. Any failure here fails the import.
import numpy as np
from sklearn.preprocessing import StandardScaler
import pandas as pd
from sklearn.feature_extraction.text import CountVectorizer
import random
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.model_selection import train_test_split
from datetime import datetime, timedelta
import sqlite3, json, joblib, ast, re, base64, sys, heapq, threading, math, time
from collections import deque
import socket, pickle
from collections import defaultdict
import hashlib, ssl, os, glob, asyncio, queue, uuid, logging
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple
from datetime import timezone
from enum import Enum, IntEnum
from collections import Counter
import traceback
from concurrent.futures import TimeoutError as FutureTimeoutError
import secrets, ipaddress
from functools import wraps
import hmac, aiohttp, psutil, io
import concurrent.futures
import struct
from sklearn.feature_extraction.text import HashingVectorizer
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
import stat

# Optional accelerated kernels: each name is bound as it is taken; a missing module or
# name clears the flag and the array-library road is used.
try:
    from CorvantisOptimizedModules import optimized_sigmoid
    from CorvantisOptimizedModules import optimized_sigmoid_deriv
    from CorvantisOptimizedModules import optimized_tanh_deriv
    from CorvantisOptimizedModules import optimized_lstm_cell_forward
    from CorvantisOptimizedModules import optimized_project_heads
    from CorvantisOptimizedModules import optimized_cme_encoder
    from CorvantisOptimizedModules import optimized_anisotropy
    from CorvantisOptimizedModules import optimized_cosine_similarity
    from CorvantisOptimizedModules import optimized_softmax_2d
    from CorvantisOptimizedModules import optimized_dynamic_weighted_ensemble
    from CorvantisOptimizedModules import optimized_qkv_weight_grad
    from CorvantisOptimizedModules import optimized_qkv_input_grad
    from CorvantisOptimizedModules import optimized_lstm_cell_backward
    _OPT_AVAILABLE = True
    print("[=] CorvantisOptimizedModules accelerated kernels loaded ✅")
except ImportError as _probe_error:
    _OPT_AVAILABLE = False
    print(f"[=] CorvantisOptimizedModules accelerated kernels not available: {_probe_error}, "
          "using the NumPy path instead")

# Optional native weight storage; the model store keeps its SQLite road without it.
try:
    import corvantis_weights_core as wc
    _NATIVE_STORAGE_AVAILABLE = True
    print("[=] corvantis_weights_core native weight storage loaded ✅")
except ImportError as _probe_error:
    _NATIVE_STORAGE_AVAILABLE = False
    print(f"[=] corvantis_weights_core native weight storage unavailable due to: {_probe_error}, "
          "using the model store's database path instead")

logger = logging.getLogger(__name__)
_integrated_pipeline_lock = threading.Lock()

# Every public name of the system, in definition order. Records and thin Python layers
# come from their own files, everything else from the native extension.
_DEFINITION_ORDER = (
    # shared records and enumerations
    "MessagePriority", "WrapperState", "AsyncTask", "TrustLevel", "RequestStatus",
    "AsyncRequest", "SecureMessage", "Message", "SecurityConfig", "SecurityLevel",
    "SecurityError", "AdminRole", "SingletonMeta", "NormalizationConfig", "Singleton",
    # quantisation and weight initialisation
    "QuantConfig", "fake_quant_weight", "_scalar", "ActObserver", "_cme_and_anisotropy",
    "_principal_directions", "_uniform_layer", "_layer", "calibrated_init", "describe",
    "load_into_qat_layers",
    # numerics, models, storage and agent link
    "GeometricWeightShaping", "sigmoid", "sigmoid_deriv", "tanh_deriv", "Activation",
    "_align_shapes", "Loss", "HNSW", "PerHeadMemory", "HeaviSide", "PoissonEncoder",
    "RateEncoder", "LatencyEncoder", "LIFDenseLayer", "ReadoutLayer", "SpikeDropout",
    "PerSpikeTimingMemory", "STDPLearner", "softmax_cross_entropy", "mse_loss", "SNNNetwork",
    "ThresholdHomeostasis", "SGD", "Adam", "TargetMemory", "blend", "TargetMemoryMixin",
    "Transformer", "KNNAugmentedTransformer", "Dense", "QATDense", "SoftmaxOutput",
    "AdamOptimizer", "MLP", "LSTMCell", "LSTMNetwork", "LSTMEngine",
    "WeightedEnsemblePredictor", "CrossSessionAutomation", "ExplainabilityModule",
    "ModelStorage", "AsyncMessageQueue", "ThreadedMessageQueue", "AgentDistributedInference",
    # pipeline, serving, prediction, spiking tools and drivers
    "QueryNode", "AutoBatcherAutomation", "IntegratedPipeline", "AccurateAnswerCache",
    "RateLimiter", "InputSanitizer", "ApiKeyManager", "AsyncResultQueue", "WorkerPool",
    "PipelineAsyncManager", "DiagnosticsTracker", "SNNUtility", "build_snn_network",
    "iterate_minibatches", "stdp_pretrain", "layer_firing_stats", "weight_stats",
    "grad_norm_stats", "network_report", "print_report", "check_health", "dynamic_test_size",
    "_prepare_train_val_split", "softmax_probs", "predict_with_confidence",
    "TemperatureScaler", "expected_calibration_error", "reliability_diagram_data",
    "mc_confidence", "print_confidence_report", "initialize_snn_network", "train_snn_network",
    "_snn_predict_regression", "snn_predict", "PipelinePredictionManager",
    "ConsecutivePeerAgent", "CohesiveAgentDeployment", "run_secure_agent_cluster",
    "example_async_with_result_queue", "initiate_cohesive_agent_deployment_test",
    "initiate_prediction_usage", "initiate_with_retries", "initiate_graceful_shutdown",
    "AsyncWrappertest", "PermissiveTest",
)

# Thin Python layers (coroutines, records), imported once the native core is loaded.
_PY_LAYERS = ("_records", "_message_queue", "_agent_link", "_pipeline", "_pipeline_async", "_result_queue",
              "_async_manager", "_fallback_agent", "_deployment", "_drivers")


def _bind_namespace(namespace):
    import importlib
    from . import _core
    sources = [importlib.import_module(f".{layer}", __name__) for layer in _PY_LAYERS]
    sources.append(_core)
    for name in _DEFINITION_ORDER:
        for source in sources:
            obj = source.__dict__.get(name)
            if obj is None:
                continue
            if isinstance(obj, type):
                try:
                    obj.__module__ = __name__
                except (AttributeError, TypeError):
                    pass
            namespace[name] = obj
            break


_bind_namespace(globals())
del _bind_namespace
# help() shows a one-line summary for every public class and method (where none is given).
_core._apply_summaries(sys.modules[__name__])
