#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on a
# copy of its seed corpus, as many at once as there are cores; fails on any
# crash, leak or sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMESH_FUZZ=ON >/dev/null
cmake --build build-fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One target a core, each on its own: the time bound is each target's.
fuzz_one() {  # target
  local name
  name=$(basename "$1" _fuzz)
  mkdir -p "$work/$name"
  cp fuzz/corpus/"$name"/* "$work/$name/" 2>/dev/null || true
  echo "fuzz: $name for ${seconds}s" >&2
  "$1" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$work/$name-" "$work/$name" \
    2>"$work/$name.log" || touch "$work/$name.failed"
}
cores=$(nproc)
for target in build-fuzz/*_fuzz; do
  while (($(jobs -rp | wc -l) >= cores)); do wait -n || true; done
  fuzz_one "$target" &
done
wait
failed=0
for target in build-fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  [[ -e $work/$name.failed ]] || continue
  echo "fuzz: $name failed" >&2
  tail -50 "$work/$name.log" >&2
  failed=1
done
exit "$failed"
