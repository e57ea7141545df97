"""The async prediction manager: a thin Python class over its native core, so that its
coroutine methods can live beside the core's checks and state."""
from . import _core


class PipelineAsyncManager(_core._AsyncManagerCore):
    """Robust wrapper for using the asynchronous features from synchronous code.

    Features:
    - Automatic retry on failure
    - Task tracking and cleanup
    - Graceful shutdown with timeout
    - Health monitoring
    - Queue for pending requests
    - Thread-safe operations
    - Security layers
    """
