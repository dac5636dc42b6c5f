#!/usr/bin/env bash
# Screenshots of the recordings screen over the application's own recorder backends, against the
# tests' Foscam NVR simulator (four channels of recordings with their own time burned in) and
# Lumora NVR simulator (today's recordings and detections), on an X server of its own:
#   playback_tiles_1.png, playback_tiles_2.png   four Foscam NVR channels playing, a second apart
#   playback_focused.png                         one of them focused and zoomed
#   playback_picker.png                          the date popup with the recorded days
#   playback_lumora.png, playback_picker_lumora.png   the same for the Lumora camera
#   playback_error.png                           the error view once the Foscam NVR is gone
#   playback_camera_failure.png                  four Lumora cameras, one of which the recorder
#                                                fails to list: its tile says so, the others play
# Fails unless the two tile grabs differ (the video moves).
#
#   tests/screenshots/playback.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
cmake --build "$build" -j3 --target daze_playback_screen_harness >/dev/null
harness="$build/tests/daze_playback_screen_harness"

scratch=$(mktemp -d /tmp/daze-shot.XXXXXX)
source scripts/demo_cameras.sh
source scripts/demo_lumora.sh
xvfb_pid=
failing_pid=
cleanup() {
  [ -n "$failing_pid" ] && kill "$failing_pid" 2>/dev/null || true
  demo_lumora_stop
  demo_stop_nvr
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

DEMO_LUMORA_EVERY=30 demo_lumora_start "$scratch"
demo_start_nvr "$scratch" 4
lumora="$DAZE_PROFILE_LUMORA,device-token"
foscam="127.0.0.1:$DEMO_NVR_PORT:admin:secret:4"

run() {
  env -u QT_QPA_PLATFORM LSAN_OPTIONS=detect_leaks=0 scripts/with-services.sh "$harness" --out "$out" "$@" \
    >"$scratch/harness.out" 2>"$scratch/harness.err" || {
    cat "$scratch/harness.out" "$scratch/harness.err" >&2
    exit 1
  }
  cat "$scratch/harness.out"
}
run --foscam "$foscam"
grep -q '^TILES DIFFER' "$scratch/harness.out" || { echo "The tiles did not move" >&2; exit 1; }
mkdir -p "$scratch/lumora"
out_foscam=$out
out="$scratch/lumora"
run --lumora "$lumora"
cp "$out/playback_tiles_1.png" "$out_foscam/playback_lumora.png"
cp "$out/playback_picker.png" "$out_foscam/playback_picker_lumora.png"
out=$out_foscam
demo_stop_nvr
run --foscam "$foscam" --error

# A Lumora NVR that answers every listing but the spans of its camera "cam3".
/usr/bin/python3 tests/peers/lumora_nvr.py --playback --playback-from "$(date -d 'today 00:00' +%s)" \
  --answer 'GET /api/v1/cameras/cam3/recordings 500 json disk full' \
  </dev/null >"$scratch/failing.out" 2>"$scratch/failing.err" &
failing_pid=$!
for _ in $(seq 600); do
  grep -q '^PLAYBACK port=' "$scratch/failing.out" 2>/dev/null && break
  kill -0 "$failing_pid" 2>/dev/null || { cat "$scratch/failing.err" >&2; exit 1; }
  sleep 0.1
done
failing_port=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$scratch/failing.out")
failing_fingerprint=$(sed -n 's/^READY.* fingerprint=\([0-9A-F:]*\) .*/\1/p' "$scratch/failing.out")
run --lumora "127.0.0.1,$failing_port,$failing_fingerprint,cam1+yard/2+cam3+odd,device-token" --camera-failure
for name in tiles_1 tiles_2 focused picker lumora picker_lumora error camera_failure; do
  [ -f "$out/playback_$name.png" ] && echo "screenshot: $out/playback_$name.png"
done
