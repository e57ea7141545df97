"""Census of the native entries of every source group, and whether each one goes through the
exit door (cim::NativeRoad, core/pyutil.hpp).

An entry is a function or method the bindings hand to Python: `.def(...)`, `.def_static(...)`,
`def_plain(...)`, `def_plain_classmethod(...)`, a group's own attaching helper (deploy's
`add_method`, the pipeline's `def_method`, which add the door themselves), a method bound on a
RoadClass binder (a LinkClass, a StorageClass: every method it binds is a road) and a
`py::cpp_function(...)` handed out. For each one the body is looked up (the lambda, or the
named function's definition in the sources, followed through the functions it calls, a few
levels deep) and marked for what it does there:

    G   goes through the door (a call guard, a RoadClass binder, or the attaching helper's)
    R   releases the interpreter lock (MaybeRelease and its wrappers)
    P   calls back into Python (attribute calls, imports, console and log lines, callbacks)

    python tools/native_entries.py [--all] [src/serving src/agents/queue ...]

Prints a table per group (entries, those that release the lock or call Python, those with the
door, those without it that EXEMPT does not name), then the entries without the door (every
entry with --all). Exits with 1 when an entry has no door and EXEMPT does not say why. Every
entry takes the door, not only those marked R or P here: the marks come from a reading of the
sources by name, which can miss a call made through another object, and the door costs an
atomic or two. Properties are not read here: the run-time walk in tests/core/test_native_roads.py
checks them on the RoadClass classes; elsewhere an accessor that waits or calls Python is made
with road_accessor (core/road.hpp).
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROUPS = ["src"]

# The entries that must not count as in flight, each with why. A road holds the program's exit for
# up to its bound while it runs, so what lives as long as its object, or is the exit itself, stays
# outside the door. (file, entry name; a handed-out function is named by its target or <lambda>)
EXEMPT = {
    ("src/agents/queue/bind_threaded_queue.cpp", "_worker"):
        "a queue's worker loop lives as long as the queue: it takes the door per step inside",
    ("src/agents/queue/bind_threaded_queue.cpp", "publish"):
        "a blocking publish waits for a worker the exit parks: it takes the door per step inside",
    ("src/agents/fallback/server.cpp", "<lambda>"):
        "a server's thread bodies: the server's stop at exit ends them before the door's wait",
    ("src/pipeline/facade/batcher.cpp", "_process_batches"):
        "the batch thread's loop parks between bursts; the batcher's exit hook stops it",
    ("src/pipeline/facade/batcher.cpp", "<&stop_batch_threads>"): "an exit hook: it waits for the batch threads",
    ("src/storage/bind_storage_deferred.cpp", "<&flush_at_exit>"): "an exit hook: it writes what is queued",
    ("src/agents/link/link_server.cpp", "<lambda>"): "the exit hook that stops the link's servers",
    ("src/core/pyutil.cpp", "<&on_exit>"): "the exit hook that waits for the roads in flight",
    ("src/pipeline/training/lstm.cpp", "<lambda>"): "a sort key, called only inside the road that makes it",
}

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
        if kind == "py::cpp_function":
            target = re.match(r"\s*&([\w:]+)", args)
            label = "<&" + target.group(1).split("::")[-1] + ">" if target else "<lambda>"
        elif re.match(r"\s*py::(init|pickle)\b", args) or not name:
            label = "__init__" if "py::init" in args else "<" + kind + ">"
        else:
            label = name.group(1)
        yield src.count("\n", 0, m.start()) + 1, kind, label, args, m.start()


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


ROAD_TYPES = re.compile(r"using\s+(\w+)\s*=\s*(\w+)")


def road_types(texts):
    """RoadClass and the aliases of it (a LinkClass, a StorageClass), over all the sources."""
    names = {"RoadClass"}
    pairs = [m.groups() for t in texts for m in ROAD_TYPES.finditer(t)]
    grew = True
    while grew:
        grew = False
        for alias, target in pairs:
            if target in names and alias not in names:
                names.add(alias)
                grew = True
    return names


def road_receivers(src, types):
    """Names that hold a RoadClass binder in this file (declared objects and parameters)."""
    kinds = "|".join(sorted(types))
    return set(re.findall(r"\b(?:%s)(?:<[^;{}()]*?>)?\s*&?\s*(\w+)\s*[(=;,)]" % kinds, src))


def receiver(src, mask, at):
    """Text of the object a `.def` at `at` is called on: back to the start of its expression."""
    depth, i = 0, at - 1
    while i >= 0:
        if mask[i]:
            c = src[i]
            if c in ")]":
                depth += 1
            elif c in "([":
                if depth == 0:
                    break
                depth -= 1
            elif c in ";{}," and depth == 0:
                break
        i -= 1
    return src[i + 1:at].strip()


def scan(groups=GROUPS):
    sources = []
    for g in groups:
        for folder, _, files in os.walk(os.path.join(ROOT, g)):
            sources += [os.path.join(folder, f) for f in sorted(files) if f.endswith((".cpp", ".hpp"))]
    functions = index_functions(sources + [os.path.join(ROOT, "src/core", f) for f in os.listdir(os.path.join(ROOT, "src/core"))
                                           if f.endswith(".cpp")])
    texts = {p: open(p, encoding="utf-8").read() for p in sources}
    types = road_types(texts.values())
    rows = []
    for p in sources:
        rel = os.path.relpath(p, ROOT)
        src = texts[p]
        mask = code_mask(src)
        roads = road_receivers(src, types)
        for line, kind, name, args, at in entries(src):
            obj = receiver(src, mask, at) if kind.startswith("def") else ""
            head = re.match(r"[\w:]+(?:<[^>]*>)?", obj)
            door = "NativeRoad" in args or kind in HELPERS_WITH_DOOR or bool(
                head and (head.group(0) in roads or any("<%s>" % t in head.group(0) for t in types)))
            lam = args.find("[")
            target = re.search(r"&([\w:]+)", args)
            if lam >= 0 and (target is None or lam < target.start()):
                body = args[lam:]
            elif target:
                body = "\n".join(functions.get(target.group(1).split("::")[-1], []))
            else:
                body = args
            marks = effects(body, functions)
            rows.append({"group": group_of(rel), "file": rel, "line": line, "kind": kind, "name": name, "door": door,
                         "releases": "R" in marks, "python": "P" in marks})
    return rows


def group_of(rel):
    """src/agents/link/x.cpp -> agents/link; src/core/x.cpp -> core."""
    parts = rel.split("/")[1:-1]
    return "/".join(parts[:2]) or "."


def exempt(row):
    """Why the entry stays outside the door, or None."""
    return EXEMPT.get((row["file"], row["name"]))


def main(argv):
    show_all = "--all" in argv
    groups = [a.rstrip("/") for a in argv if not a.startswith("--")] or GROUPS
    rows = scan(groups)
    missing = [r for r in rows if not r["door"] and not exempt(r)]
    print(f"{'group':24} {'entries':>7} {'release/py':>10} {'door':>5} {'exempt':>6} {'missing':>7}")
    for g in sorted({r["group"] for r in rows}):
        rs = [r for r in rows if r["group"] == g]
        print(f"{g:24} {len(rs):7} {sum(r['releases'] or r['python'] for r in rs):10} "
              f"{sum(r['door'] for r in rs):5} {sum(bool(not r['door'] and exempt(r)) for r in rs):6} "
              f"{sum(r in missing for r in rs):7}")
    for r in rows:
        if show_all or not r["door"]:
            flags = ("G" if r["door"] else "-") + ("R" if r["releases"] else "-") + ("P" if r["python"] else "-")
            why = exempt(r) if not r["door"] else None
            note = f" (exempt: {why})" if why else ("" if r["door"] else " MISSING")
            print(f"{flags} {r['file']}:{r['line']} {r['kind']} {r['name']}{note}")
    print(f"{len(rows)} entries: {sum(r['door'] for r in rows)} with the door, "
          f"{sum(r['releases'] for r in rows)} release the lock, {sum(r['python'] for r in rows)} call Python, "
          f"{len(missing)} without the door and not exempt", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
