#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (default 30) on its seed
# corpus. A longer run on demand: ./scripts/fuzz.sh 3600 [target...]
# Findings land in build/fuzz/findings/; fix each with a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build/fuzz/findings
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cc; do targets+=("$(basename "$src" .cc)"); done
fi
for target in "${targets[@]}"; do
  name=${target%_fuzz}
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  echo "== $target for ${seconds}s"
  "build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/findings/ "$work" "fuzz/corpus/$name"
done
echo "fuzzing: ${#targets[@]} targets ran with no finding"
