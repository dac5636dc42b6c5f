#!/usr/bin/env bash
# Screenshots of the playback timeline in a small harness window over a fixture day, on an X
# server of its own:
#   playback_timeline_lumora.png      two cameras with events of every kind, one still going on
#   playback_timeline_foscam.png      two cameras with recorded spans only (no event strip)
#   playback_timeline_zoomed.png      zoomed to minutes around the playhead, kinds menu open
#
#   tests/screenshots/playback_timeline.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
cmake --build "$build" -j3 --target daze_timeline_harness >/dev/null
harness="$build/tests/daze_timeline_harness"

scratch=$(mktemp -d /tmp/daze-shot.XXXXXX)
xvfb_pid=
harness_pid=
cleanup() {
  [ -n "$harness_pid" ] && kill "$harness_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

# shot NAME ARGS...: the harness with these arguments, grabbed once it is up.
shot() {
  local name=$1
  shift
  env -u QT_QPA_PLATFORM LSAN_OPTIONS=detect_leaks=0 "$harness" "$@" >"$scratch/harness.out" 2>"$scratch/harness.err" &
  harness_pid=$!
  for _ in $(seq 300); do
    grep -q '^SHOWN' "$scratch/harness.out" 2>/dev/null && break
    kill -0 "$harness_pid" 2>/dev/null || { cat "$scratch/harness.err" >&2; exit 1; }
    sleep 0.1
  done
  grep -q '^SHOWN' "$scratch/harness.out" || { echo "The harness did not show its window" >&2; exit 1; }
  sleep 1
  import -display "$DISPLAY" -window root -crop 1020x330+0+0 "$out/$name.png"
  kill "$harness_pid" 2>/dev/null || true
  wait "$harness_pid" 2>/dev/null || true
  harness_pid=
  echo "screenshot: $out/$name.png"
}

shot playback_timeline_lumora --recorder lumora
shot playback_timeline_foscam --recorder foscam
shot playback_timeline_zoomed --recorder lumora --zoom --menu
