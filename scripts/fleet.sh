#!/usr/bin/env bash
# Configures a fleet of machines: one hvprep per hard-disk image, which is
# configured as a PC that boots it sees it (--disk 80=IMAGE: C: is the
# image's DOS partition), with /Q, which answers the questions itself, and a
# report beside each image (IMAGE.json). GNU parallel runs one hvprep per
# core and puts the image's name before each line a run prints; its own
# options come from $PARALLEL (-j2, or --sshlogin to run on other hosts).
# A job log goes to $FLEET_LOG (fleet.log); the summary counts the exit
# statuses, and the script fails when a run ended with a host error (64 and
# up). $HVPREP names the hvprep to run (hvprep on the PATH); $HVPREP_OPTIONS
# adds host options to every run, e.g. --dry-run to see what each run would
# change while nothing is written.
#
#   scripts/fleet.sh vms/*.img
#   PARALLEL=-j2 scripts/fleet.sh vms/*.img
#   HVPREP_OPTIONS=--dry-run scripts/fleet.sh vms/*.img
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 IMAGE..." >&2
  exit 64
fi
log=${FLEET_LOG:-fleet.log}
read -ra options <<<"${HVPREP_OPTIONS:-}"
parallel --will-cite --tag --joblog "$log" "${HVPREP:-hvprep}" "${options[@]}" --disk 80={} --report {}.json -- /Q \
  ::: "$@"
# The job log's seventh column is the exit status.
awk -F'\t' 'NR > 1 { count[$7]++; if ($7 >= 64) failed = 1 }
  END { for (status in count) printf "exit status %s: %d image(s)\n", status, count[status]; exit failed }' "$log" |
  sort -n -k3
