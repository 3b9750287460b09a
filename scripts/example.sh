#!/usr/bin/env bash
# hvprep's main job on the bundled example machine: builds hvprep, copies
# examples/ to a scratch directory and runs there, so the checkout stays clean
# and every run starts alike. Extra arguments go to hvprep.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -z "${HVPREP_SKIP_INSTALL:-}" ] && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ] &&
  { apt-get update -qq && apt-get install -y -qq $(cat .ci/packages) >/dev/null; }
cmake --preset ci >/dev/null
cmake --build --preset ci --target hvprep >/dev/null
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hvprep-example.XXXXXX")
cp -a examples/. "$scratch/"
echo "Example machine copied to $scratch"
cd "$scratch/C"
exec "$OLDPWD/build/ci/hvprep" --drive "C=$scratch/C" "$@"
