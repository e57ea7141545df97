#!/bin/sh
# Sanitizer run: build the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own folder, lay out a package tree around it there (the sources' own tree and its
# developer build stay untouched), and run the whole test suite against that tree.
#   tools/sanitize.sh [pytest arguments]     (the tests/ folder unless a test path is given)
# SANITIZER=thread builds with ThreadSanitizer instead (build/sanitize-thread); PYTHON names
# the interpreter (`make sanitize` passes the checkout's .venv).
set -e
PY=${PYTHON:-python3}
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
# -g keeps the symbols, so every report names its source lines.
FLAGS="-fsanitize=$KINDS -g -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
[ "$KINDS" = thread ] || FLAGS="$FLAGS -fsanitize=float-cast-overflow"
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CCACHE_NOHASHDIR=1
# No link-time optimisation: it adds nothing to the checks and makes the link slow.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$KINDS" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$KINDS" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "${CIM_JOBS:-$(nproc)}"
rm -rf "$PKG"
mkdir -p "$PKG"
for f in src/CorvantisIntegratedModule/*; do
    case "$f" in *.so) ;; *) cp -R "$f" "$PKG/" ;; esac
done
cp "$BUILD"/_core*.so "$PKG/"
# Without a test path among the arguments the whole suite runs: pytest would otherwise collect
# whatever lies in /tmp, where the tests run.
named=
for arg in "$@"; do case "$arg" in /*) [ -e "${arg%%::*}" ] && named=1 ;; esac; done
[ -n "$named" ] || set -- "$@" "$ROOT/tests"
# The interpreter is not built with the sanitizers: their runtimes come first. Python's own
# allocator is bypassed so that every object is checked; leaks of the interpreter are not ours.
# ThreadSanitizer would end a child forked from a threaded process as soon as it starts a
# thread; one test forks on purpose. Reports that come from the sanitizers' own runtimes or the uninstrumented interpreter rather
# than from this code are listed in tools/sanitize-<kind>.supp (asan, ubsan, tsan; each read
# when present, since each runtime has its own rule types).
supp() { [ -f "$ROOT/tools/sanitize-$1.supp" ] && echo ":suppressions=$ROOT/tools/sanitize-$1.supp"; }
cd /tmp
LD_PRELOAD="$(g++ -print-file-name=$RUNTIME) $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0$(supp asan) UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1$(supp ubsan) \
TSAN_OPTIONS=second_deadlock_stack=1:die_after_fork=0$(supp tsan) PYTHONMALLOC=malloc \
PYTHONPATH="$ROOT/$BUILD/pkg" \
    "$PY" -m pytest -q -p no:cacheprovider --import-mode=importlib "$@"
