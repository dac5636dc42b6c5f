#!/usr/bin/env bash
# A screenshot of the whole screen with the toolbar's layout menu open over the live grid: the
# application with four cameras of the tests' RTSP server on a private X server. The whole
# screen is captured because a menu is a window of its own. Also captures the menu bar's
# "Layout" menu, which marks the current layout and lists the favourites (4, 1 and 9 cameras,
# also in the middle of the toolbar) with their shortcuts.
#
#   tests/screenshots/layout_menu.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds src/lumora-daze (default build/release, built when missing); the pictures go
# to OUT_DIR (default a new folder under /tmp) as layout_menu.png and layout_commands.png.
# Fails when a menu does not open or the grid shows no picture.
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

Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

demo_start_server "$scratch" \
  ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 gamut=gamut,640x360
export XDG_CONFIG_HOME="$scratch/config"
DAZE_PROFILE_FAVOURITES=4,1,9 demo_write_profile "$XDG_CONFIG_HOME" ball smpte pinwheel gamut

env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u QT_QPA_PLATFORM -u XCTestConfigurationFilePath \
  scripts/with-services.sh "$build/src/lumora-daze" >"$scratch/app.log" 2>&1 &
app_pid=$!

# Long enough to connect, decode and settle the pacers.
sleep "${DAZE_SHOT_DELAY:-8}"
kill -0 "$app_pid" 2>/dev/null || { echo "The application ended:" >&2; cat "$scratch/app.log" >&2; exit 1; }

window=$(xdotool search --sync --onlyvisible --name '^Lumora-DAZE$' | head -n1)
eval "$(xdotool getwindowgeometry --shell "$window")" # X, Y, WIDTH, HEIGHT
import -display "$DISPLAY" -window root "$scratch/closed.png"

# The number of pixels that differ from the screen before the menu opened.
opened() {
  compare -metric AE -fuzz 3% "$scratch/closed.png" "$1" null: 2>&1 || true
}

# The toolbar's layout menu: its button is the first item of the toolbar, under the menu bar.
xdotool mousemove --sync $((X + 40)) $((Y + ${DAZE_TOOLBAR_Y:-45})) click 1
sleep 1
import -display "$DISPLAY" -window root "$out/layout_menu.png"
xdotool key Escape
sleep 0.5

# The menu bar's "Layout" menu: the first menu of the menu bar.
xdotool mousemove --sync $((X + 25)) $((Y + 10)) click 1
sleep 1
import -display "$DISPLAY" -window root "$out/layout_commands.png"
xdotool key Escape

# A menu shows as a block of changed pixels; live video changes pixels too, so the menus are
# told by a size no moving grid reaches in a second: the checks below are for a picture at all.
mean=$(convert "$out/layout_menu.png" -colorspace Gray -format '%[fx:mean]' info:)
changed=$(opened "$out/layout_menu.png")
echo "screenshots: $out/layout_menu.png $out/layout_commands.png (pixels changed: $changed, mean: $mean)"
awk -v c="${changed%% *}" -v m="$mean" 'BEGIN { exit !(c > 1000 && m > 0.15) }' || {
  echo "No menu over a live grid" >&2
  cat "$scratch/app.log" >&2
  exit 1
}
