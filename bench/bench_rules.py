"""Slow and harmless label rules: how long each call takes and whether other threads keep
running meanwhile.

Each case runs in its own child interpreter with a wall cap (CAP seconds, default 40), so a
case that would hold the process for minutes shows as "> CAP". A ticker thread in the child
counts 10 ms ticks while the call runs: a call that holds the interpreter lock shows far fewer
ticks than its time allows. For the harmless cases the same child then labels the same titles
with Python's re alone (compile every rule, first match wins), and the ratio is printed.

    PYTHONPATH=src python bench/bench_rules.py [CAP [NAME-PART]]
"""
import contextlib
import io
import json
import subprocess
import sys
import threading
import time

HOSTILE = "a*" * 10 + "b"

# name -> (entry, rules, texts)
CASES = {
    "a* x10 + b, 32 chars": ("labels", [(HOSTILE, "x")], ["a" * 32]),
    r"\w* x8 + !, 40 chars": ("labels", [(r"\w*" * 8 + "!", "x")], ["a" * 40]),
    r"[a-z]* x6 + \d, 60 chars": ("labels", [("[a-z]*" * 6 + r"\d", "x")], ["a" * 60]),
    r"\w*\w*\w*\w*x, 300 chars": ("labels", [(r"\w*\w*\w*\w*x", "x")], ["a" * 300]),
    r"\d+ x5 + !, 200 digits": ("labels", [(r"\d+" * 5 + "!", "x")], ["1" * 200]),
    "(?:a?){32}a{32}, 63 chars": ("labels", [("(?:a?){32}a{32}", "x")], ["a" * 31 + "!" + "a" * 31]),
    ".*.*x, 100 KB title": ("labels", [(".*.*x", "x")], ["a" * 100_000]),
    "(a+)+$, 40 chars": ("labels", [("(a+)+$", "x")], ["a" * 40 + "!"]),
    "a* x10 + b, training features": ("features", [(HOSTILE, "x"), ("mail", "m")], ["a" * 32, "mail"]),
    "a* x10 + b, integrated_training": ("training", [(HOSTILE, "x"), ("mail", "m")],
                                        ["a" * 32] + [f"mail {i}" for i in range(6)] + [f"aab {i}" for i in range(6)]),
    "a* x10 + b, advanced road": ("advanced", [(HOSTILE, "code")], ["a" * 32]),
    "1 hostile rule, 3 titles": ("labels", [(HOSTILE, "x")] * 1, ["a" * 32] * 3),
    "5 hostile rules, 3 titles": ("labels", [(HOSTILE, "x")] * 5, ["a" * 32] * 3),
    "10 hostile rules, 3 titles": ("labels", [(HOSTILE, "x")] * 10, ["a" * 32] * 3),
    "20 hostile rules, 3 titles": ("labels", [(HOSTILE, "x")] * 20, ["a" * 32] * 3),
    # a shape that exhausts the bounded matcher too, so every search runs to its time limit
    "(a|aa)+c x 1 rule, 3 titles": ("labels", [("(a|aa)+c", "x")], ["a" * 40] * 3),
    "(a|aa)+c x 10 rules, 3 titles": ("labels", [(f"(a|aa)+c{i}", "x") for i in range(10)], ["a" * 40] * 3),
    "(a|aa)+c x 60 rules + 1 plain, 3 titles": ("labels", [(f"(a|aa)+c{i}", "x") for i in range(60)] + [("a", "a")],
                                                ["a" * 40] * 3),
    "400 harmless grouped rules, 3 titles": ("labels", [(rf"(?:mail|inbox{i})+ client", "m") for i in range(400)],
                                             ["Inbox - Mail client", "main.py", "bash"]),
    "10000 harmless grouped rules, 3 titles": ("labels",
                                               [(rf"(?:mail|inbox{i})+ client", "m") for i in range(10_000)],
                                               ["Inbox - Mail client", "main.py", "bash"]),
    "400 hyphen-word rules, 200 titles": ("labels", [(rf"\bword{i}(?:[-.]\w+)*\b", "w") for i in range(400)],
                                          [f"word{i % 50}-draft.v{i % 7}" for i in range(200)]),
    "400 plain rules, 200 titles": ("labels", [(rf"\bword{i}\b", "w") for i in range(400)],
                                    [f"window title number {i} - word{i % 50}" for i in range(200)]),
    "2000 plain rules, 300 titles": ("labels", [(rf"\bword{i}\b", "w") for i in range(2000)],
                                     [f"window title number {i} - word{i % 2300}" for i in range(300)]),
    "40 mixed title rules, 1000 titles": ("labels",
                                          [(rf"^.*\b{w}\b", w) for w in ("inbox", "mail", "draft", "reply")] * 5 +
                                          [(rf"(?i)(?:{w})\s*-\s*\w+$", w) for w in ("code", "term", "chat", "docs")] * 5,
                                          [f"{w} {i} - {a}" for i in range(250) for w, a in
                                           (("inbox", "Mail"), ("main.py", "Code"), ("ana", "Chat"), ("x", "y"))]),
}
# Cases that Python's re alone finishes quickly: measured beside it.
RE_PEER = {"400 harmless grouped rules, 3 titles", "400 hyphen-word rules, 200 titles",
           "400 plain rules, 200 titles", "2000 plain rules, 300 titles",
           "40 mixed title rules, 1000 titles"}


