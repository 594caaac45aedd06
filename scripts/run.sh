#!/usr/bin/env bash
# Sets up the machine, builds Halvix and starts what exists of it.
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
if [[ -x "$bin/HalvixHost" ]]; then
  exec "$bin/HalvixHost" "$@"
fi
echo "The host application is not part of this build yet; the core library and the programs above are."
