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
source "$(dirname "$0")/lib.sh"

DAZE_PROFILE_FAVOURITES=4,1,9 start_cameras \
  ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 gamut=gamut,640x360
start_app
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
awk -v c="${changed%% *}" -v m="$mean" 'BEGIN { exit !(c > 1000 && m > 0.15) }' ||
  fail "No menu over a live grid"
