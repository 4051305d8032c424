#!/usr/bin/env bash
# Sets up, builds and runs the tests, in stages (scripts/test.sh --help lists
# them): the Windows cross-build with its unit tests under wine, the Windows
# release package (built twice, checked and signed with a test certificate), a
# normal build (which also runs the Windows client exe end to end under wine)
# followed by its lints and its load and soak runs, an address and
# undefined-behaviour sanitizer build and a thread sanitizer build, all with
# warnings as errors; then the fuzz targets. With no stage named it runs them
# all, as CI does. Every long stage is bounded in time. The memcheck run
# (scripts/memcheck.sh) takes too long for here and runs on its own.
set -euo pipefail
cd "$(dirname "$0")/.."

order=(format windows package unit tidy codec soak asan tsan fuzz)
declare -A heading=(
  [format]="formatting"
  [windows]="Windows build (mingw-w64), unit tests under wine"
  [package]="Windows package: two builds alike, the zip checked, signed with a test certificate"
  [unit]="normal build, with the Windows client end to end under wine"
  [tidy]="clang-tidy"
  [codec]="the codec library includes no Asio or socket header"
  [soak]="load and soak"
  [asan]="address and undefined-behaviour sanitizers"
  [tsan]="thread sanitizer"
  [fuzz]="fuzz targets"
)

usage() {
  cat <<'EOF'
usage: scripts/test.sh [--plan] [STAGE...]

Runs the named stages, in the order below whatever the order given; with none,
every stage (as CI does). Rough times on two cores / six:
  format      every C++ file formatted as clang-format would          a few s
  windows     Windows cross-build (Release), its unit tests under wine   282 / 117 s
  package     Windows release package: two builds alike, the zip
              checked, signed with a test certificate, its test kit  480 / 220 s
  unit        normal build and all its ctest cases, the Windows exe
              end to end under wine among them                       337 / 233 s
  tidy        clang-tidy over src/ and tools/                          48 / 56 s
  codec       the codec library includes no Asio or socket header     a few s
  soak        load and soak runs (bounded by SOAK_SECONDS, 360)        94 / 94 s
  asan        AddressSanitizer + UndefinedBehaviorSanitizer build, tests 334 / 152 s
  tsan        ThreadSanitizer build, tests                            384 / 176 s
  fuzz        each fuzz target for FUZZ_SECONDS (60), one a core       255 / 91 s
  sanitizers  asan and tsan

A stage that takes another's build makes that build first (incrementally, under
its own heading) without running that stage's tests: package and unit take the
Windows build (build-ci/win); tidy, codec and soak take the normal build
(build-ci/normal), which takes the Windows build. Build folders are kept
between runs, so a second run builds only what changed.

--plan prints the headings these stages would run under, and runs nothing.
It installs what is missing first (scripts/setup.sh), and needs wine64 for
windows, package, unit and the stages that take the normal build.
EOF
}

plan=0
declare -A wanted=()
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
    --plan) plan=1 ;;
    sanitizers) wanted[asan]=1 wanted[tsan]=1 ;;
    *)
      if [[ -z $arg || -z ${heading[$arg]+set} ]]; then
        echo "test.sh: no stage '$arg'; the stages: ${order[*]} sanitizers (scripts/test.sh --help)" >&2
        exit 2
      fi
      wanted[$arg]=1
      ;;
  esac
