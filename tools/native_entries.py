"""Census of the native entries of every source group, and whether each one goes through the
exit door (cim::NativeRoad, core/pyutil.hpp).

An entry is a function, method or property accessor the bindings hand to Python: `.def(...)`,
`.def_static(...)`, `def_plain(...)`, `def_plain_classmethod(...)`, a group's own attaching helper
(deploy's `add_method`, the pipeline's `def_method`), a method bound on a RoadClass binder (a
LinkClass, a StorageClass), a `py::cpp_function(...)` handed out, and every property binding
(`.def_property*`, `.def_readwrite`, `.def_readonly`, ...). The door is read where it is built:

    - a `py::call_guard<NativeRoad>` in the entry's own arguments;
    - a helper that builds it (`def_method`, `add_method`, `RoadClass::def`, `road_accessor`): the
      helper's definition is read too, and a helper whose binding call lacks the guard gives the
      door to none of its entries (and is named);
    - a property's accessor made with road_accessor (pybind11 drops a call_guard handed to
      def_property itself), or a guarded `py::cpp_function`.

For each entry the body is looked up (the lambda, or the named function's definition in the
sources, followed through the functions it calls, a few levels deep) and marked:

    G   goes through the door
    R   releases the interpreter lock (MaybeRelease, CryptoRelease and their wrappers)
    P   calls back into Python (attribute calls, imports, console and log lines, callbacks)

    python tools/native_entries.py [--all] [src/serving src/agents/queue ...]

Prints a table per group, then the entries without the door (every entry with --all), then the
helpers and exemptions at fault. Exits with 1 when an entry has no door and EXEMPT does not name
it, when a helper lost its guard, or when an exemption does not name exactly one entry (a lambda
is named by the function it is written in, so a second lambda there, or an exemption left behind,
fails). Every entry takes the door, not only those marked R or P: the marks come from a reading of
the sources by name, which can miss a call made through another object, and the door costs an
atomic or two. The one exception the census checks itself: a property exempt as a "plain read"
must have an accessor the reading marks neither R nor P.
"""
import bisect
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GROUPS = ["src"]

# The entries that stay outside the door, each with why: (file, entry). An entry is named by its
# Python name; a handed-out function by its target (`<&target>`) or, for a lambda, by the function
# it is written in (`<lambda in f>`); a property as `property <name>`. Each names exactly one entry.
# A road holds the program's exit for up to its bound while it runs, so what lives as long as its
# object, or is the exit itself, stays outside the door.
EXEMPT = {
    ("src/agents/queue/bind_threaded_queue.cpp", "_worker"):
        "a queue's worker loop lives as long as the queue: it takes the door per step inside",
    ("src/agents/queue/bind_threaded_queue.cpp", "publish"):
        "a blocking publish waits for a worker the exit parks: it takes the door per step inside",
    ("src/agents/fallback/server.cpp", "<lambda in server_loop>"):
        "a connection's thread body: the server's stop at exit ends it before the door's wait",
    ("src/agents/fallback/server.cpp", "<lambda in start_server>"):
        "the server's accept loop: the server's stop at exit ends it before the door's wait",
    ("src/pipeline/facade/batcher.cpp", "_process_batches"):
        "the batch thread's loop parks between bursts; the batcher's exit hook stops it",
    ("src/pipeline/facade/batcher.cpp", "<&stop_batch_threads>"): "an exit hook: it waits for the batch threads",
    ("src/storage/bind_storage_deferred.cpp", "<&flush_at_exit>"): "an exit hook: it writes what is queued",
    ("src/agents/link/link_server.cpp", "<lambda in stop_at_exit>"): "the exit hook that stops the link's servers",
    ("src/core/pyutil.cpp", "<&on_exit>"): "the exit hook that waits for the roads in flight",
    ("src/pipeline/training/lstm.cpp", "<lambda in extract_cache_samples>"):
        "a sort key, called only inside the road that makes it",
}

# The helpers that build an entry's door for it: name -> how their definition is found.
HELPERS = {
    "def_method": "function",       # the pipeline's: cls.<name> = a guarded cpp_function
    "add_method": "function",       # the deployment's
    "road_accessor": "function",    # a property accessor as a guarded cpp_function
    "RoadClass::def": "member",     # every method and constructor a RoadClass binds
}

METHODS = r"def|def_static|def_property|def_property_readonly|def_property_static|def_property_readonly_static" \
          r"|def_readwrite|def_readonly|def_readwrite_static|def_readonly_static"
# The helpers that hand their callers' extras (the guard among them) to pybind11: their callers'
# arguments are read instead of their definitions.
FORWARDING = {"def_plain", "def_plain_classmethod"}

