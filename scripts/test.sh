#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build and a sanitizer build,
# both with warnings as errors, then the fuzz targets, each bounded in time.
# The load and soak runs (tests/soak/run.sh) take longer and run on their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLMESH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
}

echo "== normal build" >&2
run_build build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== address and undefined-behaviour sanitizers" >&2
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=ON
echo "== fuzz targets" >&2
FUZZ_SECONDS=${FUZZ_SECONDS:-60} fuzz/run.sh
