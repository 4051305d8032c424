#!/usr/bin/env bash
# Builds the test kit that checks a release on a Windows PC, as one zip:
#   make-kit.sh BUILD_ROOT ZIP
# Two Release builds of the test exes under BUILD_ROOT (tls12: the release's
# TLS settings; tls13: QUILLMESH_SCHANNEL_TLS13 on), then the zip with both,
# the runner, the relay, the unit tests' TLS servers, the trust tool, fresh
# test certificates (valid 90 days) and kit.json saying what each build is.
# Run from the top of the sources.
set -euo pipefail
root=$1 zip=$2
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

for mode in tls12 tls13; do
  on=OFF
  [[ $mode == tls13 ]] && on=ON
  cmake --no-warn-unused-cli -S . -B "$root/$mode" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_TESTS=ON -DQUILLMESH_WERROR=ON -DQUILLMESH_SCHANNEL_TLS13=$on >/dev/null
  cmake --build "$root/$mode" --target quillmesh-client-e2e qm_tests qm_kit_trust
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$root/tls12/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $root/tls12/CMakeCache.txt"
commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo "not a git checkout")

name=$(basename "$zip" .zip)
stage=$root/stage/$name
rm -rf "$root/stage"
mkdir -p "$stage"
for mode in tls12 tls13; do
  mkdir -p "$stage/$mode"
  cp "$root/$mode/quillmesh-client-e2e.exe" "$root/$mode/tests/windows/qm_tests.exe" "$stage/$mode/"
done
cp "$root/tls12/packaging/windows/kit/qm_kit_trust.exe" "$kit/run_kit.py" "$kit/kit_relay.py" \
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
    {"dir": "tls12", "name": "release TLS", "tls13": "$(tls13_mode "$root/tls12")"},
    {"dir": "tls13", "name": "TLS 1.3 on", "tls13": "$(tls13_mode "$root/tls13")"}
  ]
}
JSON
# Made beside the stage and moved at the end: a failed run leaves no zip.
(cd "$root/stage" && zip -q -r -X -9 "$name.zip" "$name")
mv "$root/stage/$name.zip" "$zip"