BIND = re.compile(r"\.(%s)\s*\(|(?<![\w:])(def_plain|def_plain_classmethod|add_method)\s*\(" % METHODS
                  + r"|(?<![\w])((?:pipeline::)?def_method)\s*\(|(py::cpp_function)(?:\s+\w+)?\s*\(")
PROPERTY_KINDS = {"def_property", "def_property_readonly", "def_property_static", "def_property_readonly_static",
                  "def_readwrite", "def_readonly", "def_readwrite_static", "def_readonly_static"}
GUARD = re.compile(r"\s*(?:py::|pybind11::)?call_guard\s*<\s*(?:cim::)?NativeRoad\s*>\s*\(\s*\)\s*")
ACCESSOR = re.compile(r"\s*(?:cim::)?road_accessor\s*\(")
RELEASE = re.compile(r"\bMaybeRelease\b|\bCryptoRelease\b|gil_scoped_release|\bwithout_gil\b|PyEval_SaveThread")
PYTHON = re.compile(r"\.attr\(|py::module_::import|\bprint_line\(|PyObject_Call|\bguarded\(|\blogger\(\)|\blog_at\(|"
                    r"\bpkg_attr\(|\bcallback\(|PyImport_")
CALLED = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "static_cast", "reinterpret_cast",
            "const_cast", "dynamic_cast", "decltype", "alignof", "noexcept", "throw", "new", "delete"}
DEFINITION = re.compile(r"\b([A-Za-z_]\w*)\s*\(")
AFTER_PARAMETERS = re.compile(r"\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:->\s*[\w:<>,\s*&]+?\s*)?\{")
LITERALS = re.compile(r'//[^\n]*|/\*.*?\*/|\bR"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|(?<![\w])\'(?:\\.|[^\'\\\n])*\'',
                      re.S)
ROAD_TYPES = re.compile(r"using\s+(\w+)\s*=\s*(\w+)")


class Source:
    """One file: its text, the same text with comments and literals blanked (offsets kept), the
    matching bracket of every bracket, and the spans of its function definitions."""

    def __init__(self, rel, text):
        self.rel, self.text = rel, text
        self.newlines = [m.start() for m in re.finditer("\n", text)]
        self.code = LITERALS.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), self.text)
        self.match = {}
        stack = []
        for m in re.finditer(r"[(){}\[\]]", self.code):
            c = m.group(0)
            if c in "({[":
                stack.append(m.start())
            elif stack:
                self.match[stack.pop()] = m.start()
        self.functions = []  # (name, body start, body end), in order
        for m in DEFINITION.finditer(self.code):
            if m.group(1) in KEYWORDS:
                continue
            c = self.match.get(m.end() - 1)
            tail = c is not None and AFTER_PARAMETERS.match(self.code, c + 1)
            if not tail:
                continue  # a call whose arguments hold a lambda, not a definition
            b = tail.end() - 1
            self.functions.append((m.group(1), b, self.match.get(b, len(self.code))))

    def closing(self, o):
        return self.match.get(o, len(self.code))

    def line(self, at):
        return bisect.bisect_left(self.newlines, at) + 1

    def enclosing(self, at):
        """The innermost named function whose body holds `at`."""
        best = None
        for name, b, e in self.functions:
            if b < at < e and (best is None or b > best[1]):
                best = (name, b, e)
        return best[0] if best else "file scope"


def split_args(src, o, c):
    """The top-level arguments of the call whose parentheses are at o and c: (start, end) pairs."""
    parts, start, i = [], o + 1, o + 1
    code = src.code
    while i < c:
        ch = code[i]
        if ch in "({[":
            i = src.closing(i) + 1
            continue
        if ch == "<":
            # a template argument list (call_guard<A, B>): skip to its end when it closes before the next ')'
            m = re.match(r"<[^<>()]*(?:<[^<>()]*>[^<>()]*)*>", code[i:c])
            if m and re.search(r"[\w:]\s*$", code[start:i]):
                i += m.end()
                continue
        if ch == ",":
            parts.append((start, i))
            start = i + 1
        i += 1
    if code[start:c].strip():
        parts.append((start, c))
    return parts


_PARSED = {}  # (relative path, text) -> Source: a tree read again parses only the files that changed


def source(root, path):
    rel = path.relative_to(root).as_posix()
    text = path.read_text(encoding="utf-8")
    key = (rel, text)
    if key not in _PARSED:
        _PARSED[key] = Source(rel, text)
    return _PARSED[key]


