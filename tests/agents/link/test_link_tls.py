"""TLS material of the agent link: the deployment's own authority (generated once per folder,
then reused), the route table, and real mutual handshakes on loopback."""
import datetime
import os
import re
import signal
import socket
import ssl
import stat
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import CorvantisIntegratedModule as cim
from cryptography import x509
from cryptography.x509.oid import ExtensionOID, NameOID

SIX = ["ca.crt", "ca.key", "server.crt", "server.key", "client.crt", "client.key"]


def handshake(server_ctx, client_ctx):
    """Run one TLS handshake between the two contexts over 127.0.0.1; (server ok, client ok)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    result = {}

    def serve():
        conn, _ = listener.accept()
        try:
            with server_ctx.wrap_socket(conn, server_side=True) as tls:
                tls.recv(1)
            result["server"] = True
        except (ssl.SSLError, OSError):
            result["server"] = False

    t = threading.Thread(target=serve)
    t.start()
    try:
        with socket.create_connection(listener.getsockname(), timeout=10) as raw:
            with client_ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                tls.sendall(b"x")
                tls.recv(1)
        client_ok = True
    except (ssl.SSLError, OSError):
        client_ok = False
    t.join(10)
    listener.close()
    return result.get("server"), client_ok


def cn(cert):
    return cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value


def test_generated_authority_profiles_and_modes(make_link):
    link = make_link()
    assert sorted(os.listdir(".")) == sorted(SIX + ["agent_secret.key"])
    certs = {n: x509.load_pem_x509_certificate(open(n, "rb").read()) for n in ("ca.crt", "server.crt", "client.crt")}
    ca = certs["ca.crt"]
    assert cn(ca) == "CorvantisAgent-CA" and ca.issuer == ca.subject
    bc = ca.extensions.get_extension_for_oid(ExtensionOID.BASIC_CONSTRAINTS)
    assert bc.critical and bc.value.ca and bc.value.path_length is None and len(ca.extensions) == 1
    for name, common in (("server.crt", "server"), ("client.crt", "client")):
        leaf = certs[name]
        leaf.verify_directly_issued_by(ca)
        assert cn(leaf) == common and leaf.issuer == ca.subject
        san = leaf.extensions.get_extension_for_oid(ExtensionOID.SUBJECT_ALTERNATIVE_NAME)
        assert not san.critical and san.value.get_values_for_type(x509.DNSName) == ["localhost"] and len(list(san.value)) == 1
        bc = leaf.extensions.get_extension_for_oid(ExtensionOID.BASIC_CONSTRAINTS)
        assert bc.critical and not bc.value.ca and len(leaf.extensions) == 2
    for cert in certs.values():
        life = cert.not_valid_after_utc - cert.not_valid_before_utc
        assert datetime.timedelta(days=365) <= life <= datetime.timedelta(days=365, seconds=1)
        assert cert.public_key().key_size == 2048 and cert.public_key().public_numbers().e == 65537
    for key in ("ca.key", "server.key", "client.key"):
        assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    assert (link.ssl_cert_file, link.ssl_key_file) == ("server.crt", "server.key")
    # Only the deployment's own authority is trusted, on both sides.
    for ctx in (link.ssl_context, link.client_ssl_context):
        assert [c["subject"] for c in ctx.get_ca_certs()] == [((("commonName", "CorvantisAgent-CA"),),)]
        assert ctx.verify_mode == ssl.CERT_REQUIRED and not ctx.check_hostname


def test_second_link_in_the_folder_reuses_the_authority_and_handshakes(make_link):
    first = make_link()
    before = {n: open(n, "rb").read() for n in SIX}
    second = make_link()
    assert {n: open(n, "rb").read() for n in SIX} == before
    assert handshake(first.ssl_context, second.client_ssl_context) == (True, True)
    assert handshake(second.ssl_context, first.client_ssl_context) == (True, True)


# One program's link, made at the moment given on its command line; prints whether it has TLS.
ONE_PROGRAM = textwrap.dedent("""
    import contextlib, io, sys, time
    import CorvantisIntegratedModule as cim
    class Nodes:
        def __init__(self, pipeline, memory_name, storage):
            pass
    class Pipeline:
        pass
    cim.QueryNode = Nodes
    time.sleep(max(0.0, float(sys.argv[1]) - time.time()))
    with contextlib.redirect_stdout(io.StringIO()) as log:
        link = cim.AgentDistributedInference(Pipeline(), "store", "mem")
    print(link.ssl_context is not None and link.client_ssl_context is not None, log.getvalue().count("SSL setup failed"))
