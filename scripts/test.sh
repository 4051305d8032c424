#!/usr/bin/env bash
# Sets up, builds and runs every test: the Windows cross-build with its unit
# tests under wine, the Windows release package (built twice, checked and
# signed with a test certificate), a normal build (which also runs the Windows
# client exe end to end under wine) followed by its load and soak runs, an
# address and undefined-behaviour sanitizer build and a thread sanitizer
# build, all with warnings as errors; then the fuzz targets. Every long stage
# is bounded in time. The memcheck run (scripts/memcheck.sh) takes too long for
# here and runs on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLMESH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
}

echo "== formatting" >&2
scripts/lint.sh format

echo "== Windows build (mingw-w64), unit tests under wine" >&2
# Wine is part of the test setup: a machine where it cannot run fails here
# instead of skipping the Windows tests.
wine_ok=1
[[ -x /usr/lib/wine/wine64 ]] || command -v wine64 >/dev/null || wine_ok=0
command -v wineboot >/dev/null && command -v wineserver >/dev/null || wine_ok=0
if [[ $wine_ok == 0 ]]; then
  echo "test.sh: wine64, wineboot or wineserver is missing; the Windows tests cannot run" >&2
  exit 1
fi
win_dir=build-ci/win
cmake -S . -B "$win_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUILLMESH_WERROR=ON >/dev/null
cmake --build "$win_dir"
for exe in quillmesh-client.exe quillmesh-client-e2e.exe; do
  [[ -f $win_dir/$exe ]] || { echo "test.sh: $win_dir/$exe was not built" >&2; exit 1; }
done
ctest --test-dir "$win_dir" --output-on-failure --timeout 600

echo "== Windows package: two builds alike, the zip checked, signed with a test certificate" >&2
tests/package/package_test.sh

echo "== normal build, with the Windows client end to end under wine" >&2
run_build build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_WINE_BUILD="$PWD/$win_dir"
# The process cases run on both builds: without the Windows exe they would
# quietly be Linux-only.
wine_cases=$(ctest --test-dir build-ci/normal -N -L wine)
if ! grep -q 'TunnelProcess\..*/Wine$' <<<"$wine_cases"; then
  echo "test.sh: the wine end-to-end tests were not registered" >&2
  exit 1
fi
echo "== clang-tidy" >&2
scripts/lint.sh tidy build-ci/normal
echo "== load and soak" >&2
SOAK_SECONDS=${SOAK_SECONDS:-360} tests/soak/run.sh build-ci/normal
echo "== address and undefined-behaviour sanitizers" >&2
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=ON
echo "== thread sanitizer" >&2
TSAN_OPTIONS=halt_on_error=1 run_build build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_TSAN=ON
echo "== fuzz targets" >&2
FUZZ_SECONDS=${FUZZ_SECONDS:-60} fuzz/run.sh