class Tree:
    """The sources of a checkout, each read once."""

    def __init__(self, root=ROOT, groups=GROUPS):
        self.root = Path(root)
        self.files = []
        for g in groups:
            base = self.root / g
            paths = [base] if base.is_file() else sorted(p for p in base.rglob("*") if p.suffix in (".cpp", ".hpp"))
            self.files += [source(self.root, p) for p in paths]
        core = self.root / "src" / "core"
        known = {s.rel for s in self.files}
        self.index_files = self.files + [source(self.root, p) for p in sorted(core.glob("*.[ch]pp"))
                                         if p.relative_to(self.root).as_posix() not in known]
        self.bodies = {}
        for s in self.index_files:
            for name, b, e in s.functions:
                self.bodies.setdefault(name, []).append(s.code[b:e + 1])
        self._marks = {}

    # ---- what a body does
    def direct(self, name):
        key = ("direct", name)
        if key not in self._marks:
            text = "\n".join(self.bodies.get(name, []))
            marks = set()
            if RELEASE.search(text):
                marks.add("R")
            if PYTHON.search(text):
                marks.add("P")
            self._marks[key] = (frozenset(marks), frozenset(set(CALLED.findall(text)) - KEYWORDS))
        return self._marks[key]

    def effects(self, body, depth=3):
        marks = set()
        if RELEASE.search(body):
            marks.add("R")
        if PYTHON.search(body):
            marks.add("P")
        frontier, seen = set(CALLED.findall(body)) - KEYWORDS, set()
        for _ in range(depth):
            if marks == {"R", "P"} or not frontier:
                break
            seen |= frontier
            nxt = set()
            for name in frontier:
                m, called = self.direct(name)
                marks |= m
                nxt |= called
            frontier = nxt - seen
        return marks

    # ---- the helpers that carry the door
    def helper_faults(self):
        """name -> what is wrong with the helper's definition (absent when it carries the guard)."""
        if "helpers" not in self._marks:
            self._marks["helpers"] = self._helper_faults()
        return self._marks["helpers"]

    def _helper_faults(self):
        faults = {}
        for name, how in HELPERS.items():
            if how == "function":
                found = [(s, b, e) for s in self.index_files for n, b, e in s.functions if n == name]
                if not found:
                    faults[name] = "its definition was not found"
                    continue
                for s, b, e in found:
                    why = unguarded_builds(s, b, e, r"\bcpp_function\b(?:\s+\w+)?\s*\(")
                    if why:
                        faults[name] = f"{s.rel}:{s.line(b)}: {why}"
            else:
                cls, member = name.split("::")
                hits = [(s, m) for s in self.index_files
                        for m in re.finditer(r"\bclass\s+%s\b[^;{]*\{" % cls, s.code)]
                if not hits:
                    faults[name] = "its class was not found"
                    continue
                s, m = hits[0]
                b = m.end() - 1
                e = s.closing(b)
                members = [(b2, e2) for n, b2, e2 in s.functions if n == member and b < b2 < e]
                if not members:
                    faults[name] = f"{s.rel}: {cls} defines no {member}"
                for b2, e2 in members:
                    why = unguarded_builds(s, b2, e2, r"\bBase::%s\s*\(" % member)
                    if why:
                        faults[name] = f"{s.rel}:{s.line(b2)}: {why}"
        return faults

    def road_types(self):
        """RoadClass and the aliases of it (a LinkClass, a StorageClass)."""
        names = {"RoadClass"}
        pairs = [m.groups() for s in self.files for m in ROAD_TYPES.finditer(s.code)]
        grew = True
        while grew:
            grew = False
            for alias, target in pairs:
                if target in names and alias not in names:
                    names.add(alias)
                    grew = True
        return names


def guarded(src, o, c):
    """True when one of the call's own arguments (not a lambda's inner code) is the guard."""
    return any(GUARD.fullmatch(src.code, a, e) for a, e in split_args(src, o, c))


def unguarded_builds(src, b, e, build):
    """Why the body [b, e] of a helper does not give the door to what it binds, or None."""
    calls = list(re.finditer(build, src.code[b:e]))
    if not calls:
        return "it binds nothing the census can read"
    for m in calls:
        o = b + m.end() - 1
        if not guarded(src, o, src.closing(o)):
            return f"line {src.line(b + m.start())} binds without call_guard<NativeRoad>"
    return None


def cpp_function_at(src, a):
    """The parentheses of a `py::cpp_function(...)` that starts the argument at a, or None."""
    m = re.compile(r"\s*py::cpp_function\s*\(").match(src.code, a)
    return (m.end() - 1, src.closing(m.end() - 1)) if m else None