""")


def test_links_made_at_once_in_several_programs_share_one_new_authority(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for attempt in range(2):
        folder = tmp_path / str(attempt)
        folder.mkdir()
        at = str(time.time() + 2.5)  # every program has imported the module by then
        programs = [subprocess.Popen([sys.executable, "-c", ONE_PROGRAM, at], cwd=folder, env=env, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(4)]
        outs = [p.communicate(timeout=120) for p in programs]
        assert [o.split()[-2:] for o, _ in outs] == [["True", "0"]] * 4, outs
        assert sorted(os.listdir(folder)) == sorted(SIX + ["agent_secret.key"])


def test_links_made_at_once_on_several_threads_share_one_new_authority(make_link):
    links, errors = [], []
    start = threading.Barrier(4)

    def make():
        try:
            start.wait()
            links.append(make_link())
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=make) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors and len(links) == 4
    assert sorted(os.listdir(".")) == sorted(SIX + ["agent_secret.key"])
    assert all(isinstance(ctx, ssl.SSLContext) for l in links for ctx in (l.ssl_context, l.client_ssl_context))
    assert handshake(links[0].ssl_context, links[-1].client_ssl_context) == (True, True)
    assert handshake(links[-1].ssl_context, links[0].client_ssl_context) == (True, True)


def test_foreign_or_missing_certificates_are_refused(make_link, tmp_path, monkeypatch):
    home = make_link()
    other_dir = tmp_path / "other"
    other_dir.mkdir()
    monkeypatch.chdir(other_dir)
    foreign = make_link()
    bare_client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    bare_client.check_hostname = False
    bare_client.load_verify_locations(str(tmp_path / "ca.crt"))   # trusts home's server, but has no certificate
    assert handshake(home.ssl_context, foreign.client_ssl_context)[0] is False   # client of a foreign authority
    assert handshake(home.ssl_context, bare_client)[0] is False                  # client without a certificate
    assert handshake(foreign.ssl_context, home.client_ssl_context)[1] is False   # server of a foreign authority


@pytest.fixture
def authority_elsewhere(tmp_path, make_link, monkeypatch):
    """A complete certificate set made in another folder; returns that folder."""
    folder = tmp_path / "pki"
    folder.mkdir()
    monkeypatch.chdir(folder)
    make_link()
    monkeypatch.chdir(tmp_path)
    return folder


def test_route_configured_files_trust_only_their_own_material(make_link, authority_elsewhere, capsys):
    cert, key = str(authority_elsewhere / "server.crt"), str(authority_elsewhere / "server.key")
    link = make_link(ssl_cert_file=cert, ssl_key_file=key)
    out = capsys.readouterr().out
    assert f"✅ Found '{cert}' at: {cert}" in out and "✅ Client SSL context loaded." in out
    assert (link.ssl_cert_file, link.ssl_key_file) == (cert, key)
    for ctx in (link.ssl_context, link.client_ssl_context):
        assert ctx.get_ca_certs() == [] and ctx.verify_mode == ssl.CERT_REQUIRED and not ctx.check_hostname
    assert not os.path.exists("ca.crt")   # nothing generated


def test_route_missing_configured_file_lists_where_it_looked_then_generates(make_link, capsys, tmp_path):
    missing = str(tmp_path / "nowhere" / "cert.pem")
    link = make_link(ssl_cert_file=missing, ssl_key_file="key.pem")
    out = capsys.readouterr().out.splitlines()
    start = out.index(f"❌ Could not find '{missing}' in any of these locations:")
    assert out[start + 1] == "   " + missing and out[start + 2] == ""
    assert "❌ SSL load aborted — one or more files not found." in out
    assert "⚠️  Provided cert/key could not be loaded, falling back to self-signed." in out
    assert isinstance(link.ssl_context, ssl.SSLContext) and os.path.exists("ca.crt")
    listing = [line for line in out if line.startswith("   ") and "key.pem" in line]
    # Home folders are not searched: only the path as given and the package's own folders,
    # which may themselves lie under the home folder (an installed package).
    package_dir = os.path.dirname(os.path.abspath(cim.__file__))
    assert all(os.path.expanduser("~") not in line or package_dir in line for line in listing)


def test_route_user_context(make_link, authority_elsewhere, capsys):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    given_client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    link = make_link(ssl_context=server, client_ssl_context=given_client)
    assert link.ssl_context is server and link.client_ssl_context is given_client

    alone = make_link(ssl_context=server)
    assert alone.client_ssl_context is None
    assert "⚠️  No client cert available for outgoing connections." in capsys.readouterr().out

    cert, key = str(authority_elsewhere / "client.crt"), str(authority_elsewhere / "client.key")
    built = make_link(ssl_context=server, ssl_cert_file=cert, ssl_key_file=key)
    ctx = built.client_ssl_context
    assert ctx.verify_mode == ssl.CERT_REQUIRED and not ctx.check_hostname and ctx.get_ca_certs() == []
    assert not os.path.exists("ca.crt")


def test_route_user_context_with_unloadable_files_keeps_tls_on(make_link, capsys):
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    link = make_link(ssl_context=server, ssl_cert_file="absent.crt", ssl_key_file="absent.key")
    out = capsys.readouterr().out
    assert "✅ Using user-provided SSL context." in out and "[!] SSL setup failed: " in out
    assert link.enable_ssl is True and link.ssl_context is server and link.client_ssl_context is None


# ---- a first link killed while it writes the folder's files ----

# One program's link, made in its working folder; the test hook named first on the command line
# (CIM_TEST_LINK_FILES_KILL or CIM_TEST_LINK_FILES_STOP) names the point after it, where the
# program kills or stops itself while it writes the folder's files (hooks of the write path for
# tests only). Prints whether it has TLS, when it gets that far.
HOOKED_PROGRAM = textwrap.dedent("""
    import os, sys
    import CorvantisIntegratedModule as cim
    class Nodes:
        def __init__(self, pipeline, memory_name, storage):
            pass
    os.environ[sys.argv[1]] = sys.argv[2]
    cim.QueryNode = Nodes
    link = cim.AgentDistributedInference(object(), "store", "mem")
    print("TLS", link.ssl_context is not None and link.client_ssl_context is not None)
