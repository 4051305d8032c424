#!/usr/bin/env bash
# The Windows package, end to end:
#   - two builds of this commit in different folders give the same exe, debug
#     file and zips, with no build folder in them;
#   - the zip holds the exe that was built, README.txt and SHA256SUMS that
#     match, and the exe's header, debug link, version resource and manifest
#     are right (check_pe.py);
#   - the packaged exe runs under wine: usage and status 1 without options,
#     the banner with them, status 0 on Ctrl+C;
#   - signed with a throwaway certificate it verifies against that CA only and
#     still runs; the password is on no command line and in no output; a
#     wrong password or a half-given certificate makes no package;
#   - the test kit beside it holds both builds, says which TLS mode each has,
#     ships no CA key, and its runner, driving the exes under wine in a private
#     network namespace, passes every unattended check, leaves a report that
#     says what was done when interrupted part-way, and fails a client that
#     cannot reach the relay;
#   - the runner finds the release exe however the zips were unzipped
#     (run_kit_test.py, before anything is built);
#   - the packaging prints the SHA-256 of each zip, the kit's too.
#
#   tests/package/package_test.sh
#
# It builds what is committed (HEAD), not changes in the work tree. With
# QM_KIT_TLS12_BUILD naming a Release mingw build of the same sources with the
# tests (as the test command's Windows build is), the kit takes its tls12
# build from there instead of making it again. Nothing here reaches past this
# machine: the signature gets no time stamp.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
started=$SECONDS

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-package.XXXXXX")
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEARCH=win64
# No prompts to install wine's .NET or HTML engines.
export WINEDLLOVERRIDES="mscoree,mshtml="
client_pid=
cleanup() {
  local rc=$?
  if [[ -n $client_pid ]]; then kill "$client_pid" 2>/dev/null || true; fi
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok: $what"
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}
# For a step that what follows cannot do without.
need() {  # what, command...
  local what=$1
  shift
  "$@" && return
  echo "FAILED: $what" >&2
  echo "$passed passed, $((failed + 1)) failed"
  exit 1
}
package() {  # tree, log, package-windows.sh options...
  local tree=$1 log=$2
  shift 2
  (cd "$tree" && scripts/package-windows.sh "$@") >"$log" 2>&1
}
package_or_show() {  # as package; shows the end of the log when it fails
  package "$@" || { tail -n 30 "$2" >&2; return 1; }
}

git -C "$repo" diff --quiet HEAD -- || echo "note: changes not committed are not part of this test" >&2
logged() {  # log, command...: shows the end of the log when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
}
check "the kit's runner finds the release exe in every way of unzipping it, or names where it looked" \
  logged "$work/release-search.log" python3 "$here/run_kit_test.py" ReleaseSearch
# Both copies stamp their zips with the commit's time; they have no .git.
SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

# Different depths and names for the sources and for the build folders.
a=$work/one/quillmesh a_build=build-package-win
b=$work/second-place/src/qm b_build=out/windows-release
for tree in "$a" "$b"; do
  mkdir -p "$tree"
  git -C "$repo" archive HEAD | tar -x -C "$tree"
done
t=$SECONDS
kit_tls12=${QM_KIT_TLS12_BUILD:-}
need "packaging in $a" package_or_show "$a" "$work/a.log" --build-dir "$a_build" \
  ${kit_tls12:+--kit-tls12-build "$kit_tls12"}
echo "built and packaged in $a in $((SECONDS - t)) s"
t=$SECONDS
need "packaging in $b" package_or_show "$b" "$work/b.log" --build-dir "$b_build" --no-kit
echo "built and packaged in $b in $((SECONDS - t)) s"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$a/$a_build/CMakeCache.txt")
name=quillmesh-client-$version-windows-x86_64
exe=$a/$a_build/quillmesh-client.exe
echo "exe $(stat -c %s "$exe") bytes, debug file $(stat -c %s "$exe.debug") bytes"
same() {  # a file of one build, the same file of the other
  sha256sum "$1" "$2" | sed "s|$work/||"
  cmp -s "$1" "$2"
}
for f in quillmesh-client.exe quillmesh-client.exe.debug; do
  check "both builds give the same $f" same "$a/$a_build/$f" "$b/$b_build/$f"
