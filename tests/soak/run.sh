#!/usr/bin/env bash
# Runs the load and soak tests of a build (default: build) in a private
# network namespace, bounded in time, and prints their figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${1:-build}
cmake --build "$dir" --target qm_soak_tests
timeout "${SOAK_SECONDS:-600}" tests/e2e/run_isolated.sh "$dir/tests/qm_soak_tests"