def child(name):
    import numpy as np

    import CorvantisIntegratedModule as cim

    entry, rules, texts = CASES[name]
    ticks = 0
    stop = threading.Event()

    def tick():
        nonlocal ticks
        while not stop.wait(0.01):
            ticks += 1

    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline) if entry in ("labels", "features") else None
    if p is not None:
        from sklearn.feature_extraction.text import TfidfVectorizer
        p.hashing_vectorizer, p.n_hash_dim, p.tfidf, p.vocab_size = None, 256, TfidfVectorizer(max_features=70), 1
        p.model2 = p.model3 = None
    manager = None
    if entry in ("training", "advanced"):
        import os
        import ssl
        import tempfile
        os.chdir(tempfile.mkdtemp())
        os.environ["CIM_DB_DIR"] = os.getcwd()
        with contextlib.redirect_stdout(io.StringIO()):
            p = cim.IntegratedPipeline(ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER),
                                       client_ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT),
                                       secret_key="k" * 64)
            p.autonomous = True
            p.transformer_training_epochs, p.mlp_training_epochs, p.lstm_training_epochs = 1, 5, 1
            if entry == "advanced":
                words = {"code": ["editor", "python", "debug"], "mail": ["inbox", "message", "reply"]}
                train = [(f"{w} {v} window", lab) for lab, ws in words.items() for w in ws for v in ws]
                with open("labels.csv", "w") as f:
                    f.write("title,label\n" + "".join(f"{t},{lab}\n" for t, lab in train))
                p.integrated_training(titles=[t for t, _ in train],
                                      rules=[(w, lab) for lab, ws in words.items() for w in ws],
                                      label_map={"code": 0, "mail": 1})
                manager = cim.PipelinePredictionManager(p, "labels.csv")
    thread = threading.Thread(target=tick, daemon=True)
    thread.start()
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        if entry == "labels":
            p.auto_generate_labels_from_texts(rules, texts)
        elif entry == "features":
            p.mlp_training_features(rules, texts)
        elif entry == "training":
            p.integrated_training(titles=texts, rules=rules, label_map={"m": 0, "x": 1})
        else:
            manager.advanced_prediction_method(texts, {"code": 0, "mail": 1}, rules)
    took = time.perf_counter() - t0
    stop.set()
    thread.join()
    re_took = None
    if name in RE_PEER:
        import re
        re.purge()  # re compiles the rules afresh, as the call above did
        t0 = time.perf_counter()
        compiled = [(re.compile(pattern), label) for pattern, label in rules]
        want = [next((label for c, label in compiled if c.search(t.lower())), "other") for t in texts]
        re_took = time.perf_counter() - t0
        with contextlib.redirect_stdout(io.StringIO()):
            assert p.auto_generate_labels_from_texts(rules, texts) == want
    print(json.dumps({"seconds": took, "ticks": ticks, "re_seconds": re_took}))
    del np


def main():
    cap = float(sys.argv[1]) if len(sys.argv) > 1 else 40.0
    print(f"{'case':42s} {'seconds':>9s} {'ticks':>7s} {'ticks/s':>8s} {'re alone':>9s} {'ratio':>6s}")
    part = sys.argv[2] if len(sys.argv) > 2 else ""
    for name in (n for n in CASES if part in n):
        t0 = time.perf_counter()
        try:
            done = subprocess.run([sys.executable, __file__, "--child", name], capture_output=True, text=True,
                                  timeout=cap)
            line = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
            if done.returncode != 0 or not line.startswith("{"):
                print(f"{name:42s} failed: {done.stderr.strip().splitlines()[-1:]}")
                continue
            got = json.loads(line)
            rate = got["ticks"] / got["seconds"] if got["seconds"] > 0.05 else float("nan")
            peer = ""
            if got.get("re_seconds") is not None:
                peer = f" {got['re_seconds']:9.3f} {got['seconds'] / got['re_seconds']:5.1f}x"
            print(f"{name:42s} {got['seconds']:9.2f} {got['ticks']:7d} {rate:8.0f}{peer}")
        except subprocess.TimeoutExpired:
            print(f"{name:42s} {'> %.0f' % cap:>9s} {'-':>7s} {'-':>8s}   (wall {time.perf_counter() - t0:.0f} s)")
        sys.stdout.flush()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
