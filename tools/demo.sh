#!/usr/bin/env bash
# Builds the demonstration program and runs it: the drivers brought up against the simulated module.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 4)" --target kelo_demo >/dev/null
exec build/tools/demo/kelo_demo "$@"
