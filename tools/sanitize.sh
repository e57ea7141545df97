#!/bin/sh
# Sanitizer run: build the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own folder, lay out a package tree around it there (the sources' own tree and its
# developer build stay untouched), run the test suite against that tree, then list every
# report the sanitizers wrote.
#   tools/sanitize.sh [pytest arguments]     (the tests/ folder unless a test path is given)
# SANITIZER=thread builds with ThreadSanitizer instead (build/sanitize-thread); PYTHON names
# the interpreter (`make sanitize` passes the checkout's .venv); CIM_JOBS sets the compile
# jobs and the test workers (every core by default, at most one per 2.5 GB of free memory).
# Exits non-zero when a test fails or when any report was written, passing tests included.
set -e
PY=${PYTHON:-python3}
# A sanitized test worker holds 1.3 to 2.3 GB: by default one worker per core, at most one per
# 2.5 GB the machine has free, so the kernel's OOM killer never ends a worker (which would read as
# a crashed test).
if [ -z "$CIM_JOBS" ]; then
    JOBS=$(nproc)
    free_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
    if [ -n "$free_kb" ]; then
        by_memory=$((free_kb / 2621440))
        [ "$by_memory" -ge 1 ] || by_memory=1
        [ "$by_memory" -ge "$JOBS" ] || JOBS=$by_memory
    fi
else
    JOBS=$CIM_JOBS
