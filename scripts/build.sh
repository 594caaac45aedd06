#!/usr/bin/env bash
# Sets up the machine, then configures and builds Halvix with a CMake preset
# (default: dev), tests and benchmarks included; the benchmarks' test peers
# (Node packages) come with the set-up.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-dev}"
cd "$root"
bash scripts/setup.sh
jobs=$(bash scripts/cpus.sh)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