def road_receivers(src, types):
    """Names that hold a RoadClass binder in this file (declared objects and parameters)."""
    kinds = "|".join(sorted(types))
    return set(re.findall(r"\b(?:%s)(?:<[^;{}()]*?>)?\s*&?\s*(\w+)\s*[(=;,)]" % kinds, src.code))


def receiver(src, at):
    """Text of the object a `.def` at `at` is called on: back to the start of its expression."""
    code, depth, i = src.code, 0, at - 1
    while i >= 0:
        c = code[i]
        if c in ")]":
            depth += 1
        elif c in "([":
            if depth == 0:
                break
            depth -= 1
        elif c in ";{}," and depth == 0:
            break
        i -= 1
    return code[i + 1:at].strip()


def body_of(tree, src, a, e):
    """The code an argument runs: a lambda's text, or the named function's definitions."""
    text = src.code[a:e]
    lam = text.find("[")
    target = re.search(r"&([\w:]+)", text)
    if lam >= 0 and (target is None or lam < target.start()):
        return text[lam:]
    if target:
        return "\n".join(tree.bodies.get(target.group(1).split("::")[-1], []))
    return text


def scan(groups=GROUPS, root=ROOT, tree=None, marks=True, exemptions=None):
    """Every entry of the given groups: a list of rows (dicts). With marks=False only the exempt
    entries are read for what they do (the door does not depend on it)."""
    tree = tree or Tree(root, groups)
    exemptions = EXEMPT if exemptions is None else exemptions
    faults = tree.helper_faults()
    types = tree.road_types()
    helper_spans = {}
    for s in tree.index_files:
        helper_spans[s.rel] = [(b, e) for n, b, e in s.functions if n in HELPERS or n in FORWARDING]
        for m in re.finditer(r"\bclass\s+RoadClass\b[^;{]*\{", s.code):
            helper_spans[s.rel].append((m.end() - 1, s.closing(m.end() - 1)))
    rows = []
    for s in tree.files:
        roads = road_receivers(s, types)
        spans = helper_spans.get(s.rel, [])
        for m in BIND.finditer(s.code):
            at = m.start()
            if any(b < at < e for b, e in spans) or re.search(r"\b(?:void|auto)\s*$", s.code[max(0, at - 30):at]):
                continue  # a helper's own binding call (checked as the helper), or a helper's declaration
            kind = next(g for g in m.groups() if g)
            o = m.end() - 1
            c = s.closing(o)
            if AFTER_PARAMETERS.match(s.code, c + 1):
                continue  # a definition (`py::cpp_function road_accessor(...) {`), not a binding
            args = split_args(s, o, c)
            arg_code = s.code[o + 1:c]
            # a free helper takes the class first: (cls, "name", f, ...); a method: ("name", f, ...)
            at_name = 1 if kind in ("def_plain", "def_plain_classmethod", "add_method", "def_method",
                                    "pipeline::def_method") else 0
            first = s.text[args[at_name][0]:args[at_name][1]].strip() if len(args) > at_name else ""
            name = re.fullmatch(r'"([^"]+)"', first)
            row = {"group": group_of(s.rel), "file": s.rel, "line": s.line(at), "kind": kind}
            if kind in PROPERTY_KINDS:
                row["name"] = "property " + (name.group(1) if name else first)
                accessors = args[1:3] if kind.startswith("def_property") and not kind.startswith("def_property_readonly") \
                    else args[1:2]
                accessors = [(a, e) for a, e in accessors
                             if not re.fullmatch(r"\s*(?:nullptr|py::none\(\)|py::cpp_function\(\))\s*", s.code[a:e])]
                if kind.startswith(("def_readwrite", "def_readonly")):
                    door, body = False, ""
                else:
                    door = bool(accessors) and all(
                        (ACCESSOR.match(s.code[a:e]) and "road_accessor" not in faults)
                        or (cpp_function_at(s, a) is not None and guarded(s, *cpp_function_at(s, a)))
                        for a, e in accessors)
                    body = "\n".join(body_of(tree, s, a, e) for a, e in accessors)
                row["readable"] = bool(accessors) and not kind.startswith(("def_readwrite", "def_readonly"))
            else:
                if kind == "py::cpp_function":
                    target = re.match(r"\s*&([\w:]+)", arg_code)
                    row["name"] = ("<&" + target.group(1).split("::")[-1] + ">" if target
                                   else "<lambda in %s>" % s.enclosing(at))
                elif re.match(r"\s*py::(init|pickle)\b", arg_code) or not name:
                    row["name"] = "__init__" if re.match(r"\s*py::init\b", arg_code) else "<" + kind + ">"
                else:
                    row["name"] = name.group(1)
                door = guarded(s, o, c)
                helper = {"def_method": "def_method", "pipeline::def_method": "def_method",
                          "add_method": "add_method"}.get(kind)
                if helper:
                    door = helper not in faults
                elif kind == "def" and not door:
                    head = re.match(r"[\w:]+(?:<[^>]*>)?", receiver(s, at))
                    on_road = bool(head and (head.group(0) in roads or any("<%s>" % t in head.group(0) for t in types)))
                    door = on_road and "RoadClass::def" not in faults
                if kind == "py::cpp_function" or not name:
                    fn = args[0] if args else None  # the function, or a py::init(...)
                else:
                    fn = args[at_name + 1] if len(args) > at_name + 1 else None
                body = body_of(tree, s, *fn) if fn else ""
            found = tree.effects(body) if marks or (row["file"], row["name"]) in exemptions else set()
            row.update(door=door, releases="R" in found, python="P" in found)
            rows.append(row)
    return rows


