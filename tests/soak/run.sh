#!/usr/bin/env bash
# Runs the load and soak tests of a build (default: build) in a private
# network namespace, bounded in time (SOAK_SECONDS), and prints their figures.
# Arguments after the build folder go to the test binary (--gtest_filter=...).
#
# In that namespace loopback acknowledges at once: the test relay writes its
# small records without TCP_NODELAY, and behind an unacknowledged one each
# waits out the peer's delayed-ACK timer (40 ms), which would make the run of
# short tunnels in sequence measure that timer instead of the client.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
shift $(($# > 0 ? 1 : 0))
cmake --build "$dir" --target qm_soak_tests
quick_loopback='
  ip route change local 127.0.0.0/8 dev lo table local proto kernel scope host src 127.0.0.1 quickack 1 &&
  ip route change local 127.0.0.1 dev lo table local proto kernel scope host src 127.0.0.1 quickack 1 &&
  exec "$0" "$@"'
timeout -k 10 "${SOAK_SECONDS:-600}" tests/e2e/run_isolated.sh sh -c "$quick_loopback" "$dir/tests/qm_soak_tests" "$@"
