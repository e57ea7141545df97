import datetime
import ipaddress
import os
import socket
import ssl
import threading
import time
from types import SimpleNamespace

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

import CorvantisIntegratedModule as cim

KEY = "fallback-shared-secret"


def _write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def _key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _cert(subject_key, subject, issuer_key, issuer, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
               .public_key(subject_key.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(days=1))
               .not_valid_after(now + datetime.timedelta(days=2))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if not ca:
        builder = builder.add_extension(x509.SubjectAlternativeName(
            [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
    return builder.sign(issuer_key, hashes.SHA256())


def _pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _pem_cert(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def _authority(folder, tag):
    ca_key = _key()
    ca = _cert(ca_key, _name(f"{tag} CA"), ca_key, _name(f"{tag} CA"), True)
    ca_file = folder / f"{tag}_ca.pem"
    _write_private(ca_file, _pem_cert(ca))
    files = {"ca": str(ca_file)}
    for role in ("server", "client"):
        key = _key()
        cert = _cert(key, _name(f"{tag} {role}"), ca_key, ca.subject, False)
        _write_private(folder / f"{tag}_{role}.key", _pem_key(key))
        _write_private(folder / f"{tag}_{role}.pem", _pem_cert(cert))
        files[role] = (str(folder / f"{tag}_{role}.pem"), str(folder / f"{tag}_{role}.key"))
    return files


def server_context(files):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(*files["server"])
    ctx.load_verify_locations(files["ca"])
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.check_hostname = False
    return ctx


def client_context(files):
    ctx = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=files["ca"])
    ctx.load_cert_chain(*files["client"])
    ctx.check_hostname = False
    return ctx


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """Contexts of one authority (trusted) and of another (not trusted by the first)."""
    folder = tmp_path_factory.mktemp("tls")
    os.chmod(folder, 0o700)
    ours = _authority(folder, "ours")
    other = _authority(folder, "other")
    # trusts our server but presents a certificate of another authority
    rogue = client_context(ours)
    rogue.load_cert_chain(*other["client"])
    return SimpleNamespace(server=server_context(ours), client=client_context(ours), rogue_client=rogue, files=ours)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


class StubPipeline:
    """What the agent reads of a pipeline: the agent link's contexts and one prediction."""

    def __init__(self, tls=None, answer=None, enable_ssl=True):
        self.distribution = SimpleNamespace(
            enable_ssl=enable_ssl,
            ssl_context=tls.server if tls else None,
            client_ssl_context=tls.client if tls else None)
        self.answer = {"prediction": "spam", "confidence": 0.8} if answer is None else answer
        self.confidence_threshold = 0.45
        self.use_transformer = False
        self.seen = []
        self.lock = threading.Lock()

    def predict_single(self, text):
        with self.lock:
            self.seen.append(text)
        return self.answer


@pytest.fixture
def make_agent():
    made = []

    def make(peer_id="agent", port=None, key=KEY, manager=None, pipeline=None):
        agent = cim.ConsecutivePeerAgent(peer_id, free_port() if port is None else port, key, manager, pipeline)
        made.append(agent)
        return agent

    yield make
    for agent in made:
        if agent.running or agent.server_socket is not None:
            agent.stop_server()


@pytest.fixture
def serving(tls, make_agent):
    """A fallback server on 127.0.0.1 with real mutual TLS, and a client agent beside it."""
    pipeline = StubPipeline(tls)
    server = make_agent("server", pipeline=pipeline)
    server.start_server()
    assert wait_until(lambda: server.running)
    client = make_agent("client", pipeline=StubPipeline(tls))
    return SimpleNamespace(server=server, client=client, pipeline=pipeline)


@pytest.fixture
def kit():
    """The helpers above, for test modules (conftest is not importable under importlib mode)."""
    return SimpleNamespace(KEY=KEY, StubPipeline=StubPipeline, free_port=free_port, wait_until=wait_until)
