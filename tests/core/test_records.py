import dataclasses
import datetime
import heapq
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import (
    AdminRole, AsyncRequest, AsyncTask, Message, MessagePriority, NormalizationConfig, RequestStatus,
    SecureMessage, SecurityConfig, SecurityError, SecurityLevel, Singleton, SingletonMeta, TrustLevel,
    WrapperState,
)

T0 = 1_700_000_000.0


@pytest.fixture
def clock(wall_clock):
    return wall_clock(T0)


def msg(id="m", priority=MessagePriority.NORMAL, created_at=T0, **kw):
    return Message(id, "predict", "alice", "bob", {"x": 1}, datetime.datetime(2024, 1, 1), priority=priority,
                   created_at=created_at, **kw)


REQUIRED = object()
NOW = object()

# Field order and defaults of every record (REQUIRED: no default; NOW: the wall clock at
# construction; list: a fresh empty list).
RECORD_FIELDS = {
    Message: [("id", REQUIRED), ("type", REQUIRED), ("sender", REQUIRED), ("recipient", REQUIRED),
              ("payload", REQUIRED), ("timestamp", REQUIRED), ("priority", MessagePriority.NORMAL),
              ("callback", None), ("retry_count", 0), ("max_retries", 3), ("timeout", 30.0),
              ("created_at", NOW), ("trust", 1.0)],
    SecureMessage: [("id", REQUIRED), ("type", REQUIRED), ("payload", REQUIRED), ("timestamp", REQUIRED),
                    ("signature", "")],
    AsyncRequest: [("request_id", REQUIRED), ("texts", REQUIRED), ("api_key", REQUIRED), ("client_ip", REQUIRED),
                   ("callback", None), ("webhook_url", None), ("created_at", NOW),
                   ("status", RequestStatus.PENDING), ("result", None), ("error", None), ("completed_at", None)],
    AsyncTask: [("id", REQUIRED), ("future", REQUIRED), ("created_at", REQUIRED), ("callback", None),
                ("timeout", 30.0)],
    NormalizationConfig: [("feature_cols", REQUIRED), ("target_col_name", REQUIRED), ("mean", REQUIRED),
                          ("std", REQUIRED)],
    SecurityConfig: [("max_text_length", 10000), ("max_queue_size", 100), ("max_pending_tasks", 50),
                     ("rate_limit_requests", 60), ("rate_limit_window", 60), ("request_timeout", 30.0),
                     ("max_concurrent", 10), ("enable_auth", True), ("allowed_ips", list),
                     ("blocklisted_ips", list), ("require_api_key", True), ("api_key_rotation_days", 30),
                     ("admin_bypass_rate_limit", True), ("admin_bypass_ip_check", False),
                     ("enforce_admin_ip_whitelist", True), ("admin_allowed_ips", list), ("admin_rate_limit", 300),
                     ("log_all_admin_actions", True), ("min_start_interval", 5.0),
                     ("max_consecutive_failures", 3), ("max_cpu_percent", 99.0), ("max_memory_percent", 95.0),
                     ("min_disk_space_mb", 100), ("rate_limit_per_ip", True), ("require_bootstrap_auth", False),
                     ("bootstrap_token_hash", None)],
}


@pytest.mark.parametrize("cls", RECORD_FIELDS, ids=lambda c: c.__name__)
def test_record_fields_and_defaults(clock, cls):
    fields_table = RECORD_FIELDS[cls]
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == [name for name, _ in fields_table]
    required = [f"v{i}" for i, (_, d) in enumerate(fields_table) if d is REQUIRED]
    with pytest.raises(TypeError):
        cls(*required[:-1]) if required else cls(1, *[None] * len(fields_table))
    rec = cls(*required)
    for name, default in fields_table:
        value = getattr(rec, name)
        if default is REQUIRED:
            continue
        if default is NOW:
            assert value == T0
        elif default is list:
            assert value == [] and type(value) is list
        else:
            assert value == default and type(value) is type(default), name
    # Generated text form names every field in order; equality is field by field, no ordering.
    text = repr(rec)
    assert text.startswith(cls.__name__ + "(")
    marks = [text.find(("(" if i == 0 else ", ") + name + "=") for i, (name, _) in enumerate(fields_table)]
    assert -1 not in marks and marks == sorted(marks)
    if cls is not Message:
        assert rec == cls(*required)
        with pytest.raises(TypeError):
            hash(rec)
        with pytest.raises(TypeError):
            rec < cls(*required)


