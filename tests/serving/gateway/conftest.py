import hashlib
import logging
import secrets
from datetime import datetime

import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def make_manager(in_tmp):
    """Factory of managers in a temporary working directory (their three files live there)."""

    def build(level=cim.SecurityLevel.PRODUCTION, **kwargs):
        return cim.PipelineAsyncManager(None, None, security_level=level, **kwargs)

    return build


@pytest.fixture
def grant():
    """Stores an admin record the way an embedding program does, and returns its token."""

    def store(manager, role=cim.AdminRole.ADMIN):
        token = secrets.token_urlsafe(32)
        digest = hashlib.sha256(token.encode()).hexdigest()
        manager.admin_keys[digest] = {"role": role, "created_at": datetime.now(), "created_by": "embedder"}
        return token

    return store


@pytest.fixture
def module_log(caplog):
    caplog.set_level(logging.INFO, logger="CorvantisIntegratedModule")
    return caplog
