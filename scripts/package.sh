#!/usr/bin/env bash
# Builds the Debian packages "halvix" and "halvix-relay" from the release
# preset, installed under /usr, with Debian's hardening flags (fortify,
# stack protector, full RELRO with BIND_NOW, PIE), into build/package/, and
# checks both with lintian and the desktop entries with desktop-file-validate.
# It builds in build/packaging (the "packaging" preset): build/release, which
# scripts/run.sh uses, stays as it was.
#   scripts/package.sh
# Install it with `sudo apt install ./build/package/halvix_<version>_<arch>.deb`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs=$(bash scripts/cpus.sh)
# The flags Debian builds its packages with, every hardening feature on.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags="$(dpkg-buildflags --get CPPFLAGS)"
cmake --preset packaging \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CFLAGS) $cppflags" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_SHARED_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_MODULE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build --preset packaging -j "$jobs" --target halvix_programs
out="$root/build/package"
rm -rf "$out"
mkdir -p "$out"
(cd build/packaging && cpack -G DEB -B "$out" >"$out/cpack.log") || {
  cat "$out/cpack.log" >&2
  exit 1
}
deb="$(ls "$out"/halvix_*.deb)"
relay_deb="$(ls "$out"/halvix-relay_*.deb)"
rm -rf "$out/_CPack_Packages"
echo "Built $deb and $relay_deb"
for package in "$deb" "$relay_deb"; do
  dpkg-deb -f "$package" Package Version Depends Recommends
done
# The relay's package is for a server: nothing of the desktop comes with it.
if dpkg-deb -f "$relay_deb" Depends | grep -Ei 'gstreamer|qt|libx11|libxcb|xorg' >/dev/null; then
  echo "halvix-relay depends on desktop libraries: $(dpkg-deb -f "$relay_deb" Depends)" >&2
  exit 1
fi

# The desktop entries as shipped.
entries="$out/entries"
mkdir -p "$entries"
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$entries" --wildcards './usr/share/applications/*.desktop'
desktop-file-validate "$entries"/usr/share/applications/*.desktop
rm -rf "$entries"
echo "desktop-file-validate: both entries valid"

# lintian fails the script on an error; its warnings are printed.
lintian --fail-on error --display-info "$deb" "$relay_deb"
echo "lintian: no errors"
