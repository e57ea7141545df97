#!/bin/sh
# Sanitizer run: build the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into its own folder, lay out a package tree around it there (the sources' own tree and its
# developer build stay untouched), and run the whole test suite against that tree.
#   tools/sanitize.sh [pytest arguments]     (default: the tests/ folder)
set -e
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
BUILD=build/sanitize
PKG=$BUILD/pkg/CorvantisIntegratedModule
FLAGS="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS"
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CCACHE_NOHASHDIR=1
# No link-time optimisation: it adds nothing to the checks and makes the link slow.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "${CIM_JOBS:-2}"
rm -rf "$PKG"
mkdir -p "$PKG"
for f in src/CorvantisIntegratedModule/*; do
    case "$f" in *.so) ;; *) cp -R "$f" "$PKG/" ;; esac
done
cp "$BUILD"/_core*.so "$PKG/"
[ $# -gt 0 ] || set -- "$ROOT/tests"
# The interpreter is not built with the sanitizers: their runtimes come first. Python's own
# allocator is bypassed so that every object is checked; leaks of the interpreter are not ours.
cd /tmp
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 PYTHONMALLOC=malloc \
PYTHONPATH="$ROOT/$BUILD/pkg" \
    python3 -m pytest -q -p no:cacheprovider --import-mode=importlib "$@"
