#!/usr/bin/env bash
# Configures and builds Halvix with a CMake preset (default: dev).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-dev}"
cd "$root"
jobs=$(bash scripts/cpus.sh)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
