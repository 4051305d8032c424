#!/usr/bin/env bash
# Sets up, builds and starts the client: scripts/run-client.sh --token YOUR_TOKEN --local-port 5000
# It installs only what building and running it needs (scripts/setup.sh run),
# so a folder it makes has the tests off: they need scripts/setup.sh's full set.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
tests=()
[[ -f build/CMakeCache.txt ]] || tests=(-DQUILLMESH_TESTS=OFF)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release "${tests[@]}" >/dev/null
cmake --build build --target quillmesh-client
exec ./build/quillmesh-client "$@"
