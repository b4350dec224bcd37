#!/usr/bin/env bash
# The system's main job: installs what is missing, builds the demonstration program (no test libraries
# needed) and runs it: the drivers brought up against the simulated module, scene by scene.
#   tools/demo.sh [program arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup demo
build=${KELO_DEMO_BUILD:-build-demo}
cmake -S . -B "$build" -G Ninja -DKELO_TESTS=OFF -DKELO_BENCH=OFF -DKELO_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" --target kelo_demo >/dev/null
exec "$build/tools/demo/kelo_demo" "$@"
