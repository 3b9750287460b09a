#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 30) on its seed
# corpus. A longer run on demand: ./scripts/fuzz.sh 3600 [target...]
# Findings land in build/fuzz/findings/; fix each with a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi
cmake --preset fuzz >/dev/null
# Only the targets: the tests are built and run by the other presets.
cmake --build --preset fuzz --target "${targets[@]}"
mkdir -p build/fuzz/findings
# The drives' files are synced as they close; in memory that costs nothing,
# on a disk it would cost most of each run.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/findings/ "$work" "fuzz/corpus/$name"
done
echo "fuzzing: ${#targets[@]} targets ran with no finding"
