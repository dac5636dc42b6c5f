#!/usr/bin/env bash
# What the run command shows, as pictures, each on an X server of its own:
#   demo_grid.png              the whole demo grid (scripts/run.sh) with every tile live: four
#                              test patterns, two Foscam NVR channels, the PTZ camera and the
#                              Lumora camera (tests/scripts/demo_all_live_check.sh, which fails
#                              unless every status dot is green)
#   recordings_16_channels.png the recordings screen over 16 channels of the Foscam NVR
#                              simulator, four of them playing: the camera toggles wrap onto
#                              further lines in a 1280-point window
#
#   tests/screenshots/demo.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR is a build with the tests (default build/test): its src/lumora-daze and
# tests/daze_playback_screen_harness (built when missing).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
cmake --build "$build" -j3 --target lumora-daze daze_playback_screen_harness >/dev/null

tests/scripts/demo_all_live_check.sh "$build" "$out/demo_grid.png"

scratch=$(mktemp -d /tmp/daze-shot.XXXXXX)
source scripts/demo_cameras.sh
cleanup() {
  demo_stop_nvr
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
demo_start_nvr "$scratch" 16
env -u QT_QPA_PLATFORM LSAN_OPTIONS=detect_leaks=0 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  scripts/with-services.sh "$build/tests/daze_playback_screen_harness" --out "$scratch" \
  --foscam "127.0.0.1:$DEMO_NVR_PORT:admin:secret:16" >"$scratch/harness.out" 2>"$scratch/harness.err" || {
  cat "$scratch/harness.out" "$scratch/harness.err" >&2
  exit 1
}
cp "$scratch/playback_tiles_1.png" "$out/recordings_16_channels.png"
echo "screenshot: $out/demo_grid.png"
echo "screenshot: $out/recordings_16_channels.png"
