#!/usr/bin/env bash
# Builds the Release client, dev-relay, the load generator, the cipher probe and the bare
# client, then runs the benchmark suite (bench/run_bench.py) and the framing
# micro-benchmarks. The QM_BENCH_* variables that size and pick the runs are listed in the
# README's Benchmarks section. Pinned runs take the first core this is allowed, so
# `taskset -c 4-5 scripts/bench.sh` keeps every process of it on cores 4 and 5.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLMESH_TESTS=OFF -DQUILLMESH_BENCH=ON \
      -DQUILLMESH_RELAY_URL=wss://localhost:28443/qm/ws/tunnel >/dev/null
cmake --build build-bench -j2
python3 bench/run_bench.py build-bench
# A run of chosen parts is a quick look: the micro-benchmarks only when asked.
micro=1
[[ -z ${QM_BENCH_ONLY:-} ]] || micro=0
if [ "${QM_BENCH_MICRO:-$micro}" = 1 ]; then
  ./build-bench/bench/qm_micro_bench --benchmark_min_time=0.2
fi