done
if [[ ${#wanted[@]} -eq 0 ]]; then
  for s in "${order[@]}"; do wanted[$s]=1; done
fi

# Each stage's heading also tells how long the stage before it took.
stage_start=$SECONDS
stage() {
  if [[ $plan == 1 ]]; then
    [[ -n $1 ]] && echo "== $1"
    return 0
  fi
  if [[ -n ${stage_name:-} ]]; then
    echo "== $stage_name: $((SECONDS - stage_start)) s" >&2
  fi
  stage_name=$1
  stage_start=$SECONDS
  [[ -n $stage_name ]] && echo "== $stage_name" >&2
  return 0
}

configure_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DQUILLMESH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir"
}

run_build() {
  configure_build "$@"
  ctest --test-dir "$1" --output-on-failure -j2 --timeout 600
}

win_dir=build-ci/win
normal_dir=build-ci/normal
win_built=0 normal_built=0

build_windows() {
  # Wine is part of the test setup: a machine where it cannot run fails here
  # instead of skipping the Windows tests.
  local wine_ok=1
  [[ -x /usr/lib/wine/wine64 ]] || command -v wine64 >/dev/null || wine_ok=0
  command -v wineboot >/dev/null && command -v wineserver >/dev/null || wine_ok=0
  if [[ $wine_ok == 0 ]]; then
    echo "test.sh: wine64, wineboot or wineserver is missing; the Windows tests cannot run" >&2
    exit 1
  fi
  # Release, as the package is built: the test kit takes this build as its own.
  configure_build "$win_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
  for exe in quillmesh-client.exe quillmesh-client-e2e.exe; do
    [[ -f $win_dir/$exe ]] || { echo "test.sh: $win_dir/$exe was not built" >&2; exit 1; }
  done
  win_built=1
}

build_normal() {
  configure_build "$normal_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_WINE_BUILD="$PWD/$win_dir"
  normal_built=1
}

# A stage run without the one whose build it takes still gets that build.
need_windows() {
  [[ $win_built == 1 ]] && return 0
  stage "Windows build (mingw-w64), taken by the stages below"
  [[ $plan == 1 ]] && { win_built=1; return 0; }
  build_windows
}

need_normal() {
  [[ $normal_built == 1 ]] && return 0
  need_windows
  stage "normal build, taken by the stages below"
  [[ $plan == 1 ]] && { normal_built=1; return 0; }
  build_normal
}

stage_format() {
  scripts/lint.sh format
}

stage_windows() {
  build_windows
  ctest --test-dir "$win_dir" --output-on-failure --timeout 600
}

stage_package() {
  QM_KIT_TLS12_BUILD=$PWD/$win_dir tests/package/package_test.sh
}

stage_unit() {
  build_normal
  ctest --test-dir "$normal_dir" --output-on-failure -j2 --timeout 600
  # The process cases run on both builds: without the Windows exe they would
  # quietly be Linux-only.
  local wine_cases
  wine_cases=$(ctest --test-dir "$normal_dir" -N -L wine)
  if ! grep -q 'TunnelProcess\..*/Wine$' <<<"$wine_cases"; then
    echo "test.sh: the wine end-to-end tests were not registered" >&2
    exit 1
  fi
  # How much of that stage's test time went to the Windows exe (tests run two
  # at a time, so this is test time, not wall time).
  awk 'NR == FNR { if ($1 ~ /^#[0-9]+:$/) wine[$2] = 1; next }
       ($1 in wine) { total += $3 }
       END { printf "== wine end-to-end tests: %d s of test time\n", total }' \
    <(sed -n 's/^ *Test *\(#[0-9]*:\) *\([^ ]*\).*/\1 \2/p' <<<"$wine_cases") \
    "$normal_dir/Testing/Temporary/CTestCostData.txt" >&2 || true
}

stage_tidy() {
  scripts/lint.sh tidy "$normal_dir"
}

stage_codec() {
  scripts/lint.sh codec "$normal_dir"
}

stage_soak() {
  SOAK_SECONDS=${SOAK_SECONDS:-360} tests/soak/run.sh "$normal_dir"
}

stage_asan() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_build build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DQUILLMESH_SANITIZE=ON
}

stage_tsan() {
  TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/tests/tsan.supp" run_build build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_TSAN=ON
}

stage_fuzz() {
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} fuzz/run.sh
}

[[ $plan == 1 ]] || scripts/setup.sh
for s in "${order[@]}"; do
  [[ -n ${wanted[$s]:-} ]] || continue
  case $s in
    package | unit) need_windows ;;
    tidy | codec | soak) need_normal ;;
  esac
  stage "${heading[$s]}"
  [[ $plan == 1 ]] || "stage_$s"
  case $s in
    windows) win_built=1 ;;
    unit) normal_built=1 ;;
  esac
done
stage ""
