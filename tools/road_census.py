"""Census of the native entries and their road guard, from the sources.

Every bound function or method (`.def`, `m.def`, `def_method`) is listed with whether its body,
followed through the functions it calls (found by name in the same source tree, so the answer
errs towards "yes"), releases the GIL (MaybeRelease, gil_scoped_release, without_gil, on_store)
or calls back into Python (attr(...)(...), module_attr/pkg_attr, print_line, logger, guarded,
a Python lock or sleep), and whether it carries the road guard (py::call_guard<NativeRoad>, a
RoadClass binder such as LinkClass or StorageClass, or the pipeline's def_method). The table
counts, per source group, the entries that need the guard and those that lack it.

    python3 tools/road_census.py [src-dir] [group-prefix ...]   # prefixes: list what lacks it

The classes bound through RoadClass are also checked at run time (tests/core/test_native_roads.py).
"""
import collections
import os
import re
import sys
ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
files = {}
for d, _, fs in os.walk(ROOT):
    for f in fs:
        if f.endswith((".cpp", ".hpp")):
            files[os.path.join(d, f)] = open(os.path.join(d, f)).read()

def strip_comments(s):
    s = re.sub(r"//[^\n]*", "", s)
    return re.sub(r"/\*.*?\*/", "", s, flags=re.S)

def body_at(s, i):
    """Text of the brace block starting at s[i] == '{'."""
    depth = 0
    for j in range(i, len(s)):
        if s[j] == "{": depth += 1
        elif s[j] == "}":
            depth -= 1
            if depth == 0: return s[i:j + 1]
    return s[i:]

def args_at(s, i):
    """Text of the parenthesised group starting at s[i] == '('."""
    depth = 0
    for j in range(i, len(s)):
        if s[j] == "(": depth += 1
        elif s[j] == ")":
            depth -= 1
            if depth == 0: return s[i:j + 1]
    return s[i:]

# function definitions: name -> [body]
defs = collections.defaultdict(list)
where = collections.defaultdict(set)
fdef = re.compile(r"(?m)^[ \t]*(?:static |inline |template <[^>]*>\s*)*[\w:<>,\*& ]+?[\s\*&](?:\w+::)*(\w+)\s*\(([^;{}]*?)\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[^{;]+)?\{")
for path, text in files.items():
    s = strip_comments(text)
    for m in fdef.finditer(s):
        name = m.group(1)
        if name in ("if", "for", "while", "switch", "catch", "return"): continue
        defs[name].append(s[m.end() - 1:m.end() - 1 + len(body_at(s, m.end() - 1))])
        where[name].add(path)

PY_CALL = re.compile(r"\.attr\([^()]*\)\s*\(|module_attr\(|pkg_attr\(|print_line\(|logger\(\)|py::print|guarded\(|\bcallback\(|PyObject_Call|PyLockHold|\bsleep\(|exchange\(|\)\)\(")
RELEASE = re.compile(r"MaybeRelease|gil_scoped_release|without_gil\(|on_store\(|PyEval_SaveThread")
call_re = re.compile(r"\b(\w+)\s*\(")
memo = {}
def touches(name, seen=None):
    if name in memo: return memo[name]
    seen = seen or set()
    if name in seen: return (False, False)
    seen.add(name)
    rel = py = False
    for b in defs.get(name, []):
        rel |= bool(RELEASE.search(b)); py |= bool(PY_CALL.search(b))
        for c in set(call_re.findall(b)):
            if c != name and c in defs and not (rel and py):
                r2, p2 = touches(c, seen)
                rel |= r2; py |= p2
    memo[name] = (rel, py)
    return memo[name]

def classify_body(text):
    rel, py = bool(RELEASE.search(text)), bool(PY_CALL.search(text))
    for c in set(call_re.findall(text)):
        if c in defs:
            r2, p2 = touches(c); rel |= r2; py |= p2
    return rel, py

rows = []
bind = re.compile(r'(\.def|\bdef_method|\bm\.def)\s*\(')
for path, text in sorted(files.items()):
    s = strip_comments(text)
    road_class = bool(re.search(r"\b(LinkClass|StorageClass|RoadClass<)", s)) or bool(re.search(r"using Cls = StorageClass", s))
    for m in bind.finditer(s):
        a = args_at(s, m.end() - 1)
        nm = re.search(r'"(\w+)"', a)
        if not nm:
            if "py::init" in a: nm_s = "__init__"
            else: continue
        else: nm_s = nm.group(1)
        guarded = "NativeRoad" in a or m.group(1) == "def_method" or road_class
        target = re.search(r"&(?:\w+::)*(\w+)", a)
        if "[" in a.split('"', 2)[-1][:80] and "](" in a:
            rel, py = classify_body(a)
        elif target:
            rel, py = classify_body(target.group(1) + "()") if target.group(1) in defs else (False, False)
            if target.group(1) in defs: rel, py = touches(target.group(1))
        else:
            rel, py = classify_body(a)
        rows.append((os.path.relpath(path, ROOT), nm_s, rel, py, guarded))

group = lambda p: "/".join(p.split("/")[:2]) if p.count("/") >= 2 else p.split("/")[0]
by = collections.defaultdict(list)
for r in rows: by[group(r[0])].append(r)
want = sys.argv[2:] or None
print(f"{'group':24} {'entries':>7} {'release/py':>10} {'guarded':>7} {'unguarded(release or py)':>24}")
for g in sorted(by):
    rs = by[g]
    need = [r for r in rs if r[2] or r[3]]
    miss = [r for r in need if not r[4]]
    print(f"{g:24} {len(rs):7} {len(need):10} {sum(r[4] for r in rs):7} {len(miss):24}")
    if want and any(g.startswith(w) for w in want):
        for r in miss: print("    UNGUARDED", r[0], r[1], "release" if r[2] else "", "python" if r[3] else "")
