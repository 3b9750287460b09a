#!/usr/bin/env bash
# hvprep's main job on the bundled example machine: builds hvprep, copies
# examples/ to a scratch directory and runs there, so the checkout stays clean
# and every run starts alike. Extra arguments go to hvprep (host options first,
# e.g. --keys y,y,y; then the program's own, e.g. /U). With "image" first, the
# machine's hard disk is an image that holds its DOS (C: is its first
# partition), as an emulator or virtual machine keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
image=
if [ "${1:-}" = image ]; then
  image=yes
  shift
fi
[ -z "${HVPREP_SKIP_INSTALL:-}" ] && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ] &&
  { apt-get update -qq && apt-get install -y -qq $(cat .ci/packages) >/dev/null; }
cmake --preset ci >/dev/null
cmake --build --preset ci --target hvprep hvprep_product hvprep_example_disk ${image:+hvprep_example_image} >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hvprep-example.XXXXXX")
mkdir -p "$scratch/A"
cp build/ci/product/HVDRVR.BIN build/ci/product/TROVA.OVL build/ci/product/HVPREP.QTX "$scratch/A/"
status=0
if [ -n "$image" ]; then
  cp build/ci/examples/dos.img "$scratch/"
  echo "Example machine: A: $scratch/A (product diskette), disk 80h $scratch/dos.img (C: its DOS partition)"
  build/ci/hvprep --drive "A=$scratch/A" --disk "80=$scratch/dos.img" "$@" || status=$?
  [ -t 1 ] || echo  # on a terminal hvprep ends its last line itself
  echo "hvprep exit status: $status; see C: with: MTOOLS_SKIP_CHECK=1 mdir -i $scratch/dos.img@@1M ::/"
  exit "$status"
fi
cp -a examples/. "$scratch/"
cp build/ci/examples/disk80.img "$scratch/"
echo "Example machine: A: $scratch/A (product diskette), C: $scratch/C, disk 80h $scratch/disk80.img"
build/ci/hvprep --drive "A=$scratch/A" --drive "C=$scratch/C" --disk "80=$scratch/disk80.img" "$@" || status=$?
[ -t 1 ] || echo  # on a terminal hvprep ends its last line itself
echo "hvprep exit status: $status; the machine's C: is now in $scratch/C"
exit "$status"
