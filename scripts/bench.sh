#!/usr/bin/env bash
# Builds the Release client, dev-relay, the load generator and the bare client, then runs the
# benchmark suite (bench/run_bench.py) and the framing micro-benchmarks.
# QM_BENCH_BYTES, QM_BENCH_RUNS and QM_BENCH_TUNNELS size the runs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_TESTS=OFF -DQUILLMESH_BENCH=ON \
      -DQUILLMESH_RELAY_URL=wss://localhost:28443/qm/ws/tunnel >/dev/null
cmake --build build-bench -j2
python3 bench/run_bench.py build-bench
if [ "${QM_BENCH_MICRO:-1}" = 1 ]; then
  ./build-bench/bench/qm_micro_bench --benchmark_min_time=0.2
fi
