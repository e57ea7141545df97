"""Microseconds per request for the full gate chain of the async manager (admin check, IP
policy over 50 allow-list networks, rate limit, authentication of a stored key, sanitising
a 200-character text), beside the same chain written in plain Python (hashlib, hmac,
ipaddress, re, a locked token bucket).

Run on demand: python bench/bench_security_gates.py   (writes nothing outside a temp folder)
"""
import hashlib
import hmac
import ipaddress
import logging
import os
import re
import secrets
import tempfile
import threading
import time
from datetime import datetime

import CorvantisIntegratedModule as C

N = 20_000
LOG = logging.getLogger("CorvantisIntegratedModule")
NETWORKS = [f"10.{i}.0.0/16" for i in range(49)] + ["192.168.7.0/24"]
CLIENT = "192.168.7.42"
TEXT = ("Quarterly report - Draft (2).docx \\x41 \x07 " * 6)[:200]


class PyBucket:
    def __init__(self, rpm):
        self.rpm, self.tokens, self.last, self.lock = rpm, float(rpm), time.time(), threading.Lock()

    def acquire(self):
        with self.lock:
            now = time.time()
            self.tokens = min(self.rpm, self.tokens + max(0.0, now - self.last) * self.rpm / 60.0)
            self.last = now
            if self.tokens >= 1:
                self.tokens -= 1
                return True
            return False


class PyGates:
    """The same checks, in plain Python."""

    CONTROL = re.compile(r"[\x00-\x1f\x7f]")

    def __init__(self, key):
        self.salt = secrets.token_bytes(32)
        self.keys = {hmac.new(self.salt, key.encode(), hashlib.sha256).hexdigest():
                     {"created_at": datetime.now(), "last_used": None, "is_active": True}}
        self.key_lock = threading.Lock()
        self.admin_keys = {}
        self.allowed, self.blocked = list(NETWORKS), []
        self.buckets, self.table_lock = {}, threading.Lock()

    def is_admin(self, key):
        return bool(key) and hashlib.sha256(key.encode()).hexdigest() in self.admin_keys

    def ip_allowed(self, ip):
        if ip in self.blocked:
            return False
        if not self.allowed:
            return True
        try:
            addr = ipaddress.ip_address(ip)
        except ValueError:
            return False
        for entry in self.allowed:
            if "/" in entry:
                try:
                    if addr in ipaddress.ip_network(entry, strict=False):
                        return True
                except ValueError:
                    return False
            elif entry == ip:
                return True
        return False

    def rate(self, ip):
        with self.table_lock:
            bucket = self.buckets.setdefault(ip, PyBucket(10**9))
        return bucket.acquire()

    def authenticate(self, key):
        digest = hmac.new(self.salt, key.encode(), hashlib.sha256).hexdigest()
        with self.key_lock:
            rec = self.keys.get(digest)
            if not rec or not rec["is_active"]:
                return False
            now = datetime.now()
            if (now - rec["created_at"]).days >= 30:
                rec["is_active"] = False
                return False
            rec["last_used"] = now
            return True

    def sanitize(self, text):
        text = self.CONTROL.sub("", text)
        for pattern in (r"\\x[0-9a-fA-F]{2}", r"\\u[0-9a-fA-F]{4}"):
            if re.search(pattern, text):
                LOG.warning(f"[!] sanitize_text: literal escape sequence pattern detected and neutralized "
                            f"(pattern={pattern})")
                text = re.sub(pattern, "?", text)
        return text.strip()

    def request(self, key, ip, text):
        self.is_admin(key)
        return self.ip_allowed(ip) and self.rate(ip) and self.authenticate(key) and self.sanitize(text)


def ours_request(m, key, ip, text):
    admin = m._is_admin_token(key)
    return (m._check_ip_allowed(ip, admin) and m._check_rate_limit(ip, admin) and m._authenticate(key, ip, admin)
            and m.sanitizer.sanitize_text(text, m.config.max_text_length))


def timed(fn):
    fn()
    t0 = time.perf_counter()
    for _ in range(N):
        fn()
    return (time.perf_counter() - t0) / N * 1e6


def main():
    LOG.setLevel(logging.ERROR)  # both chains log the escape warning on every request
    with tempfile.TemporaryDirectory() as folder:
        os.chdir(folder)
        m = C.PipelineAsyncManager(None, None, security_level=C.SecurityLevel.PRODUCTION)
        m.config.allowed_ips[:] = NETWORKS
        m.config.rate_limit_requests = 10**9
        key = m.api_key_manager.generate_key()
        ref = PyGates(key)
        assert ours_request(m, key, CLIENT, TEXT) == ref.request(key, CLIENT, TEXT)
        ours = timed(lambda: ours_request(m, key, CLIENT, TEXT))
        plain = timed(lambda: ref.request(key, CLIENT, TEXT))
        assert not m._audit_log, "a gate refused during the run"
    print(f"gate chain, {len(NETWORKS)} allow-list networks, {len(TEXT)}-character text, {N} requests")
    print(f"  native   {ours:8.2f} us/request")
    print(f"  Python   {plain:8.2f} us/request")
    print(f"  speed-up {plain / ours:8.2f}x (aim: 3x)")


if __name__ == "__main__":
    main()
