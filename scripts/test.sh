#!/usr/bin/env bash
# The full test run, as CI runs it: a warnings-as-errors build with its tests,
# then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then every fuzz target for about 30 seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -z "${HVPREP_SKIP_INSTALL:-}" ] && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ] &&
  { apt-get update -qq && apt-get install -y -qq $(cat .ci/packages) >/dev/null; }
cmake --workflow --preset ci
cmake --workflow --preset asan
./scripts/fuzz.sh 30
