"""The API key store: key forms, salted digests, rotation by age, the sweep, eviction and
the bound of the store."""
import hashlib
import re
from datetime import datetime, timedelta

import pytest

import CorvantisIntegratedModule as cim


def age(manager, key, **delta):
    """Backdates the record of `key` (found as the only record created for it)."""
    (digest,) = [h for h, rec in manager.keys.items() if rec["metadata"].get("key") == key]
    manager.keys[digest]["created_at"] = datetime.now() - timedelta(**delta)
    return digest


def add(manager, key, **delta):
    manager.generate_key({"key": key}, key)
    return age(manager, key, **delta) if delta else None


def test_generated_key_is_stored_only_as_a_salted_digest():
    m = cim.ApiKeyManager()
    key = m.generate_key()
    assert re.fullmatch(r"[A-Za-z0-9_-]{43}", key)
    (digest,) = m.keys
    assert re.fullmatch(r"[0-9a-f]{64}", digest)
    assert digest != hashlib.sha256(key.encode()).hexdigest()
    assert key not in repr(m.keys) and key not in repr(vars(m))
    assert m.keys[digest]["last_used"] is None
    assert m.validate_key(key) is True
    assert isinstance(m.keys[digest]["last_used"], datetime)
    # Another store keeps the same key under another digest.
    other = cim.ApiKeyManager()
    other.generate_key(key_value=key)
    assert set(other.keys).isdisjoint(m.keys)
    assert other.validate_key(key) and not other.validate_key(m.generate_key())


@pytest.mark.parametrize(
    "key_value, accepted",
    [("k" * 15, False), ("k" * 16, True), (12345678901234567, False), ("", None), (None, None)],
)
def test_supplied_key_length(key_value, accepted):
    m = cim.ApiKeyManager()
    if accepted is False:
        with pytest.raises(cim.SecurityError, match=r"^\[-\] Provided key must be a string of at least 16 characters$"):
            m.generate_key(key_value=key_value)
        assert m.keys == {}
        return
    key = m.generate_key(key_value=key_value)
    assert key == key_value if accepted else len(key) == 43
    assert m.validate_key(key)


def test_reregistration_warns_only_over_an_active_key(module_log):
    m = cim.ApiKeyManager()
    key = "r" * 20
    m.generate_key({"n": 1}, key)
    (digest,) = m.keys
    first = m.keys[digest]["created_at"] = datetime.now() - timedelta(days=3)
    m.validate_key(key)
    m.generate_key({"n": 2}, key)
    warnings = [r.getMessage() for r in module_log.records if r.levelname == "WARNING"]
    assert warnings == ["[!] generate_key: key hash collision with an already-active key — overwriting metadata"]
    rec = m.keys[digest]
    assert len(m.keys) == 1 and rec["created_at"] > first and rec["last_used"] is None and rec["metadata"] == {"n": 2}
    module_log.clear()
    m.revoke_key(key)
    m.generate_key(None, key)
    assert m.keys[digest]["is_active"] is True and m.keys[digest]["metadata"] == {}
    assert not [r for r in module_log.records if r.levelname == "WARNING"]


@pytest.mark.parametrize(
    "rotation_days, backdate, valid",
    [
        (30, dict(days=29, hours=23), True),
        (30, dict(days=30), False),
        (30, dict(days=45), False),
        (0, {}, False),
    ],
)
def test_rotation_by_age(rotation_days, backdate, valid):
    m = cim.ApiKeyManager(rotation_days=rotation_days)
    key = "a" * 20
    digest = add(m, key, **backdate) if backdate else (add(m, key) or next(iter(m.keys)))
    assert m.validate_key(key) is valid
    assert m.keys[digest]["is_active"] is valid
    assert m.validate_key(key) is valid


@pytest.mark.parametrize("key", ["", None, "unknown-key-0123456789", "\ud800-not-encodable-key", 42])
def test_validation_refuses_without_raising(key):
    m = cim.ApiKeyManager()
    m.generate_key()
    assert m.validate_key(key) is False


def test_revocation_keeps_the_record():
    m = cim.ApiKeyManager()
    key = m.generate_key()
    assert m.revoke_key("never-issued-key-000") is False
    assert m.revoke_key(key) is True and m.revoke_key(key) is True
    assert m.validate_key(key) is False
    assert m.get_stats() == {"total_keys": 1, "active_keys": 0, "inactive_keys": 1, "at_capacity": False}
    with pytest.raises(TypeError):
        m.revoke_key(None)
    with pytest.raises(TypeError):
        m.generate_key(metadata=["not", "a", "dict"])


def test_stats_count_expired_keys_as_inactive_even_never_presented():
    m = cim.ApiKeyManager(max_keys=2)
    assert m.get_stats() == {"total_keys": 0, "active_keys": 0, "inactive_keys": 0, "at_capacity": False}
    add(m, "old-key-0123456789", days=31)
    add(m, "new-key-0123456789")
    assert m.get_stats() == {"total_keys": 2, "active_keys": 1, "inactive_keys": 1, "at_capacity": True}


def test_sweep_removes_everything_aged_past_rotation_and_grace(module_log):
    m = cim.ApiKeyManager()
    add(m, "revoked-37-days-000", days=37)
    m.revoke_key("revoked-37-days-000")
    add(m, "revoked-36-days-000", days=36)
    m.revoke_key("revoked-36-days-000")
    add(m, "active-100-days-000", days=100)  # never presented again
    add(m, "active-today-000000")
    assert m.cleanup_expired() == 2
    assert sorted(rec["metadata"]["key"] for rec in m.keys.values()) == ["active-today-000000", "revoked-36-days-000"]
    assert [r.getMessage() for r in module_log.records if r.levelname == "INFO"] == [
        "[=] Cleaned up 2 expired API key entries"]
    module_log.clear()
    assert m.cleanup_expired() == 0 and not module_log.records


def test_full_store_evicts_the_oldest_inactive_or_expired_key():
    m = cim.ApiKeyManager(max_keys=3)
    add(m, "revoked-later-0000", days=2)
    m.revoke_key("revoked-later-0000")
    add(m, "expired-earlier-000", days=40)  # never presented: expired by age alone
    add(m, "active-0000000000")
    m.generate_key({"key": "fourth"}, "fourth-key-000000")
    assert sorted(rec["metadata"]["key"] for rec in m.keys.values()) == [
        "active-0000000000", "fourth", "revoked-later-0000"]
    m.generate_key({"key": "fifth"}, "fifth-key-0000000")
    assert sorted(rec["metadata"]["key"] for rec in m.keys.values()) == ["active-0000000000", "fifth", "fourth"]


def test_full_store_of_live_keys_refuses_and_changes_nothing(module_log):
    m = cim.ApiKeyManager(max_keys=3)
    keys = [m.generate_key(key_value=f"live-key-{i}-000000") for i in range(3)]
    before = {h: dict(rec) for h, rec in m.keys.items()}
    with pytest.raises(cim.SecurityError, match=r"^\[-\] API key store is full \(max_keys=3\)$"):
        m.generate_key()
    assert {h: dict(rec) for h, rec in m.keys.items()} == before
    assert any("max_keys=3 capacity" in r.getMessage() for r in module_log.records)
    # A key already held can still be registered again: it needs no room.
    assert m.generate_key(key_value=keys[0]) == keys[0]
    assert len(m.keys) == 3 and all(m.validate_key(k) for k in keys)
