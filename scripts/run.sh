#!/usr/bin/env bash
# Sets up the machine, builds Halvix and starts the host, or with "remote"
# as its first argument the device app:
#   scripts/run.sh [arguments for HalvixHost]
#   scripts/run.sh remote [arguments for HalvixRemote]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh release
bin="$root/build/release/bin"
echo "Built into $bin:"
ls -1 "$bin" 2>/dev/null | sed 's/^/  /'
helpers="$root/build/release/libexec/halvix"
if [[ -d "$helpers" ]]; then
  echo "Helpers the host starts, in $helpers:"
  ls -1 "$helpers" | sed 's/^/  /'
fi
program=HalvixHost
if [[ "${1:-}" == remote ]]; then
  program=HalvixRemote
  shift
fi
if [[ ! -x "$bin/$program" ]]; then
  echo "$program was not built; see the build's output above." >&2
  exit 1
fi
exec "$bin/$program" "$@"
