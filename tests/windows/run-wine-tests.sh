#!/usr/bin/env bash
# Runs the cross-built Windows tests under wine, in a private wine prefix, with
# TLS servers on 127.0.0.1 and a test CA trusted for the wine user.
#
#   tests/windows/run-wine-tests.sh [BUILD_DIR] [-- GTEST_ARGS...]
#
# BUILD_DIR is the mingw build (default: build-win beside this repository's
# sources). Needs wine, openssl, python3 and script (util-linux).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build-win
if [[ $# -gt 0 && $1 != -- ]]; then
  build=$(cd "$1" && pwd)
  shift
fi
[[ ${1:-} == -- ]] && shift
gtest_args=("$@")

tests_exe=$build/tests/windows/qm_tests.exe
ca_tool=$build/tests/windows/qm_add_root_ca.exe
for f in "$tests_exe" "$ca_tool"; do
  [[ -f $f ]] || { echo "missing $f: build $build first" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No prompts to install wine's .NET or HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
server_pid=
cleanup() {
  local rc=$?
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

started=$SECONDS
echo "== wine prefix $WINEPREFIX"
mkdir -p "$WINEPREFIX"
# A persistent server, started first, makes every later wine start take
# milliseconds instead of most of a second.
wineserver -p
wineboot -i >/dev/null 2>&1

echo "== test certificates"
# The same certificates the Windows test kit ships, valid for two days.
certs=$work/certs
"$repo/packaging/windows/kit/make-certs.sh" "$certs" 2

echo "== TLS test servers"
ports_file=$work/ports
# Its standard input is a pipe this script holds: it ends when the script does.
exec {server_in}> >(exec python3 "$here/tls_test_server.py" "$certs" "$ports_file")
server_pid=$!
for _ in $(seq 100); do [[ -f $ports_file ]] && break; sleep 0.1; done
[[ -f $ports_file ]] || { echo "TLS test servers did not start" >&2; exit 1; }
export QM_TLS_TEST_PORTS=$(cat "$ports_file")
echo "$QM_TLS_TEST_PORTS"

echo "== trusting the test CA"
wine "$ca_tool" "$(winpath "$certs/ca.pem")"

echo "== qm_tests.exe"
# A terminal gives the process a console, which the console and Ctrl+C tests
# need; the output goes to a file so it stays free of terminal codes.
log=$work/qm_tests.log
rc=0
cmd=$(printf '%q ' wine "$tests_exe" "${gtest_args[@]}")
script -qec "$cmd >$(printf '%q' "$log") 2>&1" /dev/null </dev/null >/dev/null || rc=$?
cat "$log"
# A crash can end the run with status 0 (wine's debugger has its say first):
# the run counts only if the tests got as far as their summary.
if [[ $rc == 0 ]] && ! grep -q '^\[==========\] .* ran\.' "$log"; then
  echo "== qm_tests.exe ended before its summary" >&2
  rc=1
fi
echo "== wine tests finished in $((SECONDS - started)) s with status $rc"
exit "$rc"
