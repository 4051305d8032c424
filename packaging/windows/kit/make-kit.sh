#!/usr/bin/env bash
# Builds the test kit that checks a release on a Windows PC, as one zip:
#   make-kit.sh BUILD_ROOT ZIP [TLS12_BUILD]
# Two Release builds of the test exes under BUILD_ROOT (tls12: the release's
# TLS settings; tls13: QUILLMESH_SCHANNEL_TLS13 on), then the zip with both,
# the runner, the relay, the unit tests' TLS servers, the trust tool, fresh
# test certificates (valid 90 days) and kit.json saying what each build is.
# TLS12_BUILD, a Release mingw build of these sources with the tests and the
# release's TLS settings, serves as the tls12 build instead of a new one.
# Run from the top of the sources.
set -euo pipefail
root=$1 zip=$2 tls12_build=${3:-}
fail() { echo "make-kit: $*" >&2; exit 1; }
kit=packaging/windows/kit
mkdir -p "$root" "$(dirname "$zip")"
root=$(cd "$root" && pwd)
zip=$(cd "$(dirname "$zip")" && pwd)/$(basename "$zip")

tls13_mode() {  # build folder: how its cache holds the option
  case $(sed -n 's/^QUILLMESH_SCHANNEL_TLS13:\(BOOL=[A-Z]*\)$/\1/p' "$1/CMakeCache.txt") in
    BOOL=ON) echo on ;;
    BOOL=OFF) echo off ;;
    # Given on the command line but never declared: the source has no such
    # option, and the build offers what its own policy offers.
    *) echo absent ;;
  esac
}

cached() {  # build folder, variable: its value in the build's cache
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
declare -A dir=([tls12]=$root/tls12 [tls13]=$root/tls13)
if [[ -n $tls12_build ]]; then
  [[ -f $tls12_build/CMakeCache.txt ]] || fail "no build at $tls12_build"
  [[ $(cached "$tls12_build" CMAKE_BUILD_TYPE) == Release && $(cached "$tls12_build" QUILLMESH_TESTS) == ON &&
    $(cached "$tls12_build" QUILLMESH_SCHANNEL_TLS13) == OFF && $(cached "$tls12_build" CMAKE_TOOLCHAIN_FILE) == *mingw* ]] ||
    fail "$tls12_build is not a Release mingw build with the tests and the release's TLS settings"
  dir[tls12]=$(cd "$tls12_build" && pwd)
fi
for mode in tls12 tls13; do
  on=OFF
  [[ $mode == tls13 ]] && on=ON
  if [[ $mode != tls12 || -z $tls12_build ]]; then
    cmake --no-warn-unused-cli -S . -B "${dir[$mode]}" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_TESTS=ON -DQUILLMESH_WERROR=ON -DQUILLMESH_SCHANNEL_TLS13=$on >/dev/null
  fi
  cmake --build "${dir[$mode]}" --target quillmesh-client-e2e qm_tests qm_kit_trust
done
version=$(cached "${dir[tls12]}" CMAKE_PROJECT_VERSION)
[[ -n $version ]] || fail "no project version in ${dir[tls12]}/CMakeCache.txt"
commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo "not a git checkout")

name=$(basename "$zip" .zip)
stage=$root/stage/$name
rm -rf "$root/stage"
mkdir -p "$stage"
for mode in tls12 tls13; do
  mkdir -p "$stage/$mode"
  cp "${dir[$mode]}/quillmesh-client-e2e.exe" "${dir[$mode]}/tests/windows/qm_tests.exe" "$stage/$mode/"
done
cp "${dir[tls12]}/packaging/windows/kit/qm_kit_trust.exe" "$kit/run_kit.py" "$kit/kit_relay.py" \
  tests/windows/tls_test_server.py "$stage/"
# The unit tests' debug information would make the kit ten times larger.
find "$stage" -name '*.exe' -exec x86_64-w64-mingw32-strip {} +
sed 's/$/\r/' "$kit/README.txt" >"$stage/README.txt"
"$kit/make-certs.sh" "$stage/certs" 90
cat >"$stage/kit.json" <<JSON
{
  "version": "$version",
  "commit": "$commit",
  "builds": [
    {"dir": "tls12", "name": "release TLS", "tls13": "$(tls13_mode "${dir[tls12]}")"},
    {"dir": "tls13", "name": "TLS 1.3 on", "tls13": "$(tls13_mode "${dir[tls13]}")"}
  ]
}
JSON
# Made beside the stage and moved at the end: a failed run leaves no zip.
(cd "$root/stage" && zip -q -r -X -9 "$name.zip" "$name")
mv "$root/stage/$name.zip" "$zip"