""")

SECRET = "agent_secret.key"


def aside_of(name):
    """The name an incomplete file was set aside under, without its stamp (None: not set aside)."""
    stem, sep, _ = name.partition(".incomplete-")
    return stem if sep else None


@pytest.mark.parametrize("point", [f"write:{k}" for k in range(1, 7)] + [f"move:{k}" for k in range(1, 7)] + ["secret"])
def test_a_link_killed_while_it_writes_leaves_a_folder_the_next_link_gets_tls_in(point, tmp_path, make_link, monkeypatch):
    folder = tmp_path / "deploy"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", HOOKED_PROGRAM, "CIM_TEST_LINK_FILES_KILL", point], cwd=folder, env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == -9, (run.stdout, run.stderr)
    left = {n: (folder / n).read_bytes() for n in os.listdir(folder)}
    # Only the last move completes the folder before the kill; it is then reused as it is.
    whole = point == "move:6"
    assert left and (set(left) == set(SIX + [SECRET])) == whole
    if whole:
        left = {}

    monkeypatch.chdir(folder)
    link = make_link()
    second = make_link()
    assert all(isinstance(ctx, ssl.SSLContext) for l in (link, second) for ctx in (l.ssl_context, l.client_ssl_context))
    assert handshake(link.ssl_context, second.client_ssl_context) == (True, True)
    assert handshake(second.ssl_context, link.client_ssl_context) == (True, True)
    assert re.fullmatch("[0-9a-f]{64}", link.secret_key) and link.secret_key == second.secret_key
    assert stat.S_IMODE(os.stat(SECRET).st_mode) == 0o600

    # One whole set in place; everything the killed program left is kept, set aside as it was.
    now = os.listdir(".")
    assert set(SIX + [SECRET]) <= set(now)
    aside = {aside_of(n): open(n, "rb").read() for n in now if n not in SIX + [SECRET]}
    assert None not in aside and aside == {n: b for n, b in left.items() if n != SECRET}, now


# One program that starts a link again and again in its working folder, as a supervisor restarts
# a crashing service: each start is a child forked after the import, killed at the point its
# argument names; prints each child's end (the signal that ended it, or minus its exit status).
CRASH_LOOP = textwrap.dedent("""
    import os, sys
    import CorvantisIntegratedModule as cim
    class Nodes:
        def __init__(self, pipeline, memory_name, storage):
            pass
    cim.QueryNode = Nodes
    ends = []
    for point in sys.argv[1:]:
        pid = os.fork()
        if pid == 0:
            os.environ["CIM_TEST_LINK_FILES_KILL"] = point
            try:
                cim.AgentDistributedInference(object(), "store", "mem")
            finally:
                os._exit(3)
        _, status = os.waitpid(pid, 0)
        ends.append(os.WTERMSIG(status) if os.WIFSIGNALED(status) else -os.WEXITSTATUS(status))
    print(ends)
