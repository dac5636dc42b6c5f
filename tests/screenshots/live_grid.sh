#!/usr/bin/env bash
# Screenshots of the live grid: the application with four cameras of the tests' RTSP server
# (four test patterns, 640x360 at 25 fps) on a private X server, captured twice a second apart.
# Fails unless the two pictures differ (the video moves) and each holds picture, not only
# black tiles. Then a double-click focuses the top-right tile and five wheel lines zoom into it
# (live_grid_zoomed.png), and Escape returns to the grid (live_grid_back.png).
#
#   tests/screenshots/live_grid.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds src/lumora-daze (default build/release, built when missing); the pictures go
# to OUT_DIR (default a new folder under /tmp), as live_grid_1.png, live_grid_2.png,
# live_grid_zoomed.png and live_grid_back.png.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
build=${1:-build/release}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"

if [ ! -x "$build/src/lumora-daze" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lumora-daze >/dev/null
fi

scratch=$(mktemp -d /tmp/daze-shot.XXXXXX)
source scripts/demo_cameras.sh
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$app_pid" ] && wait "$app_pid" 2>/dev/null || true
  demo_stop_server
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A display of our own: Xvfb picks a free number and writes it on its standard output.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

demo_start_server "$scratch" \
  ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 gamut=gamut,640x360
export XDG_CONFIG_HOME="$scratch/config"
demo_write_profile "$XDG_CONFIG_HOME" ball smpte pinwheel gamut

env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u QT_QPA_PLATFORM -u XCTestConfigurationFilePath \
  scripts/with-services.sh "$build/src/lumora-daze" >"$scratch/app.log" 2>&1 &
app_pid=$!

# Long enough to connect, decode and settle the pacers.
sleep "${DAZE_SHOT_DELAY:-8}"
kill -0 "$app_pid" 2>/dev/null || { echo "The application ended:" >&2; cat "$scratch/app.log" >&2; exit 1; }
import -display "$DISPLAY" -window root "$out/live_grid_1.png"
sleep 1
import -display "$DISPLAY" -window root "$out/live_grid_2.png"

# Moving video: the two pictures differ in many pixels.
changed=$(compare -metric AE -fuzz 5% "$out/live_grid_1.png" "$out/live_grid_2.png" null: 2>&1 || true)
# Picture, not black: the mean brightness of the grid is well above that of black tiles.
mean=$(convert "$out/live_grid_2.png" -colorspace Gray -format '%[fx:mean]' info:)
echo "screenshots: $out/live_grid_1.png $out/live_grid_2.png (pixels changed: $changed, mean: $mean)"
awk -v c="${changed%% *}" -v m="$mean" 'BEGIN { exit !(c > 1000 && m > 0.15) }' || {
  echo "The grid does not show moving video" >&2
  cat "$scratch/app.log" >&2
  exit 1
}

# Focus and zoom: the screen is 1280x800 and the window fills it, so (960, 240) lies in the
# top-right tile.
xdotool mousemove 960 240 click --repeat 2 --delay 80 1
sleep 1.5
xdotool mousemove 1000 300 click --repeat 5 --delay 50 4
sleep 1.5
import -display "$DISPLAY" -window root "$out/live_grid_zoomed.png"
xdotool key Escape
sleep 1.5
import -display "$DISPLAY" -window root "$out/live_grid_back.png"
echo "focused and zoomed: $out/live_grid_zoomed.png, back to the grid: $out/live_grid_back.png"
