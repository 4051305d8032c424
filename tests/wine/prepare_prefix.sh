#!/usr/bin/env bash
# Prepares the wine prefix every wine test starts from, once per test run:
#   prepare_prefix.sh WORK_DIR CERT_TOOL ADD_ROOT_CA_EXE WINE64
# WORK_DIR/certs gets the test CA and server credentials, WORK_DIR/prefix a
# booted prefix that trusts that CA. Each test clones the prefix and runs a
# wine server of its own inside its network namespace: the server owns the
# sockets of every wine process, so it must live where the test's ports are.
set -euo pipefail
work=$1 cert_tool=$2 add_root_ca=$3 wine64=$4

fail() { echo "prepare_prefix: $*" >&2; exit 1; }
[[ -x $wine64 ]] || fail "wine64 not found at $wine64"
[[ -f $add_root_ca ]] || fail "missing $add_root_ca: build the Windows tree first"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No prompts to install wine's .NET or HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
rm -rf "$work"
mkdir -p "$work/certs" "$WINEPREFIX"

started=$SECONDS
# The generator signs until every signature suits wine's chain engine.
"$cert_tool" "$work/certs"
wineboot -i >/dev/null 2>&1 || fail "wineboot -i failed; wine is unusable here"
# wineboot returns while the services it started still come up and a second
# session starts; the first call into the prefix waits until it is quiet.
wineserver -w
# The step once failed without a word: wine's own errors and the exit status
# are kept, and shown if it fails. It adds or replaces the one certificate, so
# it can run again.
for attempt in 1 2 3; do
  out=$(WINEDEBUG=-all,err+all "$wine64" "$add_root_ca" "Z:${work//\//\\}\\certs\\ca.pem" 2>&1) && break
  rc=$?
  printf 'prepare_prefix: trusting the test CA, attempt %d, ended with status %d:\n%s\n' "$attempt" "$rc" "$out" >&2
  [[ $attempt == 3 ]] && fail "could not trust the test CA"
  wineserver -k 2>/dev/null || true
  wineserver -w
done
# The registry reaches the disk when the server exits; the clones copy it.
wineserver -w
grep -q 'SystemCertificates\\\\Root\\\\Certificates\\\\' "$WINEPREFIX/user.reg" ||
  fail "the test CA is not in the prefix's registry"
echo "wine prefix ready in $((SECONDS - started)) s: $WINEPREFIX"