done
for f in "$name.zip" "$name-debug.zip"; do
  check "both builds give the same $f" same "$a/dist/$f" "$b/dist/$f"
done
no_build_path() { ! grep -q -a -F "$work" "$exe" "$exe.debug"; }
check "no build folder named in the exe or its debug file" no_build_path
check "an unsigned package says so" grep -q "UNSIGNED" "$work/a.log"
sums_printed() {
  local f
  for f in "$name.zip" "$name-debug.zip" "$name-kit.zip"; do
    grep -qxF "$(cd "$a/dist" && sha256sum "$f")" "$work/a.log" || { echo "no SHA-256 printed for $f" >&2; return 1; }
  done
}
check "the packaging prints the SHA-256 of the zip, the debug zip and the kit" sums_printed

unpacked=$work/unpacked
need "unzip $name.zip" unzip -q "$a/dist/$name.zip" -d "$unpacked"
check "the zip holds quillmesh-client.exe, README.txt and SHA256SUMS" \
  test "$(unzip -Z1 "$a/dist/$name.zip" | tr '\n' ' ')" = "quillmesh-client.exe README.txt SHA256SUMS "
check "the exe in the zip is the one built" cmp -s "$unpacked/quillmesh-client.exe" "$exe"
sums_match() {  # unpacked folder
  [[ $(awk '{print $2}' "$1/SHA256SUMS" | tr '\n' ' ') == "quillmesh-client.exe README.txt " ]] &&
    (cd "$1" && sha256sum --quiet -c SHA256SUMS)
}
check "SHA256SUMS matches the exe and README.txt" sums_match "$unpacked"
readme_for_windows() {
  local f=$unpacked/README.txt
  [[ $(head -c 3 "$f" | od -An -tx1 | tr -d ' ') == efbbbf ]] && ! grep -q -v $'\r$' "$f" &&
    grep -q "Quillmesh 本地隧道客户端 $version" "$f" && ! grep -q "@VERSION@" "$f"
}
check "README.txt has a BOM, CRLF lines and the version" readme_for_windows
need "unzip $name-debug.zip" unzip -q "$a/dist/$name-debug.zip" -d "$work/debug"
check "the exe's header, debug link, version resource, manifest and start imports (check_pe.py above)" \
  python3 "$here/check_pe.py" "$unpacked/quillmesh-client.exe" "$work/debug/quillmesh-client.exe.debug" "$version"

echo "== wine"
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i >/dev/null 2>&1
usage_status_1() {  # exe
  local out rc=0
  out=$(wine "$1" 2>/dev/null) || rc=$?
  [[ $rc == 1 && $out == *"用法: quillmesh-client.exe --token YOUR_TOKEN --local-port 5000"* ]] ||
    { echo "status $rc, standard output: $out" >&2; return 1; }
}
check "the packaged exe prints its usage and ends with status 1" usage_status_1 "$unpacked/quillmesh-client.exe"
banner_then_ctrl_c() {  # exe
  local port log=$work/banner.log rc=0
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  wine "$1" --token package-test --local-port "$port" 2>"$log" &
  client_pid=$!
  for _ in $(seq 300); do
    grep -q "端口: $port" "$log" && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$client_pid" 2>/dev/null || true
  wait "$client_pid" || rc=$?
  client_pid=
  [[ $rc == 0 ]] && grep -q "📍 本地地址: 127.0.0.1:$port" "$log" ||
    { echo "status $rc, standard error:" >&2; cat "$log" >&2; return 1; }
}
check "the packaged exe shows its banner and ends with status 0 on Ctrl+C" banner_then_ctrl_c "$unpacked/quillmesh-client.exe"

echo "== signing"
certs=$work/certs
mkdir -p "$certs"
(
  cd "$certs"
  ca() {  # name, subject
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  }
  ca ca "Quillmesh Package Test CA"
  ca rogue "Unrelated Test CA"
  openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Quillmesh Package Test" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile signer.ext \
    -out signer.pem 2>/dev/null
  openssl rand -hex 16 >password
  openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -passout file:password -out signer.p12
  echo "not the password" >wrong-password
)
password=$(cat "$certs/password")
# osslsigncode as the package command sees it: the real one, its arguments kept.
real_osslsigncode=$(command -v osslsigncode)
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s"\nexec "%s" "$@"\n' "$work/osslsigncode.args" "$real_osslsigncode" \
  >"$work/bin/osslsigncode"
