#!/usr/bin/env bash
# Builds the Debian package from the ci build (build/ci/hvprep_VERSION_amd64.deb)
# and has lintian check it: no error. With --install (as root) it then installs
# the package with apt and runs the installed /usr/bin/hvprep as a user would:
# on the example machine, from a scratch directory elsewhere, with the product
# directory it finds beside itself; the run must configure C: (exit 3).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset ci >/dev/null
cmake --build --preset ci --target hvprep hvprep_product hvprep_man hvprep_changelog hvprep_example_disk >/dev/null
(cd build/ci && rm -f hvprep_*.deb && cpack -G DEB >/dev/null)
deb=$(ls build/ci/hvprep_*_amd64.deb)
lintian --fail-on error "$deb"
echo "built $deb"
[ "${1:-}" = --install ] || exit 0

apt-get install -y -qq --reinstall "./$deb" >/dev/null  # the one just built, also over the same version
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hvprep-installed.XXXXXX")
cp -a examples/C "$scratch/C"
cp build/ci/examples/disk80.img "$scratch/"
status=0
(cd "$scratch" && /usr/bin/hvprep --drive C=C --disk 80=disk80.img --keys y,y,y >/dev/null) || status=$?
if [ "$status" != 3 ]; then
  echo "the installed hvprep on the example machine ended with exit $status, not 3" >&2
  exit 1
fi
cmp "$scratch/C/HVDRVR.BIN" /usr/share/hvprep/HVDRVR.BIN
rm -rf "$scratch"
echo "the installed /usr/bin/hvprep configured the example machine (exit 3)"
