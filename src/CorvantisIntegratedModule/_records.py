"""Shared records and enumerations (real dataclasses and enums, inspected as such)."""
from __future__ import annotations

import threading
import time
from dataclasses import dataclass, field
from enum import Enum, IntEnum
from typing import Any, Callable, Dict, List, Optional


def _now() -> float:
    # Looked up on the time module at each call, so a patched wall clock is honoured.
    return time.time()


class MessagePriority(Enum):
    LOW = 0
    NORMAL = 1
    HIGH = 2
    CRITICAL = 3


class WrapperState(Enum):
    """Wrapper state machine."""
    UNINITIALIZED = "uninitialized"
    STARTING = "starting"
    RUNNING = "running"
    STOPPING = "stopping"
    STOPPED = "stopped"
    ERROR = "error"


@dataclass
class AsyncTask:
    """Track async tasks for proper cleanup."""
    id: str
    future: concurrent.futures.Future
    created_at: float
    callback: Optional[Callable] = None
    timeout: float = 30.0


class TrustLevel(IntEnum):
    """Trust levels for peer agents"""
    UNTRUSTED = 0
    BASIC = 1
    STANDARD = 2
    HIGH = 3
    FULL = 4


class RequestStatus(Enum):
    PENDING = "pending"
    PROCESSING = "processing"
    COMPLETED = "completed"
    FAILED = "failed"
    TIMEOUT = "timeout"


@dataclass
class AsyncRequest:
    """Track an async prediction request"""
    request_id: str
    texts: List[str]
    api_key: Optional[str]
    client_ip: Optional[str]
    callback: Optional[Callable] = None
    webhook_url: Optional[str] = None
    created_at: float = field(default_factory=_now)
    status: RequestStatus = RequestStatus.PENDING
    result: Optional[Dict] = None
    error: Optional[str] = None
    completed_at: Optional[float] = None

    @property
    def age(self) -> float:
        return time.time() - self.created_at

    @property
    def is_expired(self) -> bool:
        return self.age > 30


@dataclass
class SecureMessage:
    id: str
    type: str
    payload: Any
    timestamp: float
    signature: str = ""


@dataclass
class Message:
    id: str
    type: str
    sender: str
    recipient: str
    payload: Any
    timestamp: datetime
    priority: MessagePriority = MessagePriority.NORMAL
    callback: Optional[Callable] = None
    retry_count: int = 0
    max_retries: int = 3
    timeout: float = 30.0
    created_at: float = field(default_factory=_now)
    trust: float = 1.0

    @property
    def age(self) -> float:
        """Age of message in seconds."""
        return time.time() - self.created_at

    @property
    def proper_trust(self) -> bool:
        return self.trust > 0.3

    @property
    def degrade_trust(self) -> None:
        self.trust -= 0.1

    @property
    def is_expired(self) -> bool:
        """Check if message has expired."""
        expired = self.age > self.timeout
        if expired:
            self.degrade_trust
        return expired

    # Ordering follows priority then age (for the priority queue); identity is the id alone.
    def __lt__(self, other):
        """Less than comparison for priority queue."""
        if not isinstance(other, Message):
            return NotImplemented
        if self.priority.value != other.priority.value:
            return self.priority.value < other.priority.value
        return self.created_at < other.created_at

    def __le__(self, other):
        """Less than or equal."""
        if not isinstance(other, Message):
            return NotImplemented
        return self < other or self == other

    def __eq__(self, other):
        """Equality comparison."""
        if not isinstance(other, Message):
            return NotImplemented
        return self.id == other.id

    def __ne__(self, other):
        """Not equal."""
        if not isinstance(other, Message):
            return NotImplemented
        return not self == other

    def __gt__(self, other):
        """Greater than."""
        if not isinstance(other, Message):
            return NotImplemented
        if self < other:
            return False
        return not self == other

    def __ge__(self, other):
        """Greater than or equal."""
        if not isinstance(other, Message):
            return NotImplemented
        return not self < other

    def __hash__(self):
        """Message hashable"""
        return hash(self.id)


