"""List the native entries a group of binding sources defines, and whether each one goes
through the exit door (cim::NativeRoad, core/pyutil.hpp).

An entry is a function or method the bindings hand to Python: `.def(...)`, `.def_static(...)`,
`def_plain(...)`, `def_plain_classmethod(...)`, a group's own attaching helper (deploy's
`add_method`, the pipeline's `def_method`, which add the door themselves) and a
`py::cpp_function(...)` handed out. For each one the body is looked up (the lambda, or the
named function's definition in the sources, followed through the functions it calls, a few
levels deep) and marked for what it does there:

    G   goes through the door (a call guard, or the attaching helper's)
    R   releases the interpreter lock (MaybeRelease and its wrappers)
    P   calls back into Python (attribute calls, imports, console and log lines, callbacks)

    python tools/native_entries.py [--all] [src/serving src/agents/queue ...]

Without --all only the entries without the door are printed. Exits with 1 when an entry has
no door and is not one of the long-lived loops named in LOOPS (which take the door per step
inside their bodies instead) or a server's thread body. Every entry takes the door, not only
those marked R or P here: the marks come from a reading of the sources by name, which can
miss a call made through another object, and the door costs an atomic or two.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUPS = ["src/serving", "src/agents/queue", "src/agents/deploy", "src/agents/fallback", "src/agents/nodes",
          "src/models", "src/spiking", "src/prediction"]

# Loops that live as long as their object runs (a queue's worker) and waits for another thread's
# answer (a blocking publish, which the parked workers never answer once the exit began): a door
# around the whole body would hold the program's exit for its full bound, so they enter the
# door for each step that calls into Python and wait outside it. (file, entry name)
LOOPS = {("src/agents/queue/bind_threaded_queue.cpp", "_worker"),
         ("src/agents/queue/bind_threaded_queue.cpp", "publish")}
# Thread bodies handed to the interpreter's threads by a server, stopped by the server's stop at
# exit (the link's stop_at_exit) before the door's wait runs.
THREAD_BODIES = {"src/agents/fallback/server.cpp"}

BIND = re.compile(r"(?:\.def|\.def_static|(?<![\w:])def_plain|(?<![\w:])def_plain_classmethod|(?<![\w:])add_method"
                  r"|(?<![\w:])(?:pipeline::)?def_method|py::cpp_function)\s*\(")
HELPERS_WITH_DOOR = {"add_method", "def_method", "pipeline::def_method"}
RELEASE = re.compile(r"\bMaybeRelease\b|gil_scoped_release|\bwithout_gil\b|PyEval_SaveThread")
PYTHON = re.compile(r"\.attr\(|py::module_::import|\bprint_line\(|PyObject_Call|\bguarded\(|\blogger\(\)|\blog_at\(|"
                    r"\bpkg_attr\(|\bcallback\(|PyImport_")
CALLED = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "static_cast", "reinterpret_cast",
            "const_cast", "dynamic_cast", "decltype", "alignof", "noexcept", "throw", "new", "delete"}


def code_mask(src):
    """True for every character that is code (not a comment, string or character literal)."""
    mask = [True] * len(src)
    i, n = 0, len(src)

    def blank(a, b):
        for k in range(a, min(b, n)):
            mask[k] = False

    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(]*)\(', src[i:])
            j = src.find(")" + m.group(1) + '"', i) + len(m.group(1)) + 2
        elif c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            j += 1
        else:
            i += 1
            continue
        blank(i, j)
        i = j
    return mask


def matching(src, mask, o, open_c="(", close_c=")"):
    depth = 0
    for j in range(o, len(src)):
        if mask[j]:
            if src[j] == open_c:
                depth += 1
            elif src[j] == close_c:
                depth -= 1
                if depth == 0:
                    return j
    return len(src)


def entries(src):
    """(line, kind, name, argument text) of every binding call that is code."""
    mask = code_mask(src)
    for m in BIND.finditer(src):
        if not mask[m.start()] or re.search(r"\b(?:void|auto)\s*$", src[max(0, m.start() - 30):m.start()]):
            continue
        o = m.end() - 1
        c = matching(src, mask, o)
        args = src[o + 1:c]
        kind = m.group(0).rstrip("( ").lstrip(".")
        name = re.search(r'"([^"]+)"', args)
        if kind == "py::cpp_function" or re.match(r"\s*py::(init|pickle)\b", args) or not name:
            label = "__init__" if "py::init" in args else "<" + kind + ">"
        else:
            label = name.group(1)
        yield src.count("\n", 0, m.start()) + 1, kind, label, args


def index_functions(paths):
    """Function name -> list of bodies, over the given sources."""
    found = {}
    for p in paths:
        src = open(p, encoding="utf-8").read()
        mask = code_mask(src)
        for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\([^;{}]*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?\{",
                             src):
            if not mask[m.start()] or m.group(1) in KEYWORDS:
                continue
            b = src.index("{", m.end() - 1)
            found.setdefault(m.group(1), []).append(src[b:matching(src, mask, b, "{", "}") + 1])
    return found


def effects(body, functions, depth=3, seen=None):
    seen = set() if seen is None else seen
    marks = set()
    if RELEASE.search(body):
        marks.add("R")
    if PYTHON.search(body):
        marks.add("P")
    if depth == 0 or marks == {"R", "P"}:
        return marks
    for name in set(CALLED.findall(body)) - KEYWORDS - seen:
        seen.add(name)
        for inner in functions.get(name, []):
            marks |= effects(inner, functions, depth - 1, seen)
    return marks


def scan(groups=GROUPS):
    sources = []
    for g in groups:
        for folder, _, files in os.walk(os.path.join(ROOT, g)):
            sources += [os.path.join(folder, f) for f in sorted(files) if f.endswith((".cpp", ".hpp"))]
    functions = index_functions(sources + [os.path.join(ROOT, "src/core", f) for f in os.listdir(os.path.join(ROOT, "src/core"))
                                           if f.endswith(".cpp")])
    rows = []
    for p in sources:
        rel = os.path.relpath(p, ROOT)
        src = open(p, encoding="utf-8").read()
        for line, kind, name, args in entries(src):
            door = "NativeRoad" in args or kind in HELPERS_WITH_DOOR
            lam = args.find("[")
            target = re.search(r"&([\w:]+)", args)
            if lam >= 0 and (target is None or lam < target.start()):
                body = args[lam:]
            elif target:
                body = "\n".join(functions.get(target.group(1).split("::")[-1], []))
            else:
                body = args
            marks = effects(body, functions)
            rows.append({"file": rel, "line": line, "kind": kind, "name": name, "door": door,
                         "releases": "R" in marks, "python": "P" in marks})
    return rows


def exempt(row):
    return (row["file"], row["name"]) in LOOPS or (row["file"] in THREAD_BODIES and row["kind"] == "py::cpp_function")


def main(argv):
    show_all = "--all" in argv
    groups = [a.rstrip("/") for a in argv if not a.startswith("--")] or GROUPS
    rows = scan(groups)
    missing = []
    for r in rows:
        flags = ("G" if r["door"] else "-") + ("R" if r["releases"] else "-") + ("P" if r["python"] else "-")
        if not r["door"] and not exempt(r):
            missing.append(r)
        if show_all or not r["door"]:
            note = " (door per step inside)" if (r["file"], r["name"]) in LOOPS else (
                " (thread body: stopped at exit)" if exempt(r) else "")
            print(f"{flags} {r['file']}:{r['line']} {r['kind']} {r['name']}{note}")
    n = len(rows)
    print(f"{n} entries: {sum(r['door'] for r in rows)} with the door, "
          f"{sum(r['releases'] for r in rows)} release the lock, {sum(r['python'] for r in rows)} call Python, "
          f"{len(missing)} without the door", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
