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
source "$(dirname "$0")/lib.sh"

start_cameras ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 gamut=gamut,640x360
start_app
grab_live "$out/live_grid_1.png" "$out/live_grid_2.png"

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
