#!/bin/sh
# Developer build: compile the extension in this checkout and place it beside the package
# sources, so `PYTHONPATH=src python -m pytest tests/...` runs against this tree without
# installing it (several checkouts can build side by side).
#   tools/dev_build.sh [build-dir] [-- extra cmake -D options]
set -e
cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
[ $# -gt 0 ] && shift
[ "$1" = "--" ] && shift
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CCACHE_NOHASHDIR=1
# No link-time optimisation here: a one-file change then relinks in seconds instead of
# re-running code generation for the whole extension.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" "$@" >/dev/null
cmake --build "$BUILD" -j "${CIM_JOBS:-4}"
so=$(ls "$BUILD"/_core*.so)
ln -sf "$(pwd)/$so" src/CorvantisIntegratedModule/
echo "built $so"