def test_creation_time_is_read_per_record(clock):
    first = AsyncRequest("r1", ["t"], None, None)
    clock.t += 2.5
    second = AsyncRequest("r2", ["t"], None, None)
    m = Message("a", "t", "s", "r", None, None)
    assert (first.created_at, second.created_at, m.created_at) == (T0, T0 + 2.5, T0 + 2.5)
    clock.t += 4.0
    assert (first.age, m.age) == (6.5, 4.0)


def test_list_defaults_are_fresh_and_security_config_equality():
    a, b = SecurityConfig(), SecurityConfig()
    for name in ("allowed_ips", "blocklisted_ips", "admin_allowed_ips"):
        getattr(a, name).append("10.0.0.1")
        assert getattr(b, name) == []
        getattr(b, name).append("10.0.0.1")
    assert a == b
    assert SecurityConfig() == SecurityConfig()
    for f in dataclasses.fields(SecurityConfig):
        assert SecurityConfig(**{f.name: "changed"}) != SecurityConfig(), f.name
    # stored unchanged, nothing validated
    assert SecurityConfig(max_text_length="lots").max_text_length == "lots"


# (a, b) -> (a < b, a <= b, a > b, a >= b, a == b, a != b)
ORDERING = {
    "different ids, same priority and time": (
        msg("a"), msg("b"), (False, False, True, True, False, True)),
    "same id, lower priority first": (
        msg("a", MessagePriority.LOW), msg("a", MessagePriority.CRITICAL), (True, True, False, False, True, False)),
    "priority decides before age": (
        msg("h", MessagePriority.HIGH, T0 + 5), msg("l", MessagePriority.LOW, T0), (False, False, True, True, False, True)),
    "same priority: older first": (
        msg("o", created_at=T0), msg("n", created_at=T0 + 1), (True, True, False, False, False, True)),
    "same id, same priority, newer": (
        msg("a", created_at=T0 + 1), msg("a", created_at=T0), (False, True, False, True, True, False)),
}


@pytest.mark.parametrize("a,b,expected", ORDERING.values(), ids=ORDERING.keys())
def test_message_ordering_and_equality(a, b, expected):
    assert (a < b, a <= b, a > b, a >= b, a == b, a != b) == expected


def test_message_hash_and_foreign_operands():
    a = msg("same", MessagePriority.LOW)
    b = msg("same", MessagePriority.HIGH, T0 + 9, trust=0.1)
    assert hash(a) == hash(b) == hash("same")
    assert len({a, b}) == 1
    assert (a == "same", a != "same") == (False, True)
    for op in (lambda: a < 1, lambda: a <= 1, lambda: a > 1, lambda: a >= 1):
        with pytest.raises(TypeError):
            op()
    heap = [msg("1", MessagePriority.CRITICAL), msg("2", MessagePriority.LOW, T0 + 1),
            msg("3", MessagePriority.LOW, T0), msg("4", MessagePriority.HIGH)]
    heapq.heapify(heap)
    assert [heapq.heappop(heap).id for _ in range(4)] == ["3", "2", "4", "1"]


def test_expiry_degrades_trust(clock):
    m = Message("m", "t", "s", "r", None, None, timeout=0.0)
    assert m.is_expired is False  # the clock has not moved on
    assert m.trust == 1.0
    clock.t += 0.001
    seen = []
    for _ in range(8):
        assert m.is_expired is True
        seen.append((m.trust, m.proper_trust))
    expected_trust = 1.0
    for i in range(8):
        expected_trust -= 0.1
        assert seen[i][0] == expected_trust
    assert seen[6] == (0.30000000000000016, True)
    assert seen[7] == (0.20000000000000015, False)


def test_trust_reads(clock):
    fresh = Message("m", "t", "s", "r", None, None, timeout=10.0)
    clock.t += 10.0  # exactly the time-out: not expired
    for _ in range(5):
        assert fresh.is_expired is False
    assert fresh.trust == 1.0
    assert fresh.degrade_trust is None
    assert fresh.trust == 0.9
    assert Message("m", "t", "s", "r", None, None, trust=0.3).proper_trust is False
    assert Message("m", "t", "s", "r", None, None, trust=0.30000000000000004).proper_trust is True


