#!/usr/bin/env bash
# The long fuzzing runs, by hand: builds the fuzz targets with clang in build-fuzz and runs
# the image target 1,000,000 times (or as given) and the others 200,000 times (or as given).
#
#   bench/run-fuzzers.sh [<runs of the image target> [<runs of the others>]]
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/updater-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1

cmake -S tests/fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-fuzz -j"$(nproc)"
time tests/fuzz/run.sh build-fuzz "${1:-1000000}" "${2:-200000}"