chmod +x "$work/bin/osslsigncode"
export PATH=$work/bin:$PATH

wrong_password_makes_nothing() {
  rm -f "$a/dist/$name.zip"
  ! package "$a" "$work/wrong.log" --build-dir "$a_build" --no-kit --cert "$certs/signer.p12" \
    --password-file "$certs/wrong-password" && [[ ! -e $a/dist/$name.zip ]]
}
check "a wrong password fails and makes no package" wrong_password_makes_nothing
half_given_is_refused() {
  ! package "$a" "$work/half.log" --build-dir "$work/never-built" --cert "$certs/signer.p12" &&
    [[ ! -e $work/never-built ]]
}
check "--cert without --password-file is refused before building" half_given_is_refused

need "packaging signed" package_or_show "$a" "$work/signed.log" --build-dir "$a_build" --no-kit \
  --cert "$certs/signer.p12" --password-file "$certs/password"
signed=$work/signed
need "unzip the signed $name.zip" unzip -q "$a/dist/$name.zip" -d "$signed"
verifies() {  # CA file
  "$real_osslsigncode" verify -CAfile "$1" -in "$signed/quillmesh-client.exe" >"$work/verify.log" 2>&1
}
check "the signed exe verifies against the test CA" verifies "$certs/ca.pem"
not_verifies() { ! verifies "$1"; }
check "it does not verify against another CA" not_verifies "$certs/rogue.pem"
check "SHA256SUMS of the signed package matches" sums_match "$signed"
check "osslsigncode read the password from its file" grep -qx -- -readpass "$work/osslsigncode.args"
no_password() { ! grep -q -F "$password" "$work/osslsigncode.args" "$work/signed.log" "$work/wrong.log"; }
check "the password is on no command line and in no output" no_password
check "the signed exe prints its usage and ends with status 1" usage_status_1 "$signed/quillmesh-client.exe"