@pytest.mark.parametrize("age,expired", [(0.0, False), (30.0, False), (30.001, True)])
def test_async_request_expiry(clock, age, expired):
    req = AsyncRequest(request_id="r", texts=["a"], api_key=None, client_ip=None)
    clock.t += age
    assert req.is_expired is expired
    assert req.age == pytest.approx(age)


ENUMS = [
    (MessagePriority, {"LOW": 0, "NORMAL": 1, "HIGH": 2, "CRITICAL": 3}),
    (WrapperState, {"UNINITIALIZED": "uninitialized", "STARTING": "starting", "RUNNING": "running",
                    "STOPPING": "stopping", "STOPPED": "stopped", "ERROR": "error"}),
    (TrustLevel, {"UNTRUSTED": 0, "BASIC": 1, "STANDARD": 2, "HIGH": 3, "FULL": 4}),
    (RequestStatus, {"PENDING": "pending", "PROCESSING": "processing", "COMPLETED": "completed",
                     "FAILED": "failed", "TIMEOUT": "timeout"}),
    (SecurityLevel, {"DEVELOPMENT": "dev", "STAGING": "staging", "PRODUCTION": "prod", "HARDENED": "hardened"}),
    (AdminRole, {"ADMIN": "admin", "OPERATOR": "operator", "AUDITOR": "auditor"}),
]


@pytest.mark.parametrize("enum,members", ENUMS, ids=lambda e: getattr(e, "__name__", ""))
def test_enum_members(enum, members):
    assert {m.name: m.value for m in enum} == members
    integer = enum is TrustLevel
    for name, value in members.items():
        assert enum(value) is enum[name]
        assert (enum[name] == value) is integer
    with pytest.raises(ValueError):
        enum("no such value")
    with pytest.raises(KeyError):
        enum["NO_SUCH_NAME"]


def test_enum_semantics():
    assert TrustLevel.FULL > TrustLevel.STANDARD and TrustLevel.BASIC == 1
    with pytest.raises(TypeError):
        MessagePriority.LOW < MessagePriority.HIGH
    assert SecurityLevel("prod") is SecurityLevel["PRODUCTION"] is SecurityLevel.PRODUCTION
    with pytest.raises(ValueError):
        SecurityLevel("production")


def test_security_error():
    assert SecurityError.__bases__ == (Exception,)
    try:
        raise SecurityError("blocked")
    except Exception as exc:
        assert str(exc) == "blocked" and type(exc) is SecurityError


def test_normalization_config():
    mean, std = np.array([1.0, 2.0]), np.array([2.0, 4.0])
    cfg = NormalizationConfig(feature_cols=["a", "b"], target_col_name="b", mean=mean, std=std)
    assert np.array_equal(cfg.normalize(np.array([3.0, 6.0])), [1.0, 1.0])
    assert cfg.unnormalize_target(1.0) == 6.0
    assert (cfg.target_col_idx, cfg.target_mean, cfg.target_std) == (1, 2.0, 4.0)
    data = np.random.default_rng(3).normal(size=(20, 3)) * [1.0, 5.0, 0.1] + [4.0, -2.0, 9.0]
    cfg = NormalizationConfig(["x", "y", "z"], "z", data.mean(axis=0), data.std(axis=0))
    normed = cfg.normalize(data)
    assert np.allclose(normed, (data - data.mean(axis=0)) / data.std(axis=0))
    assert np.allclose(cfg.unnormalize_target(normed[:, 2]), data[:, 2])
    dup = NormalizationConfig(["a", "b", "a"], "a", np.array([5.0, 6.0, 7.0]), np.array([1.0, 1.0, 1.0]))
    assert (dup.target_col_idx, dup.target_mean) == (0, 5.0)