fi
CALLER=$(pwd)
# Test paths given relative to the caller's folder (or to the project's) are made absolute,
# since the tests run from /tmp.
for arg in "$@"; do
    shift
    path=${arg%%::*}
    case "$arg" in
        /*|-*) ;;
        *) if [ -e "$CALLER/$path" ]; then arg="$CALLER/$arg"
           elif [ -e "$(dirname "$0")/../$path" ]; then arg="$(cd "$(dirname "$0")/.." && pwd)/$arg"; fi ;;
    esac
    set -- "$@" "$arg"
done
cd "$(dirname "$0")/.."
ROOT=$(pwd)
if [ "${SANITIZER:-address}" = thread ]; then
    BUILD=build/sanitize-thread
    KINDS=thread
    RUNTIME=libtsan.so
else
    BUILD=build/sanitize
    KINDS=address,undefined
    RUNTIME=libasan.so
fi
PKG=$BUILD/pkg/CorvantisIntegratedModule
REPORTS=$ROOT/$BUILD/reports
# -O1 -g1: a unit compiles several times faster than at -O2 -g, the checks are the same, and
# the line tables name every frame of a report. The options go after the target's own -O2
# (the compile rule below), since the last -O wins.
OPT="-O1 -g1"
FLAGS="-fsanitize=$KINDS -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
[ "$KINDS" = thread ] || FLAGS="$FLAGS -fsanitize=float-cast-overflow"
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CCACHE_NOHASHDIR=1
# No link-time optimisation: it adds nothing to the checks and makes the link slow. A
# Release module is stripped after linking; CMAKE_STRIP=/bin/true keeps its symbols.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$KINDS" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$KINDS" -DCMAKE_STRIP=/bin/true \
    "-DCMAKE_CXX_COMPILE_OBJECT=<CMAKE_CXX_COMPILER> <DEFINES> <INCLUDES> <FLAGS> $OPT -o <OBJECT> -c <SOURCE>" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
SO=$(ls "$BUILD"/_core*.so)
if ! readelf -S "$SO" | grep -q '\.debug_line'; then
    echo "sanitize: $SO has no line tables: reports would name no source line" >&2
    exit 2
fi
rm -rf "$PKG"
mkdir -p "$PKG"
for f in src/CorvantisIntegratedModule/*; do
    case "$f" in *.so) ;; *) cp -R "$f" "$PKG/" ;; esac
done
cp "$SO" "$PKG/"
# UndefinedBehaviorSanitizer's runtime, loaded beside AddressSanitizer's, runs as its plug-in
# and then ignores the log_path of UBSAN_OPTIONS: its reports would go to stderr, which pytest
# drops for a passing test. Every interpreter started with this tree on its path (pytest, its
# workers, the tests' children) sets that runtime's report path before the extension loads.
rm -f "$BUILD/pkg/sitecustomize.py"
[ "$KINDS" = thread ] || cat > "$BUILD/pkg/sitecustomize.py" <<'END'
import ctypes
import os

for option in os.environ.get("UBSAN_OPTIONS", "").split(":"):
    if option.startswith("log_path="):
        ctypes.CDLL("libubsan.so.1").__sanitizer_set_report_path(option[len("log_path="):].encode())
END
# Without a test path among the arguments the whole suite runs: pytest would otherwise collect
# whatever lies in /tmp, where the tests run.
named=
for arg in "$@"; do case "$arg" in /*) [ -e "${arg%%::*}" ] && named=1 ;; esac; done
[ -n "$named" ] || set -- "$@" "$ROOT/tests"
# Every report goes to its own file (REPORTS/<kind>.<pid>), whatever pytest does with a
# process's output: a report in a passing test, a worker or a child process is kept too.
# UndefinedBehaviorSanitizer goes on after a report, so one run shows all of them; the run
# fails on them below. The interpreter is not built with the sanitizers: their runtimes come
# first. Python's own allocator is bypassed so that every object is checked; leaks of the
# interpreter are not ours. ThreadSanitizer would end a child forked from a threaded process
# as soon as it starts a thread; one test forks on purpose. Reports that come from the
# sanitizers' own runtimes, the C library or the uninstrumented interpreter rather than from
# this code are listed in tools/sanitize-<kind>.supp (asan, ubsan, tsan; each runtime has its
# own rule types).
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
supp() { [ -f "$ROOT/tools/sanitize-$1.supp" ] && echo ":suppressions=$ROOT/tools/sanitize-$1.supp"; }
cd /tmp
export LD_PRELOAD="$(g++ -print-file-name=$RUNTIME) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0:log_path=$REPORTS/asan$(supp asan)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:log_path=$REPORTS/ubsan$(supp ubsan)
export TSAN_OPTIONS=second_deadlock_stack=1:die_after_fork=0:log_path=$REPORTS/tsan$(supp tsan)
export PYTHONMALLOC=malloc
export PYTHONPATH="$ROOT/$BUILD/pkg"
# NumPy's OpenBLAS hands a product's parts to threads of its own and waits for them by spinning,
# which ThreadSanitizer does not see: each such product reads as a race between NumPy and the
# library. On one thread the product is the calling thread's own work.
if [ "$KINDS" = thread ]; then export OPENBLAS_NUM_THREADS=1; fi
# As `make test`: the tests that need the machine to themselves run after the others, alone.
# Idle workers take queued tests from busy ones, so the slow trainings at the end of the run
# are shared out instead of waiting behind one worker.
status=0
"$PY" -m pytest -q -p no:cacheprovider --import-mode=importlib -n "$JOBS" --dist worksteal -m "not serial" "$@" || status=$?
"$PY" -m pytest -q -p no:cacheprovider --import-mode=importlib -m serial "$@" || {
    rc=$?; [ $rc = 5 ] || status=$rc; }   # 5: no serial test among the paths given
unset LD_PRELOAD
found=$(ls "$REPORTS")
if [ -n "$found" ]; then
    echo
    echo "sanitize: $(echo "$found" | wc -l) report file(s) in $REPORTS:"
    for f in $found; do
        echo "== $REPORTS/$f"
        head -n 60 "$REPORTS/$f"
        [ "$(wc -l < "$REPORTS/$f")" -le 60 ] || echo "... (the rest in $REPORTS/$f)"
    done
    [ $status != 0 ] || status=1
else
    echo "sanitize: no report"
fi
exit $status
