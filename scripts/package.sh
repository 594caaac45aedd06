#!/usr/bin/env bash
# Builds the Debian package "halvix" from the release build installed under
# /usr (the "packaging" preset, in build/packaging: build/release, which
# scripts/run.sh uses, stays as it was) into build/package/, and checks it
# with lintian and its desktop entries with desktop-file-validate:
#   scripts/package.sh
# Install it with `sudo apt install ./build/package/halvix_<version>_<arch>.deb`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs=$(bash scripts/cpus.sh)
cmake --preset packaging >/dev/null
cmake --build --preset packaging -j "$jobs" --target halvix_programs
out="$root/build/package"
rm -rf "$out"
mkdir -p "$out"
(cd build/packaging && cpack -G DEB -B "$out" >"$out/cpack.log") || {
  cat "$out/cpack.log" >&2
  exit 1
}
deb="$(ls "$out"/halvix_*.deb)"
rm -rf "$out/_CPack_Packages"
echo "Built $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

# The desktop entries as shipped.
entries="$out/entries"
mkdir -p "$entries"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$entries" --wildcards './usr/share/applications/*.desktop'
desktop-file-validate "$entries"/usr/share/applications/*.desktop
rm -rf "$entries"
echo "desktop-file-validate: both entries valid"

# lintian fails the script on an error; its warnings are printed.
lintian --fail-on error --display-info "$deb"
echo "lintian: no errors"