""")

# Files of the user's own whose names resemble what the link sets aside: never touched.
LOOKALIKES = ["ca.crt.incomplete-20200101T000000Z.mine", "ca.crt.incomplete-old", "my.crt.incomplete-20200101T000000Z",
              "agent_secret.key.incomplete-2020", "notes.txt"]
LOOKALIKE_FOLDER = "ca.key.incomplete-20200101T000000Z"   # the link's pattern, but no file of its own


def test_a_crash_loop_of_first_starts_leaves_the_whole_set_and_only_the_newest_leftovers(tmp_path, make_link,
                                                                                       monkeypatch):
    folder = tmp_path / "deploy"
    folder.mkdir()
    for name in LOOKALIKES:
        (folder / name).write_text(name)
    (folder / LOOKALIKE_FOLDER).mkdir()
    user = {n: (folder / n).read_bytes() for n in LOOKALIKES}
    # Kills while the key is written first (the key never lands), then at every point of the
    # certificate set before its last move, in turn.
    cert_points = [f"write:{k}" for k in range(1, 7)] + [f"move:{k}" for k in range(1, 6)]
    points = ["secret"] * 4 + [cert_points[i % len(cert_points)] for i in range(16)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", CRASH_LOOP, *points], cwd=folder, env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0 and run.stdout.split("\n")[-2] == str([9] * 20), (run.stdout[-2000:], run.stderr[-3000:])
    ours = lambda names: {n for n in names if n not in LOOKALIKES + [LOOKALIKE_FOLDER]}
    before = ours(os.listdir(folder))
    last_left = {n: (folder / n).read_bytes() for n in before if n != SECRET and not aside_of(n)}
    # Set aside by the last starts: at most one start's leftovers of the set, and of the key.
    assert len([n for n in before if aside_of(n)]) <= len(SIX) + 1, sorted(before)

    monkeypatch.chdir(folder)
    link = make_link()
    assert isinstance(link.ssl_context, ssl.SSLContext) and isinstance(link.client_ssl_context, ssl.SSLContext)
    assert handshake(link.ssl_context, make_link().client_ssl_context) == (True, True)
    now = ours(os.listdir("."))
    assert set(SIX + [SECRET]) <= now
    aside = [n for n in now if n not in SIX + [SECRET]]
    # The newest leftovers only: what the last killed start left of the set, and the key's
    # writing file of the last start killed while it wrote the key.
    assert all(aside_of(n) for n in aside), aside
    assert sorted(aside_of(n) for n in aside) == sorted(list(last_left) + [SECRET + ".writing"])
    assert {aside_of(n): open(n, "rb").read() for n in aside if aside_of(n) in last_left} == last_left
    assert {n: (folder / n).read_bytes() for n in LOOKALIKES} == user
    assert (folder / LOOKALIKE_FOLDER).is_dir()


def test_a_start_that_loses_the_race_to_place_its_set_leaves_nothing_and_uses_the_set_in_place(
        authority_elsewhere, make_link, monkeypatch):
    """A program stopped past the folder's wait while another one placed a set writes its own
    beside it; its moves find "ca.crt" taken: it removes its files and uses the set in place."""
    folder = authority_elsewhere.parent / "deploy"
    folder.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # It stops itself once its set is written, before it moves the set into place.
    program = subprocess.Popen([sys.executable, "-c", HOOKED_PROGRAM, "CIM_TEST_LINK_FILES_STOP", "write:6"],
                               cwd=folder, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        _, status = os.waitpid(program.pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status), status
        assert sorted(os.listdir(folder)) == sorted([SECRET] + [n + ".writing" for n in SIX])
        placed = {n: (authority_elsewhere / n).read_bytes() for n in SIX}
        for n, b in placed.items():
            (folder / n).write_bytes(b)
    finally:
        os.kill(program.pid, signal.SIGCONT)
    out, err = program.communicate(timeout=120)
    assert program.returncode == 0 and "TLS True" in out, (out, err[-3000:])
    assert "SSL setup failed" not in out
    assert sorted(os.listdir(folder)) == sorted(SIX + [SECRET])
    assert {n: (folder / n).read_bytes() for n in SIX} == placed
    monkeypatch.chdir(folder)
    link = make_link()
    assert handshake(link.ssl_context, link.client_ssl_context) == (True, True)


@pytest.mark.parametrize("empty_last", [False, True], ids=["whole", "last_empty"])
@pytest.mark.parametrize("count", range(1, 6))
def test_the_start_of_a_set_an_earlier_writer_left_is_set_aside(count, empty_last, authority_elsewhere, make_link,
                                                               monkeypatch, capsys):
    """A writer that put the files in place one by one and was killed left the first of them (the
    last possibly created but not yet written): they are the link's own, set aside, not refused."""
    folder = authority_elsewhere.parent / "deploy"
    folder.mkdir()
    left = {n: b"" if empty_last and i == count - 1 else (authority_elsewhere / n).read_bytes()
            for i, n in enumerate(SIX[:count])}
    for n, b in left.items():
        (folder / n).write_bytes(b)
    monkeypatch.chdir(folder)
    link = make_link()
    assert isinstance(link.ssl_context, ssl.SSLContext) and isinstance(link.client_ssl_context, ssl.SSLContext)
    assert "incomplete certificate set" in capsys.readouterr().out
    now = os.listdir(".")
    aside = {aside_of(n): open(n, "rb").read() for n in now if n not in SIX + [SECRET]}
    assert aside == left and set(now) == set(SIX + [SECRET]) | {n for n in now if aside_of(n)}
    assert (folder / "ca.crt").read_bytes() != (authority_elsewhere / "ca.crt").read_bytes()


