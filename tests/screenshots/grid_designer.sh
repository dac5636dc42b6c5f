#!/usr/bin/env bash
# Screenshots of the grid designer and of the grid using what it made: the application with six
# cameras of the tests' RTSP server on a private X server. Driven as a user would: the toolbar's
# layout menu opens "Design New Layout…", the keyboard names the layout "Porch", sets 3 columns
# (3 rows is the default), selects the four top-left cells and merges them into one 2×2 tile;
# Return saves; the toolbar's "Fill Empty Tiles" puts the cameras into the new layout. Then the
# application is restarted over the same profile, which must come back with that layout.
#
#   tests/screenshots/grid_designer.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds src/lumora-daze (default build/release, built when missing); the pictures go
# to OUT_DIR (default a new folder under /tmp): grid_designer_selected.png (the sheet with four
# cells selected), grid_designer.png (the sheet, those four merged into a 2×2),
# designed_grid_1.png and designed_grid_2.png (a second apart), designed_grid_restarted.png and
# designed_layout_menu.png (the layout menu after the restart).
# Fails when the sheet does not open, the layout is not saved, or a grid shows no moving video.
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
# The application runs under the services wrapper: ending the application itself lets the
# wrapper stop its own services and return.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
stop_app() {
  [ -n "$app_pid" ] || return 0
  local program child
  program=$(readlink -f "$build/src/lumora-daze")
  for child in $(descendants "$app_pid"); do
    [ "$(readlink -f "/proc/$child/exe" 2>/dev/null)" = "$program" ] && kill "$child" 2>/dev/null
  done
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
cleanup() {
  stop_app
  demo_stop_server
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "$1" >&2
  cat "$scratch/app.log" >&2 2>/dev/null || true
  exit 1
}

Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

demo_start_server "$scratch" ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 \
  gamut=gamut,640x360 spokes=spokes,640x360 circular=circular,640x360
export XDG_CONFIG_HOME="$scratch/config"
demo_write_profile "$XDG_CONFIG_HOME" ball smpte pinwheel gamut spokes circular

start_app() {
  env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u QT_QPA_PLATFORM -u XCTestConfigurationFilePath \
    scripts/with-services.sh "$build/src/lumora-daze" >>"$scratch/app.log" 2>&1 &
  app_pid=$!
  # Long enough to connect, decode and settle the pacers.
  sleep "${DAZE_SHOT_DELAY:-8}"
  kill -0 "$app_pid" 2>/dev/null || fail "The application ended:"
  window=$(xdotool search --sync --onlyvisible --name '^Lumora-DAZE$' | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$window")" # X, Y, WIDTH, HEIGHT
}

# The toolbar's buttons (under the menu bar, above the grid), as a picture.
toolbar_y=${DAZE_TOOLBAR_Y:-45}
grab_toolbar() {
  import -display "$DISPLAY" -window root -crop "${WIDTH}x28+${X}+$((Y + toolbar_y - 14))" +repage "$1"
}

# Two grabs of the main window a second apart: fails unless the video moves and the grid holds
# picture, not only black tiles.
grab_live() {
  import -display "$DISPLAY" -window "$window" "$1"
  sleep 1
  import -display "$DISPLAY" -window "$window" "$2"
  local changed mean
  changed=$(compare -metric AE -fuzz 5% "$1" "$2" null: 2>&1 || true)
  mean=$(convert "$2" -colorspace Gray -format '%[fx:mean]' info:)
  echo "screenshots: $1 $2 (pixels changed: $changed, mean: $mean)"
  awk -v c="${changed%% *}" -v m="$mean" 'BEGIN { exit !(c > 1000 && m > 0.15) }' ||
    fail "The grid does not show moving video"
}

start_app
grab_toolbar "$scratch/toolbar_before.png"

# The layout menu's last entry is "Design New Layout…": Up from the top picks it.
xdotool mousemove --sync $((X + 40)) $((Y + toolbar_y)) click 1
sleep 1
xdotool key Up Return
sheet=$(timeout 10 xdotool search --sync --onlyvisible --name '^Design New Layout$' | head -n1) ||
  fail "The designer did not open"
xdotool windowfocus --sync "$sheet"
sleep 0.5

# Name, then Tab to the column stepper (4 → 3), past the row stepper (3) and "Reset Grid" to the
# cells, row by row: select (0,0), (1,0), (0,1) and (1,1), then Tab on to "Merge Selected (4)".
xdotool key ctrl+a
xdotool type --delay 30 Porch
xdotool key Tab Down Tab Tab
xdotool key Tab space Tab space Tab Tab space Tab space
sleep 0.5
import -display "$DISPLAY" -window "$sheet" "$out/grid_designer_selected.png"
xdotool key Tab Tab Tab Tab Tab space
sleep 0.5
import -display "$DISPLAY" -window "$sheet" "$out/grid_designer.png"
echo "screenshot: $out/grid_designer.png"

# Return is the sheet's default action: Save.
xdotool key Return
sleep 1
xdotool search --onlyvisible --name '^Design New Layout$' >/dev/null 2>&1 && fail "The designer is still open"
grep -q 'Porch' "$XDG_CONFIG_HOME/com.lumora.daze.conf" || fail "The layout was not saved"

# The new layout has no cameras yet: "Fill Empty Tiles" has appeared in the right half of the
# toolbar and pushed nothing to its right, so it begins where the toolbar first changed; its
# icon is the first 30 pixels.
grab_toolbar "$scratch/toolbar_after.png"
half=$((WIDTH / 2))
box=$(convert "$scratch/toolbar_before.png" "$scratch/toolbar_after.png" -crop "${half}x28+${half}+0" +repage \
  -compose difference -composite -colorspace Gray -threshold 10% -format '%@' info:)
[[ "$box" =~ ^([0-9]+)x([0-9]+)\+([0-9]+)\+([0-9]+)$ ]] || fail "No \"Fill Empty Tiles\" in the toolbar ($box)"
fill_x=$((X + half + BASH_REMATCH[3] + 15))
fill_y=$((Y + toolbar_y - 14 + BASH_REMATCH[4] + BASH_REMATCH[2] / 2))
xdotool mousemove --sync "$fill_x" "$fill_y" click 1
sleep "${DAZE_SHOT_DELAY:-8}"
grab_live "$out/designed_grid_1.png" "$out/designed_grid_2.png"

# A restart over the same profile comes back with the designed layout and its cameras.
stop_app
start_app
grab_live "$out/designed_grid_restarted.png" "$scratch/restarted_2.png"

# Its entry in the toolbar's layout menu, under "Custom".
xdotool mousemove --sync $((X + 40)) $((Y + toolbar_y)) click 1
sleep 1
import -display "$DISPLAY" -window root "$out/designed_layout_menu.png"
xdotool key Escape
echo "screenshot: $out/designed_layout_menu.png"
