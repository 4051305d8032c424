#!/usr/bin/env bash
# Runs the unit tests and the end-to-end tests of a Debug build (default:
# build-memcheck) once under valgrind's memcheck, the client processes the
# end-to-end tests start included. Fails on any invalid access, use of
# uninitialised memory or definite leak, and on any failing test but those
# named below. The client ends through _Exit without cleaning up, so what it
# still holds at exit is reachable, not leaked. Takes about 16 minutes on two
# cores: not part of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-memcheck}
logs=$(realpath -m "$dir")/memcheck
cmake -S . -B "$dir" -G Ninja -DQUILLMESH_WERROR=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j2 --target qm_tests qm_e2e_tests
rm -rf "$logs"
mkdir -p "$logs"

# These run for memcheck's sake, but their own verdict does not count here.
# The first two bound the client's resident memory, which under memcheck
# holds the tool's shadow memory and its quarantine of freed blocks as well.
# The third needs every ping answered, and a pong waits at most a second for
# the writer, longer than a data write takes at memcheck's pace.
not_counted=(
  FaultProcess.FloodIntoAnApplicationThatStopsReading
  FaultProcess.FloodIntoARelayThatStopsReading
  TunnelProcess.BothWaysAtOnceWithPingsFromTheRelay
)

# %p: one log per process, so a client's report is not mixed with the test's.
vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full
  --errors-for-leak-kinds=definite --show-leak-kinds=definite
  --track-origins=yes --num-callers=30 --suppressions="$PWD/tests/valgrind.supp"
  --trace-children=yes --trace-children-skip='*/sh,*/ip,*/unshare,*/openssl'
  --log-file="$logs/%p.log")

failed=()
echo "== unit tests under memcheck" >&2
"${vg[@]}" "$dir/tests/qm_tests" || failed+=(qm_tests)

# Each case in a network namespace of its own, as ctest runs them: the cases
# share fixed ports.
echo "== end-to-end tests under memcheck" >&2
cases=$("$dir/tests/qm_e2e_tests" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
for c in $cases; do
  if tests/e2e/run_isolated.sh "${vg[@]}" "$dir/tests/qm_e2e_tests" --gtest_filter="$c" >"$logs/$c.out" 2>&1; then
    echo "passed: $c" >&2
  elif [[ " ${not_counted[*]} " == *" $c "* ]]; then
    echo "failed, not counted: $c" >&2
  else
    echo "FAILED: $c (see $logs/$c.out)" >&2
    failed+=("$c")
  fi
done

# A client killed at the end of its test writes no summary, but memcheck logs
# each error as it happens; a client that exits reports its leaks.
reports=$(grep -l -E "ERROR SUMMARY: [1-9]|definitely lost: [1-9]|^==[0-9]+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and destination)" "$logs"/*.log || true)
echo "memcheck: $(ls "$logs"/*.log | wc -l) processes checked, logs in $logs" >&2
if [[ -n $reports ]]; then
  echo "memcheck: reports in:" $reports >&2
  exit 1
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "memcheck: failed: ${failed[*]}" >&2
  exit 1
fi
echo "memcheck: no reports" >&2