echo "== test kit"
kit_zip=$a/dist/$name-kit.zip
kit=$work/kit/$name-kit
need "unzip $name-kit.zip" unzip -q "$kit_zip" -d "$work/kit"
kit_holds_its_parts() {
  local f
  for f in README.txt run_kit.py kit_relay.py tls_test_server.py qm_kit_trust.exe kit.json certs/ca.pem \
    tls12/quillmesh-client-e2e.exe tls12/qm_tests.exe tls13/quillmesh-client-e2e.exe tls13/qm_tests.exe; do
    [[ -f $kit/$f ]] || { echo "the kit has no $f" >&2; return 1; }
  done
}
check "the kit holds the runner, its relay and README, the trust tool and both test builds" kit_holds_its_parts
tls_modes_recorded() {
  python3 - "$kit/kit.json" "$a/$a_build-kit" "$kit_tls12" <<'PY'
import json, re, sys
kit, root, tls12 = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
for build in kit["builds"]:
    folder = tls12 if build["dir"] == "tls12" and tls12 else "%s/%s" % (root, build["dir"])
    cache = open("%s/CMakeCache.txt" % folder).read()
    m = re.search(r"^QUILLMESH_SCHANNEL_TLS13:BOOL=(ON|OFF)$", cache, re.M)
    want = {"ON": "on", "OFF": "off"}[m.group(1)] if m else "absent"
    if build["tls13"] != want:
        sys.exit("%s: kit.json says %s, its build %s" % (build["dir"], build["tls13"], want))
dirs = [(b["dir"], b["tls13"]) for b in kit["builds"]]
if [d for d, _ in dirs] != ["tls12", "tls13"] or dict(dirs)["tls12"] == "on" or dict(dirs)["tls13"] == "off":
    sys.exit("unexpected builds: %s" % dirs)
PY
}
check "kit.json says which TLS mode each build has, as its build folder holds it" tls_modes_recorded
kit_certs_right() {
  local c=$kit/certs
  [[ ! -e $c/ca.key && ! -e $c/rogue.key ]] &&
    openssl verify -CAfile "$c/ca.pem" "$c/localhost.pem" "$c/otherhost.pem" "$c/cnonly.pem" >/dev/null &&
    ! openssl x509 -in "$c/cnonly.pem" -noout -ext subjectAltName 2>/dev/null | grep -q . &&
    ! openssl verify -CAfile "$c/ca.pem" "$c/untrusted.pem" >/dev/null 2>&1 &&
    ! openssl verify -CAfile "$c/ca.pem" "$c/expired.pem" >/dev/null 2>&1
}
check "the kit's certificates chain as the checks need, and no CA key is shipped" kit_certs_right
run_kit() {  # wine prefix, log, runner options...
  local prefix=$1 log=$2
  shift 2
  "$repo/tests/e2e/run_isolated.sh" script -qec \
    "$(printf '%q ' "$here/run_kit_wine.sh" "$kit" "$prefix" "$log" "$@")" /dev/null >/dev/null
}
rows_are() {  # report, result, checks... (each for both builds)
  local report=$1 result=$2 c b
  shift 2
  for c in "$@"; do
    for b in "release TLS" "TLS 1.3 on"; do
      grep -qE "^$b +$c +$result " "$report" || { echo "no $result row for $b $c in $report" >&2; return 1; }
    done
  done
}
t=$SECONDS
kit_rc=0
run_kit "$work/kit-wine" "$work/kit-run.log" --unattended --report "$work/kit-report.txt" || kit_rc=$?
echo "the kit's runner under wine took $((SECONDS - t)) s, status $kit_rc"
sed -n '/^build /,/^$/p' "$work/kit-report.txt" 2>/dev/null || true
kit_passes() {
  [[ $kit_rc == 0 ]] && rows_are "$work/kit-report.txt" pass unit tunnel tls-version refused-cert ctrl-break restart &&
    rows_are "$work/kit-report.txt" skipped quickedit close-window &&
    grep -qE "^Complete: ([0-9]+) of \1 checks ran\.$" "$work/kit-report.txt" ||
    { tail -n 40 "$work/kit-run.log" >&2; return 1; }
}
check "the kit's runner passes every unattended check under wine and skips the guided ones" kit_passes
ca_taken_back() {  # the unit tests passing showed it was trusted during the run
  local print
  print=$(openssl x509 -in "$kit/certs/ca.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
  [[ -f $work/kit-wine/user.reg ]] && ! grep -qi "Root\\\\\\\\Certificates\\\\\\\\$print" "$work/kit-wine/user.reg"
}
check "the runner takes the kit's CA back out of the user's Root store" ca_taken_back
fresh_profile_told() {  # a default run asks nothing for it, and says how to run it
  grep -qE "^release exe +fresh-profile +skipped +.*run_kit\.py --only fresh-profile" "$work/kit-report.txt" ||
    { echo "no fresh-profile row saying how to run it" >&2; return 1; }
}
check "the runner's default run says how to run fresh-profile as another user" fresh_profile_told
t=$SECONDS
check "an interrupted run of the kit's runner leaves a report of what was done and takes its CA back" \
  logged "$work/kit-interrupt.log" env QM_KIT_DIR="$kit" "$repo/tests/e2e/run_isolated.sh" \
  python3 "$here/run_kit_test.py" InterruptedRun
echo "the interrupted run took $((SECONDS - t)) s"
# A client whose relay is not the kit's: the runner must say the tunnel failed.
cp "$unpacked/quillmesh-client.exe" "$kit/tls12/quillmesh-client-e2e.exe"
cp "$unpacked/quillmesh-client.exe" "$kit/tls13/quillmesh-client-e2e.exe"
kit_rc=0
run_kit "$work/kit-wine-fault" "$work/kit-fault.log" --unattended --only tunnel \
  --report "$work/kit-fault-report.txt" || kit_rc=$?
kit_sees_the_fault() {
  [[ $kit_rc == 1 ]] && rows_are "$work/kit-fault-report.txt" FAIL tunnel ||
    { tail -n 40 "$work/kit-fault.log" >&2; return 1; }
}
check "the runner fails the tunnel of a client that cannot reach its relay, and says so in its status" kit_sees_the_fault

echo "package tests took $((SECONDS - started)) s"
echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
