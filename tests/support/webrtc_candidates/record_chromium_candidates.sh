#!/usr/bin/env bash
# Records the candidate fixture: the ICE candidates and the offer headless
# Chromium produces in a network namespace of its own, where it sees
#   lo          127.0.0.1, ::1
#   tailscale0  100.101.102.103, fd7a:115c:a1e0::1234  (named and numbered like the tunnel)
#   lan0        192.168.77.2                            (an ordinary LAN address)
# and a STUN responder on 127.0.0.1:3478 that reports 203.0.113.7 as the
# mapped address. Run once by hand; the result is committed and the tests read
# it in place:
#   tests/support/webrtc_candidates/record_chromium_candidates.sh
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
support="$(cd "$here/.." && pwd)"
out="${1:-$here/chromium_candidates.json}"

if [[ "${HALVIX_IN_NAMESPACE:-}" != 1 ]]; then
  if ! command -v chromium >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends chromium iproute2
  fi
  if [[ ! -d "$support/node_modules/playwright-core" ]]; then
    (cd "$support" && npm install --no-audit --no-fund --loglevel=error)
  fi
  mkdir -p "$(dirname "$out")"
  out="$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
  # A user namespace as well, so that no root is needed where they are allowed.
  HALVIX_IN_NAMESPACE=1 exec unshare --net --map-root-user "$0" "$out"
fi

# Inside the namespace. A veth pair carries carrier on both ends, so both count
# as running interfaces; addresses skip duplicate detection to be usable at once.
ip link set lo up
ip link add tailscale0 type veth peer name lan0
ip addr add 100.101.102.103/32 dev tailscale0
ip -6 addr add fd7a:115c:a1e0::1234/128 dev tailscale0 nodad
ip addr add 192.168.77.2/24 dev lan0
ip link set tailscale0 up
ip link set lan0 up

node "$here/record_chromium_candidates.mjs" "$(command -v chromium)" "$out"
echo "wrote $out"