def foreign_authority(folder):
    """A certificate authority of the user's own (another name) in `folder`."""
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "My own CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    (folder / "ca.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "ca.key").write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                      serialization.NoEncryption()))


@pytest.mark.parametrize("files", [
    "own_server_crt",       # a certificate of the user's own
    "own_authority",        # the user's own authority, no leaves
    "not_in_writing_order",  # the link's own leaf and key without their authority
    "key_of_another_cert",  # the link's own authority with a key that is not its own
])
def test_a_partial_set_that_is_not_a_leftover_is_left_untouched_and_tls_is_unavailable(files, make_link, monkeypatch,
                                                                                     authority_elsewhere, capsys):
    folder = authority_elsewhere.parent / "deploy"
    folder.mkdir()
    if files == "own_server_crt":
        (folder / "server.crt").write_text("my own certificate")
    elif files == "own_authority":
        foreign_authority(folder)
    elif files == "not_in_writing_order":
        for n in ("server.crt", "server.key"):
            (folder / n).write_bytes((authority_elsewhere / n).read_bytes())
    else:
        (folder / "ca.crt").write_bytes((authority_elsewhere / "ca.crt").read_bytes())
        (folder / "ca.key").write_bytes((authority_elsewhere / "server.key").read_bytes())
    before = {n: (folder / n).read_bytes() for n in os.listdir(folder)}
    monkeypatch.chdir(folder)
    link = make_link()
    out = capsys.readouterr().out
    assert "[!] SSL setup failed: " in out and "nothing was overwritten" in out
    assert {n: (folder / n).read_bytes() for n in os.listdir(folder) if n != SECRET} == before
    assert link.enable_ssl is True and link.ssl_context is None and link.client_ssl_context is None
