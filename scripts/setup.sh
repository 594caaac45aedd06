#!/usr/bin/env bash
# Installs everything Halvix needs to build and test on Debian 12.
# Safe to run again: it only asks apt for packages that are missing.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

# Debian packages, one list per area in scripts/packages/*.txt ("#" starts a
# comment), so each area states what it needs beside the others.
packages=()
for list in "$here"/packages/*.txt; do
  while read -r line; do
    line="${line%%#*}"
    for p in $line; do packages+=("$p"); done
  done <"$list"
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another packager that ships npm inside it; Debian's npm
# conflicts with that, so npm is only asked for where no npm exists yet.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
else
  echo "setup: system packages present"
fi

# Node packages used only by test peers.
if [[ -f "$root/tests/support/package.json" ]]; then
  if [[ ! -d "$root/tests/support/node_modules" ]] ||
     [[ "$root/tests/support/package.json" -nt "$root/tests/support/node_modules" ]]; then
    echo "setup: installing test peers' node packages"
    (cd "$root/tests/support" && npm install --no-audit --no-fund --loglevel=error && touch node_modules)
  fi
fi
