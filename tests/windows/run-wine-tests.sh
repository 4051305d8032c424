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
certs=$work/certs
mkdir -p "$certs"
(
  cd "$certs"
  key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
  # Wine's chain engine rejects a valid P-256 signature whose r or s is
  # shorter than 32 bytes (about one in 128): such certificates are signed anew.
  full_signature() {  # certificate file
    local at
    at=$(openssl asn1parse -in "$1" | grep "BIT STRING" | tail -n 1 | cut -d: -f1 | tr -d ' ')
    ! openssl asn1parse -in "$1" -strparse "$at" | awk -F: '/INTEGER/ { if (length($NF) != 64) bad = 1 } END { exit !bad }'
  }
  ca() {  # name, subject
    key "$1"
    until [[ -f $1.pem ]] && full_signature "$1.pem"; do
      openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    done
  }
  leaf_ext() {  # dns name; no subjectAltName when $no_san is set
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
    [[ -n ${no_san:-} ]] || printf 'subjectAltName=DNS:%s,IP:127.0.0.1\n' "$1"
  }
  leaf() {  # name, dns name, signing CA, then extra "openssl ca" options
    local name=$1 dns=$2 signer=$3
    shift 3
    key "$name"
    openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$dns" 2>/dev/null
    leaf_ext "$dns" >"$name.ext"
    : >"$signer.index"
    printf '%s\n' "$(openssl rand -hex 8)" >"$signer.serial"
    cat >"$signer.cnf" <<EOF
[ca]
default_ca = signer
[signer]
database = $signer.index
serial = $signer.serial
new_certs_dir = .
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
EOF
    until [[ -f $name.pem ]] && full_signature "$name.pem"; do
      : >"$signer.index"
      openssl ca -batch -notext -config "$signer.cnf" -cert "$signer.pem" -keyfile "$signer.key" \
        -in "$name.csr" -out "$name.pem" -extfile "$name.ext" "$@" 2>/dev/null
    done
  }
  ca ca "Quillmesh Test CA"
  ca rogue "Untrusted Test CA"
  leaf localhost localhost ca -days 2
  leaf otherhost other.invalid ca -days 2
  leaf expired localhost ca -startdate 20200101000000Z -enddate 20200102000000Z
  leaf untrusted localhost rogue -days 2
  no_san=1 leaf cnonly localhost ca -days 2
)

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
echo "== wine tests finished in $((SECONDS - started)) s with status $rc"
exit "$rc"
