#!/usr/bin/env bash
# Records the statistics fixture of a loopback WebRTC call in headless
# Chromium: both ends' getStats() reports, twice, one second apart.
# Run once by hand; the result is committed and the tests read it in place:
#   tests/support/webrtc_stats/record_chromium_stats.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
support="$(cd "$here/.." && pwd)"
out="${1:-$here/chromium_loopback.json}"

if ! command -v chromium >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends chromium
fi
if [[ ! -d "$support/node_modules/playwright-core" ]]; then
  (cd "$support" && npm install --no-audit --no-fund --loglevel=error)
fi

mkdir -p "$(dirname "$out")"
node "$here/record_chromium_stats.mjs" "$(command -v chromium)" "$out"
echo "wrote $out"
