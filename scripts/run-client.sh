#!/usr/bin/env bash
# Sets up, builds and starts the client: scripts/run-client.sh --token YOUR_TOKEN --local-port 5000
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target quillmesh-client
exec ./build/quillmesh-client "$@"
