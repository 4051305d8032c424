#!/usr/bin/env bash
# Builds the Release Windows client and packages it:
#   dist/quillmesh-client-<version>-windows-x86_64.zip        the exe, README.txt, SHA256SUMS
#   dist/quillmesh-client-<version>-windows-x86_64-debug.zip  the exe's debug information
#   dist/quillmesh-client-<version>-windows-x86_64-kit.zip    the test kit (not with --no-kit)
#
#   scripts/package-windows.sh [--cert CERT.p12 --password-file FILE [--timestamp-url URL]]
#                              [--build-dir DIR] [--dist DIR] [--no-kit | --kit-tls12-build DIR]
#
# With --cert the exe is signed with Authenticode (osslsigncode): FILE holds the
# certificate's password, and --timestamp-url names an RFC 3161 time-stamping
# server. Without --cert the package is unsigned, and this says so.
# The release zips are the same bytes for one commit: their file times are the
# commit time (or SOURCE_DATE_EPOCH). The kit, built in DIR-kit, checks the
# release on a Windows PC (packaging/windows/kit/README.txt); its test
# certificates are new each time. Its two test builds take most of the time
# (over ten minutes on a busy machine): --no-kit makes a quick release.
# --kit-tls12-build names a Release build of these sources with the tests
# that the kit takes as its build with the release's TLS settings, instead of
# making one.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,20s/^# \{0,1\}//p' "$0" >&2; exit 2; }
fail() { echo "package-windows: $*" >&2; exit 1; }

cert="" password_file="" timestamp_url="" build=build-package-win dist=dist kit=yes kit_tls12=
while [[ $# -gt 0 ]]; do
  case $1 in
    --cert) cert=${2:?}; shift 2 ;;
    --password-file) password_file=${2:?}; shift 2 ;;
    --timestamp-url) timestamp_url=${2:?}; shift 2 ;;
    --build-dir) build=${2:?}; shift 2 ;;
    --dist) dist=${2:?}; shift 2 ;;
    --no-kit) kit=""; shift ;;
    --kit-tls12-build) kit_tls12=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
# Settled before the build, so a wrong call costs nothing.
if [[ -n $cert ]]; then
  [[ -f $cert ]] || fail "no certificate at $cert"
  [[ -n $password_file ]] || fail "--cert needs --password-file"
  [[ -f $password_file ]] || fail "no password file at $password_file"
elif [[ -n $password_file || -n $timestamp_url ]]; then
  fail "--password-file and --timestamp-url need --cert"
fi

epoch=${SOURCE_DATE_EPOCH:-}
if [[ -z $epoch ]]; then
  epoch=$(git log -1 --format=%ct 2>/dev/null) || fail "not a git checkout: set SOURCE_DATE_EPOCH to the sources' time"
fi

scripts/setup.sh
cmake --no-warn-unused-cli -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DQUILLMESH_TESTS=OFF -DQUILLMESH_WERROR=ON >/dev/null
cmake --build "$build" --target quillmesh-client
build=$(cd "$build" && pwd)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"

name=quillmesh-client-$version-windows-x86_64
stage=$build/package/$name
rm -rf "$build/package"
mkdir -p "$stage" "$build/package/debug"

if [[ -n $cert ]]; then
  # The password goes to osslsigncode as a file, never on its command line.
  sign=(osslsigncode sign -pkcs12 "$cert" -readpass "$password_file" -h sha256
    -n "Quillmesh local tunnel client")
  [[ -n $timestamp_url ]] && sign+=(-ts "$timestamp_url")
  "${sign[@]}" -in "$build/quillmesh-client.exe" -out "$stage/quillmesh-client.exe" >/dev/null ||
    fail "signing failed"
  signed="signed with $(basename "$cert")${timestamp_url:+, time-stamped by $timestamp_url}"
else
  cp "$build/quillmesh-client.exe" "$stage/"
  signed="UNSIGNED (no --cert given): SmartScreen will warn and Smart App Control may refuse it"
fi
# Notepad shows Chinese right in any version given CRLF lines and a BOM.
{
  printf '\xef\xbb\xbf'
  sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' packaging/windows/README.txt
} >"$stage/README.txt"
(cd "$stage" && sha256sum quillmesh-client.exe README.txt >SHA256SUMS)
cp "$build/quillmesh-client.exe.debug" "$build/package/debug/"

# Zip entries keep file times (in local time) and modes, so both are fixed;
# -X leaves out the owner and the extra time stamps; names go in as given.
pack() {  # zip, folder, files in their order
  local zip=$1 dir=$2
  shift 2
  (
    cd "$dir"
    chmod 0644 "$@"
    TZ=UTC touch -d "@$epoch" "$@"
    rm -f "$zip"
    TZ=UTC zip -q -X -9 "$zip" "$@"
  )
}
# Made beside the stage and moved at the end: a failed run leaves no zip.
pack "$build/package/$name.zip" "$stage" quillmesh-client.exe README.txt SHA256SUMS
pack "$build/package/$name-debug.zip" "$build/package/debug" quillmesh-client.exe.debug
mkdir -p "$dist"
if [[ -n $kit ]]; then
  packaging/windows/kit/make-kit.sh "$build-kit" "$build/package/$name-kit.zip" "$kit_tls12"
fi
mv "$build/package/$name.zip" "$build/package/$name-debug.zip" "$dist/"
[[ -z $kit ]] || mv "$build/package/$name-kit.zip" "$dist/"

echo "package-windows: $dist/$name.zip ($(stat -c %s "$dist/$name.zip") bytes)" >&2
echo "package-windows: exe $(stat -c %s "$stage/quillmesh-client.exe") bytes, $signed" >&2
[[ -z $kit ]] || echo "package-windows: test kit $dist/$name-kit.zip ($(stat -c %s "$dist/$name-kit.zip") bytes)" >&2
if [[ -n $kit ]]; then
  (cd "$dist" && sha256sum "$name.zip" "$name-debug.zip" "$name-kit.zip") >&2
else
  (cd "$dist" && sha256sum "$name.zip" "$name-debug.zip") >&2
fi
