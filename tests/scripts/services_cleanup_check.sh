#!/usr/bin/env bash
# Checks that scripts/with-services.sh stops everything it started however its run ends:
# SIGTERM, SIGHUP (a closed terminal), SIGINT (Ctrl-C) and the command's own end; and so does a
# script that runs it the way scripts/run.sh and scripts/test.sh do (scripts/signals.sh) when
# that script gets SIGTERM or SIGHUP. Every process of a run carries a mark in its environment;
# none may be left once the script has ended.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
scratch=$(mktemp -d /tmp/daze-cleanup-check.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

marked() { # the pids whose environment carries the mark
  grep -lsz "^DAZE_CLEANUP_MARK=$1\$" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true
}
names() { # pid list -> "name name ..." (taken while they run)
  local out=
  for pid in "$@"; do out+="$(cat "/proc/$pid/comm" 2>/dev/null) "; done
  echo "${out% }"
}

failures=0
set -m # background jobs get groups of their own, so Ctrl-C's SIGINT is not ignored by them
for case in TERM HUP INT end via-run:TERM via-run:HUP; do
  how=${case#via-run:}
  mark=$(cat /proc/sys/kernel/random/uuid)
  ready="$scratch/${case/:/-}.ready"
  if [ "$how" = end ]; then
    # The command ends by itself and leaves a child behind in its group.
    command=(sh -c 'sleep 600 & touch "$0"; while [ ! -e "$0.go" ]; do sleep 0.1; done' "$ready")
  else
    command=(sh -c 'sleep 600 & touch "$0"; sleep 600' "$ready")
  fi
  launcher=("$root/scripts/with-services.sh")
  if [ "$case" != "$how" ]; then
    launcher=(bash -c 'cd "$0" && source scripts/signals.sh && run_forwarding_signals scripts/with-services.sh "$@"' "$root")
  fi
  DAZE_CLEANUP_MARK=$mark "${launcher[@]}" "${command[@]}" >"$scratch/log" 2>&1 &
  services=$!
  for _ in $(seq 600); do [ -e "$ready" ] && break; sleep 0.1; done
  if [ ! -e "$ready" ]; then
    echo "cleanup check: $case: the command did not start"; cat "$scratch/log"
    failures=$((failures + 1)); kill -TERM "$services" 2>/dev/null || true; wait "$services" || true
    continue
  fi
  # shellcheck disable=SC2207
  running=($(marked "$mark"))
  running_names=$(names "${running[@]}")
  if [ "$how" = end ]; then touch "$ready.go"; else kill "-$how" "$services"; fi
  wait "$services" || true
  left=()
  for _ in $(seq 150); do
    # shellcheck disable=SC2207
    left=($(marked "$mark"))
    [ ${#left[@]} -eq 0 ] && break
    sleep 0.1
  done
  if [ ${#left[@]} -eq 0 ]; then
    echo "cleanup check: $case: all ${#running[@]} processes stopped: $running_names"
  else
    echo "cleanup check: $case: left running: $(names "${left[@]}")"
    kill -KILL "${left[@]}" 2>/dev/null || true
    failures=$((failures + 1))
  fi
done
exit $((failures > 0))