@dataclass
class SecurityConfig:
    """Security configuration for async manager"""
    max_text_length: int = 10000
    max_queue_size: int = 100
    max_pending_tasks: int = 50
    rate_limit_requests: int = 60
    rate_limit_window: int = 60
    request_timeout: float = 30.0
    max_concurrent: int = 10
    enable_auth: bool = True
    allowed_ips: List[str] = field(default_factory=list)
    blocklisted_ips: List[str] = field(default_factory=list)
    require_api_key: bool = True
    api_key_rotation_days: int = 30
    admin_bypass_rate_limit: bool = True
    admin_bypass_ip_check: bool = False
    enforce_admin_ip_whitelist: bool = True
    admin_allowed_ips: List[str] = field(default_factory=list)
    admin_rate_limit: int = 300
    log_all_admin_actions: bool = True
    min_start_interval: float = 5.0
    max_consecutive_failures: int = 3
    max_cpu_percent: float = 99.0
    max_memory_percent: float = 95.0
    min_disk_space_mb: int = 100
    rate_limit_per_ip: bool = True
    require_bootstrap_auth: bool = False
    bootstrap_token_hash: Optional[str] = None


class SecurityLevel(Enum):
    """Deployment security levels"""
    DEVELOPMENT = "dev"
    STAGING = "staging"
    PRODUCTION = "prod"
    HARDENED = "hardened"


class SecurityError(Exception):
    pass


class AdminRole(Enum):
    ADMIN = "admin"
    OPERATOR = "operator"
    AUDITOR = "auditor"


_MISSING = object()


class SingletonMeta(type):
    """Thread-safe singleton metaclass"""
    # One registry and one lock for every class of this metaclass. They are read through
    # SingletonMeta itself, so a class that has its own `_instances` or `_lock` attribute
    # cannot shadow them. The lock is re-entrant so that a constructor may create another
    # single-instance class for the first time instead of waiting on itself.
    _instances: Dict[type, Any] = {}
    _lock: threading.RLock = threading.RLock()

    def __call__(cls, *args, **kwargs):
        # A single dict read: a concurrent clear_instance cannot turn the hit into a KeyError.
        instance = SingletonMeta._instances.get(cls, _MISSING)
        if instance is not _MISSING:
            return instance
        with SingletonMeta._lock:
            if cls not in SingletonMeta._instances:
                SingletonMeta._instances[cls] = super().__call__(*args, **kwargs)
            return SingletonMeta._instances[cls]

    @classmethod
    def clear_instance(mcs, target_class):
        """Clear singleton instance (useful for testing)"""
        with SingletonMeta._lock:
            SingletonMeta._instances.pop(target_class, None)

    @classmethod
    def get_instance(mcs, target_class):
        """Get instance without creating"""
        return SingletonMeta._instances.get(target_class)


@dataclass
class NormalizationConfig:
    feature_cols: List[str]
    target_col_name: str
    mean: np.ndarray
    std: np.ndarray

    @property
    def target_col_idx(self) -> int:
        return self.feature_cols.index(self.target_col_name)

    @property
    def target_mean(self) -> float:
        return self.mean[self.target_col_idx]

    @property
    def target_std(self) -> float:
        return self.std[self.target_col_idx]

    def normalize(self, data: np.ndarray) -> np.ndarray:
        return (data - self.mean) / self.std

    def unnormalize_target(self, values_norm: np.ndarray) -> np.ndarray:
        return values_norm * self.target_std + self.target_mean


class Singleton(metaclass=SingletonMeta):
    """Base singleton class - inherit from this"""
    _initialized = False

    def __new__(cls, *args, **kwargs):
        return super().__new__(cls)

    def __init__(self, *args, **kwargs):
        name = type(self).__name__
        if self._initialized:
            print(f"[===] Reusing existing {name} instance (id: {id(self)})")
            return
        self._initialized = True
        print(f"[===] Creating NEW {name} instance (id: {id(self)})")
