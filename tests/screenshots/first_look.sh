#!/usr/bin/env bash
# What a new user sees first: the application with three cameras of the tests' RTSP server on a
# private X server, favourites 4, 9 and 16 cameras. The four-tile grid has one empty tile, its
# "Add Camera" symbol and text centred together (empty_tile.png). Ctrl+2 switches to the
# nine-tile favourite, where "Fill Empty Tiles" shows; the window is then made as narrow as it
# goes, 640 points (asked for exactly: without a window manager nothing holds its minimum): the
# favourites give way and "Recordings" and "Cameras" stay on the toolbar (toolbar_640.png, the
# window alone).
#
#   tests/screenshots/first_look.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds src/lumora-daze (default build/release, built when missing); the pictures go
# to OUT_DIR (default a new folder under /tmp). Fails when the grid shows no moving picture.
source "$(dirname "$0")/lib.sh"

DAZE_PROFILE_FAVOURITES=4,9,16 start_cameras ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360
start_app
grab_live "$scratch/grid_1.png" "$out/empty_tile.png"

xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
xdotool key ctrl+2
sleep 1
xdotool windowsize --sync "$window" 640 560 2>/dev/null || xdotool windowsize "$window" 640 560
sleep 1.5
eval "$(xdotool getwindowgeometry --shell "$window")"
import -display "$DISPLAY" -window "$window" "$out/toolbar_640.png"
echo "screenshots: $out/empty_tile.png $out/toolbar_640.png (window ${WIDTH}x${HEIGHT})"
[ "$WIDTH" -le 660 ] || fail "The window did not narrow (${WIDTH} wide)"
