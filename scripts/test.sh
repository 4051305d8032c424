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

# Each stage's heading also tells how long the stage before it took.
stage_start=$SECONDS
stage() {
  if [[ -n ${stage_name:-} ]]; then
    echo "== $stage_name: $((SECONDS - stage_start)) s" >&2
  fi
  stage_name=$1
  stage_start=$SECONDS
  [[ -n $stage_name ]] && echo "== $stage_name" >&2
  return 0
}

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLMESH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
  ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
}

stage "formatting"
scripts/lint.sh format

stage "Windows build (mingw-w64), unit tests under wine"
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
# Release, as the package is built: the test kit takes this build as its own.
cmake -S . -B "$win_dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQUILLMESH_WERROR=ON >/dev/null
cmake --build "$win_dir"
for exe in quillmesh-client.exe quillmesh-client-e2e.exe; do
  [[ -f $win_dir/$exe ]] || { echo "test.sh: $win_dir/$exe was not built" >&2; exit 1; }
done
ctest --test-dir "$win_dir" --output-on-failure --timeout 600

stage "Windows package: two builds alike, the zip checked, signed with a test certificate"
QM_KIT_TLS12_BUILD=$PWD/$win_dir tests/package/package_test.sh

stage "normal build, with the Windows client end to end under wine"
run_build build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_WINE_BUILD="$PWD/$win_dir"
# The process cases run on both builds: without the Windows exe they would
# quietly be Linux-only.
wine_cases=$(ctest --test-dir build-ci/normal -N -L wine)
if ! grep -q 'TunnelProcess\..*/Wine$' <<<"$wine_cases"; then
  echo "test.sh: the wine end-to-end tests were not registered" >&2
  exit 1
fi
# How much of that stage's test time went to the Windows exe (tests run two at
# a time, so this is test time, not wall time).
awk 'NR == FNR { if ($1 ~ /^#[0-9]+:$/) wine[$2] = 1; next }
     ($1 in wine) { total += $3 }
     END { printf "== wine end-to-end tests: %d s of test time\n", total }' \
  <(sed -n 's/^ *Test *\(#[0-9]*:\) *\([^ ]*\).*/\1 \2/p' <<<"$wine_cases") \
  build-ci/normal/Testing/Temporary/CTestCostData.txt >&2 || true
stage "clang-tidy"
scripts/lint.sh tidy build-ci/normal
stage "the codec library includes no Asio or socket header"
scripts/lint.sh codec build-ci/normal
stage "load and soak"
SOAK_SECONDS=${SOAK_SECONDS:-360} tests/soak/run.sh build-ci/normal
stage "address and undefined-behaviour sanitizers"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=ON
stage "thread sanitizer"
TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" run_build build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_TSAN=ON
stage "fuzz targets"
FUZZ_SECONDS=${FUZZ_SECONDS:-60} fuzz/run.sh
stage ""
