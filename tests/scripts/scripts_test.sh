#!/usr/bin/env bash
# The scripts' command lines and the bench runner's clean-up and pinning. No
# stage is built or run and nothing is installed: the bench runner drives
# stand-in programs that record what they were given.
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qm-scripts-test.XXXXXX")
log=$work/log
# The stand-ins wait in a sleep of a length of their own, so that one a faulty
# runner left behind is known by its command line and goes too.
wait_arg=600.$$
leftovers() {  # pid file
  local pid
  for pid in $(cat "$1" 2>/dev/null); do
    [[ $({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null) == "sleep $wait_arg " ]] && echo "$pid"
  done
}
trap 'kill $(leftovers "$work/all-pids") 2>/dev/null; rm -rf "$work"' EXIT

passed=0 failed=0
check() {  # what, command...
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what" >&2
  fi
}

# --- scripts/test.sh: stages, their order and the builds they take ---------
# Package tools that leave a mark show whether scripts/setup.sh ran, and
# keep it from installing anything if it did.
mkdir -p "$work/bin"
for tool in dpkg-query apt-get sudo; do
  printf '#!/bin/sh\ntouch "%s/setup-ran"\nexit 1\n' "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
test_sh() { PATH=$work/bin:$PATH "$repo/scripts/test.sh" "$@"; }

out=$(test_sh --help)
check "--help exits 0" test $? -eq 0
for s in format windows package unit tidy codec soak asan tsan fuzz sanitizers; do
  check "--help names $s" grep -qE "^  $s " <<<"$out"
done
check "--help gives rough times" grep -q '282 / 117 s' <<<"$out"

for bad in nosuch "" -x; do
  err=$(test_sh unit "$bad" 2>&1 >/dev/null)
  check "unknown stage '$bad' exits 2" test $? -eq 2
  check "unknown stage '$bad' is named, with the list" grep -q "no stage '$bad'.*format windows package" <<<"$err"
done
check "nothing is installed before the arguments are checked" test ! -e "$work/setup-ran"

# Short names of the headings.
short() {
  sed -e 's/^== formatting$/format/' -e 's/^== Windows build.*unit tests.*/windows/' \
    -e 's/^== Windows build.*taken by.*/win-build/' -e 's/^== Windows package.*/package/' \
    -e 's/^== normal build, with.*/unit/' -e 's/^== normal build, taken by.*/normal-build/' \
    -e 's/^== clang-tidy$/tidy/' -e 's/^== the codec library.*/codec/' -e 's/^== load and soak$/soak/' \
    -e 's/^== address.*/asan/' -e 's/^== thread sanitizer$/tsan/' -e 's/^== fuzz targets$/fuzz/' | tr '\n' ' '
}
while IFS='|' read -r args want; do
  got=$(test_sh --plan $args | short)
  check "plan of '$args': got '$got'" test "$got" = "$want"
done <<'EOF'
|format windows package unit tidy codec soak asan tsan fuzz 
package|win-build package 
windows package|windows package 
package windows|windows package 
unit|win-build unit 
tidy soak|win-build normal-build tidy soak 
codec windows|windows normal-build codec 
unit tidy|win-build unit tidy 
sanitizers fuzz|asan tsan fuzz 
tsan tsan|tsan 
EOF
check "--plan installs nothing" test ! -e "$work/setup-ran"

# --- scripts/setup.sh: one list a purpose, each wider than the one before ---
run=$("$repo/scripts/setup.sh" --list run)
bench=$("$repo/scripts/setup.sh" --list bench)
all=$("$repo/scripts/setup.sh" --list all)
check "setup.sh with no purpose is all" test "$("$repo/scripts/setup.sh" --list)" = "$all"
check "bench takes run's list" test -z "$(comm -23 <(sort <<<"$run") <(sort <<<"$bench"))"
check "all takes bench's list" test -z "$(comm -23 <(sort <<<"$bench") <(sort <<<"$all"))"
check "no package is listed twice" test -z "$(sort <<<"$all" | uniq -d)"
check "running needs no cross-toolchain, wine or clang" \
  test -z "$(grep -xE 'wine|wine64|g\+\+-mingw-w64-x86-64|clang|valgrind|libgtest-dev' <<<"$run")"
"$repo/scripts/setup.sh" nosuch 2>/dev/null
check "an unknown purpose exits 2" test $? -eq 2

# --- bench/run_bench.py: labels, pinning within the caller's set, clean-up --
fake=$work/fake
mkdir -p "$fake" "$log" "$work/tmp"
# Each stand-in notes its pid and the cores it may use, then acts its part.
cat >"$work/note" <<EOF
echo \$\$ | tee -a "$work/all-pids" >>"$log/pids"
echo "\$(basename "\$0") \$1 \$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)" >>"$log/affinity"
EOF
cat >"$fake/dev-relay" <<EOF
#!/bin/bash
. "$work/note"
if [[ \$1 == --make-certs ]]; then
  [[ -n \${FAKE_HANG:-} ]] && exec sleep $wait_arg
  touch "\$2/ca.pem"
  exit 0
fi
echo "listening on 127.0.0.1" >&2
exec sleep $wait_arg
EOF
cat >"$fake/quillmesh-client" <<EOF
#!/bin/bash
. "$work/note"
while [[ \$# -gt 0 && \$1 != --local-port ]]; do shift; done
printf '端口: %s\n' "\$2" >&2
exec sleep $wait_arg
EOF
# The round trips fail, so the run ends in an error with its relay and client up.
printf '#!/bin/bash\n. "%s/note"\nexit 1\n' "$work" >"$fake/qm-loadgen"
printf '#!/bin/bash\necho "alone 0.500  per-message 0.700  per-record 0.900  syscall-ns 120"\n' >"$fake/qm-cipher-probe"
printf '#!/bin/bash\n. "%s/note"\necho listening\nexec sleep %s\n' "$work" "$wait_arg" >"$fake/qm-bare-client"
chmod +x "$fake"/*

bench() {  # cores, then environment assignments
  local cores=$1
  shift
  env TMPDIR="$work/tmp" QM_BENCH_RUNS=1 "$@" taskset -c "$cores" python3 "$repo/bench/run_bench.py" "$fake"
}
left_behind() {  # the bench's folder or any stand-in outlived the run
  [[ -n $(ls -A "$work/tmp") || -n $(leftovers "$log/pids") ]]
}
clean() { ! left_behind; }
reset_log() { rm -f "$log"/*; }

# Pinned processes take the first core of the caller's set; leave out the
# lowest core where there is more than one, so that core 0 is not the answer.
allowed=$(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
read -r -a cores <<<"$allowed"
if [[ ${#cores[@]} -gt 1 ]]; then cores=("${cores[@]:1}"); fi
set_list=$(IFS=,; echo "${cores[*]}")
first=${cores[0]}
want_all=$(taskset -c "$set_list" sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)

out=$(bench "$set_list" QM_BENCH_ONLY=cipher 2>&1)
check "the cipher part runs" test $? -eq 0
while IFS='|' read -r what value unit; do
  check "labelled: $what" grep -qE "^$what +$value $unit\$" <<<"$out"
done <<'EOF'
cipher sealed on one thread, alone: user CPU|0.500|s/GiB
cipher, one 64 KiB recv and one send per message: user CPU|0.700|s/GiB
cipher, one send per record: user CPU|0.900|s/GiB
cipher, user time of one system call|120|ns
EOF
check "no raw Python values are printed" test -z "$(grep -E '[][{}()]' <<<"$out")"
check "nothing left after a finished run" clean

reset_log
bench "$set_list" QM_BENCH_ONLY=latency QM_BENCH_CLIENT="$fake/quillmesh-client" >/dev/null 2>&1
check "a failing round trip fails the run" test $? -ne 0
check "the certificates are made on the caller's cores" grep -qx "dev-relay --make-certs $want_all" "$log/affinity"
for who in "dev-relay --certs" "quillmesh-client --token" "qm-loadgen rtt"; do
  check "pinned $who on core $first" grep -qx "$who $first" "$log/affinity"
done
check "nothing left after an error" clean

# The limit part: each program on cores of its own where five are allowed,
# else all of them where the scheduler likes, and the output says which.
reset_log
out=$(bench "$set_list" QM_BENCH_ONLY=limit-up 2>&1)
check "a failing limit run fails" test $? -ne 0
allowed_list() { taskset -c "$1" sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status; }
if [[ ${#cores[@]} -ge 5 ]]; then
  mine=$(allowed_list "${cores[0]},${cores[1]}") relays=$(allowed_list "${cores[2]},${cores[3]}") sender=${cores[4]}
  check "the limit's layout is said" grep -qx "limit part: pinned: both clients on cores ${cores[0]},${cores[1]}, the relay on ${cores[2]},${cores[3]}, the sender on ${cores[4]}" <<<"$out"
else
  mine=$want_all relays=$want_all sender=$want_all
  check "the limit's layout is said" grep -qx "limit part: unpinned (fewer than 5 cores allowed, so the figures move with the scheduler)" <<<"$out"
fi
check "the limit's relay on its cores" grep -qx "dev-relay --certs $relays" "$log/affinity"
check "our client on the clients' cores" grep -qx "quillmesh-client --token $mine" "$log/affinity"
check "the bare client on the clients' cores" grep -qE "^qm-bare-client [0-9]+ $mine\$" "$log/affinity"
check "the sender on its core" grep -qx "qm-loadgen send $sender" "$log/affinity"
check "nothing left after a limit run" clean
bench "$set_list" QM_BENCH_ONLY=limit-up QM_BENCH_LAYOUT=sideways >/dev/null 2>&1
check "an unknown layout fails" test $? -ne 0

bench "$set_list" QM_BENCH_ONLY=nosuch >/dev/null 2>&1
check "an unknown part fails" test $? -ne 0
check "nothing left after an unknown part" clean

declare -A status=([INT]=130 [TERM]=143)
for sig in INT TERM; do
  reset_log
  # One command, so that its pid is the runner's.
  env TMPDIR="$work/tmp" QM_BENCH_ONLY=cipher FAKE_HANG=1 python3 "$repo/bench/run_bench.py" "$fake" >/dev/null 2>&1 &
  runner=$!
  for _ in $(seq 600); do [[ -s $log/pids ]] && break; sleep 0.05; done
  check "SIG$sig: the stand-in started" test -s "$log/pids"
  kill -"$sig" "$runner"
  # A runner deaf to the signal must not hang the test.
  for _ in $(seq 600); do kill -0 "$runner" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$runner" 2>/dev/null
  wait "$runner"
  check "SIG$sig: the run ends with status ${status[$sig]}" test $? -eq "${status[$sig]}"
  check "SIG$sig: nothing left" clean
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