def group_of(rel):
    """src/agents/link/x.cpp -> agents/link; src/core/x.cpp -> core."""
    parts = rel.split("/")[1:-1]
    return "/".join(parts[:2]) or "."


def exempt(row):
    """Why the entry stays outside the door, or None."""
    return EXEMPT.get((row["file"], row["name"]))


def faults(rows, tree=None, exemptions=None, scanned_all=True):
    """Everything the census refuses, one line each (empty when the tree passes)."""
    exemptions = EXEMPT if exemptions is None else exemptions
    out = []
    if tree is not None:
        out += [f"helper {name} lost the door: {why}" for name, why in sorted(tree.helper_faults().items())]
    named = {}
    for r in rows:
        named.setdefault((r["file"], r["name"]), []).append(r)
    for key, why in exemptions.items():
        hits = named.get(key, [])
        if not why.strip():
            out.append(f"exemption {key[0]} {key[1]} gives no reason")
        if len(hits) > 1:
            out.append(f"exemption {key[0]} {key[1]} names {len(hits)} entries (lines "
                       + ", ".join(str(r["line"]) for r in hits) + "): an exemption names one")
        elif not hits and scanned_all:
            out.append(f"exemption {key[0]} {key[1]} names no entry")
        for r in hits:
            if why.startswith("plain read") and (not r.get("readable") or r["releases"] or r["python"]):
                out.append(f"{r['file']}:{r['line']} {r['name']} is exempt as a plain read, but its accessor "
                           + ("cannot be read" if not r.get("readable") else "releases the lock or calls Python"))
    for r in rows:
        if not r["door"] and (r["file"], r["name"]) not in exemptions:
            out.append(f"{r['file']}:{r['line']} {r['kind']} {r['name']} has no door")
    return out


def main(argv):
    show_all = "--all" in argv
    groups = [a.rstrip("/") for a in argv if not a.startswith("--")] or GROUPS
    tree = Tree(ROOT, groups)
    rows = scan(groups, tree=tree)
    problems = faults(rows, tree, scanned_all=groups == GROUPS)
    missing = [r for r in rows if not r["door"] and not exempt(r)]
    print(f"{'group':24} {'entries':>7} {'props':>5} {'release/py':>10} {'door':>5} {'exempt':>6} {'missing':>7}")
    for g in sorted({r["group"] for r in rows}):
        rs = [r for r in rows if r["group"] == g]
        print(f"{g:24} {len(rs):7} {sum(r['kind'] in PROPERTY_KINDS for r in rs):5} "
              f"{sum(r['releases'] or r['python'] for r in rs):10} "
              f"{sum(r['door'] for r in rs):5} {sum(bool(not r['door'] and exempt(r)) for r in rs):6} "
              f"{sum(r in missing for r in rs):7}")
    for r in rows:
        if show_all or not r["door"]:
            flags = ("G" if r["door"] else "-") + ("R" if r["releases"] else "-") + ("P" if r["python"] else "-")
            why = exempt(r) if not r["door"] else None
            note = f" (exempt: {why})" if why else ("" if r["door"] else " MISSING")
            print(f"{flags} {r['file']}:{r['line']} {r['kind']} {r['name']}{note}")
    for p in problems:
        print("FAULT " + p)
    props = [r for r in rows if r["kind"] in PROPERTY_KINDS]
    print(f"{len(rows)} entries ({len(props)} property bindings): {sum(r['door'] for r in rows)} with the door, "
          f"{sum(r['releases'] for r in rows)} release the lock, {sum(r['python'] for r in rows)} call Python, "
          f"{len(missing)} without the door and not exempt, {len(problems)} faults", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