def test_normalization_config_faults():
    missing = NormalizationConfig(["a"], "zz", np.array([0.0]), np.array([1.0]))
    for read in (lambda: missing.target_col_idx, lambda: missing.target_std, lambda: missing.unnormalize_target(1.0)):
        with pytest.raises(ValueError, match="zz"):
            read()
    zero = NormalizationConfig(["a", "b"], "b", np.array([0.0, 3.0]), np.array([1.0, 0.0]))
    with np.errstate(divide="ignore", invalid="ignore"):
        out = zero.normalize(np.array([[1.0, 3.0], [1.0, 4.0]]))
    assert np.isnan(out[0, 1]) and np.isinf(out[1, 1])
    assert np.array_equal(zero.unnormalize_target(np.array([5.0, -1.0])), [3.0, 3.0])
    with pytest.raises(ValueError):
        zero.normalize(np.ones((2, 3)))


@pytest.fixture
def registry():
    made = []
    yield made
    for cls in made:
        SingletonMeta.clear_instance(cls)


def test_singleton_threads_create_one(registry, capsys):
    calls = []

    class Service(Singleton):
        def __init__(self, *args, **kwargs):
            calls.append(args)
            time.sleep(0.05)  # widen the window for a second creation
            super().__init__()

    registry.append(Service)
    barrier = threading.Barrier(8)
    got = []

    def call(i):
        barrier.wait()
        got.append(Service(i))

    threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1 and len({id(x) for x in got}) == 1
    inst = got[0]
    assert capsys.readouterr().out == f"[===] Creating NEW Service instance (id: {id(inst)})\n"
    assert Service("other", k=1) is inst and calls == [calls[0]]
    assert capsys.readouterr().out == ""
    inst.__init__()
    assert capsys.readouterr().out == f"[===] Reusing existing Service instance (id: {id(inst)})\n"
    assert inst._initialized is True and Singleton._initialized is False


def test_singleton_lookup_clear_and_subclass(registry, capsys):
    class Base(Singleton):
        pass

    class Child(Base):
        pass

    registry.extend([Base, Child])
    assert SingletonMeta.get_instance(Base) is None
    assert SingletonMeta.get_instance(Base) is None  # looking up created nothing
    SingletonMeta.clear_instance(Base)  # nothing to clear: no error
    first = Base()
    child = Child()
    assert child is not first and type(child) is Child
    assert Base.get_instance(Base) is first and SingletonMeta.get_instance(Child) is child
    Base.clear_instance(Base)
    assert SingletonMeta.get_instance(Base) is None
    second = Base()
    assert second is not first and second._initialized
    out = capsys.readouterr().out.splitlines()
    assert [line.split(" (id:")[0] for line in out] == ["[===] Creating NEW Base instance",
                                                        "[===] Creating NEW Child instance",
                                                        "[===] Creating NEW Base instance"]


def test_metaclass_directly_and_failed_creation(registry):
    attempts = []

    class Flaky(metaclass=SingletonMeta):
        _lock = None  # a class's own attributes do not shadow the shared registry and lock
        _instances = None

        def __init__(self, value):
            attempts.append(value)
            if len(attempts) == 1:
                raise RuntimeError("first try fails")
            self.value = value

    registry.append(Flaky)
    with pytest.raises(RuntimeError):
        Flaky(1)
    assert SingletonMeta.get_instance(Flaky) is None
    assert Flaky(2).value == 2 and Flaky(3).value == 2
    assert attempts == [1, 2]


def test_constructor_may_create_another_single_instance_class(registry):
    class Inner(Singleton):
        pass

    class Outer(Singleton):
        def __init__(self):
            super().__init__()
            self.inner = Inner()

    registry.extend([Inner, Outer])
    box = []
    t = threading.Thread(target=lambda: box.append(Outer()), daemon=True)
    t.start()
    t.join(10)
    assert box and box[0].inner is Inner()


def test_records_are_bound_first_in_order():
    names = list(vars(cim))
    records = ["MessagePriority", "WrapperState", "AsyncTask", "TrustLevel", "RequestStatus", "AsyncRequest",
               "SecureMessage", "Message", "SecurityConfig", "SecurityLevel", "SecurityError", "AdminRole",
               "SingletonMeta", "NormalizationConfig", "Singleton"]
    positions = [names.index(n) for n in records]
    assert positions == sorted(positions)
    assert positions[-1] < names.index("RateLimiter")
    for n in records:
        assert getattr(cim, n).__module__ == "CorvantisIntegratedModule"
    assert dataclasses.is_dataclass(Message) and type(Singleton) is SingletonMeta
