#!/usr/bin/env bash
# The long run of the update rules' generated schedules, by hand: builds the schedule tests in
# build-bench (Release) and checks N schedules (100,000 unless given) against the oracle,
# from seed FIRST (1500 + 1, past those CTest runs, unless given).
#
#   bench/run-schedules.sh [N [FIRST]]
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_DIR="${CCACHE_DIR:-/var/cache/updater-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_APP=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-bench -j"$(nproc)" --target run_schedule_tests
time UPDATER_SCHEDULE_SEEDS="${1:-100000}" UPDATER_SCHEDULE_FIRST_SEED="${2:-1501}" \
    build-bench/tests/run_schedule_tests --gtest_filter='RunSchedules.GeneratedSchedules*'
