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
source "$(dirname "$0")/lib.sh"

start_cameras ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 \
  gamut=gamut,640x360 spokes=spokes,640x360 circular=circular,640x360

# The toolbar's buttons (under the menu bar, above the grid), as a picture.
toolbar_y=${DAZE_TOOLBAR_Y:-45}
grab_toolbar() {
  import -display "$DISPLAY" -window root -crop "${WIDTH}x28+${X}+$((Y + toolbar_y - 14))" +repage "$1"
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
grab_live "$out/designed_grid_1.png" "$out/designed_grid_2.png" "$window"

# A restart over the same profile comes back with the designed layout and its cameras.
stop_app
start_app
grab_live "$out/designed_grid_restarted.png" "$scratch/restarted_2.png" "$window"

# Its entry in the toolbar's layout menu, under "Custom".
xdotool mousemove --sync $((X + 40)) $((Y + toolbar_y)) click 1
sleep 1
import -display "$DISPLAY" -window root "$out/designed_layout_menu.png"
xdotool key Escape
echo "screenshot: $out/designed_layout_menu.png"
