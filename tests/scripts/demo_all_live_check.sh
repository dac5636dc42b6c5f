#!/usr/bin/env bash
# The run command as a new user starts it, on an X server of its own, with the application of
# BUILD_DIR: 30 s after its window shows, every tile of the demo grid must be live (a green
# status dot, read off a screenshot by tile_status.py). It looks again every 2 s for up to 30 s
# more before it fails, printing what each badge showed and the end of the run's output.
#
#   tests/scripts/demo_all_live_check.sh BUILD_DIR [SCREENSHOT.png]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build=$(cd "$1" && pwd)
shot=${2:-}
tiles=8 # four test patterns, two NVR channels, the PTZ camera, the Lumora camera
scratch=$(mktemp -d /tmp/daze-demo-check.XXXXXX)
xvfb_pid=
run_pid=

cleanup() {
  if [ -n "$run_pid" ]; then
    # The run command ends the application and every simulator it started.
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

# The PTZ camera on an address of its own, so that a demo running beside it keeps its port 88;
# a sanitizer build's leak report at the end is not what this checks.
env -u QT_QPA_PLATFORM -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u XCTestConfigurationFilePath \
  DAZE_RUN_BUILD="$build" DEMO_PTZ_HOST=127.0.0.65 ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
  setsid bash "$root/scripts/run.sh" </dev/null >"$scratch/run.log" 2>&1 &
run_pid=$!

fail() {
  echo "$1" >&2
  tail -n 60 "$scratch/run.log" >&2
  exit 1
}

window=
for _ in $(seq 600); do
  kill -0 "$run_pid" 2>/dev/null || fail "The run command ended:"
  window=$(xdotool search --onlyvisible --name '^Lumora-DAZE$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  sleep 0.2
done
[ -n "$window" ] || fail "No main window after 120 s:"
echo "window shown; looking at the tiles in 30 s"
sleep 30

for attempt in $(seq 16); do
  import -display "$DISPLAY" -window "$window" "$scratch/grid.png"
  if /usr/bin/python3 "$here/tile_status.py" "$scratch/grid.png" "$tiles" >"$scratch/status" 2>&1; then
    tail -n 1 "$scratch/status"
    [ -n "$shot" ] && cp "$scratch/grid.png" "$shot"
    exit 0
  fi
  [ "$attempt" = 16 ] && break
  sleep 2
done
[ -n "$shot" ] && cp "$scratch/grid.png" "$shot"
cat "$scratch/status" >&2
fail "Not every demo tile is live 60 s after the window showed:"
