#!/usr/bin/env bash
# Screenshot of a probed camera's tile menu: channel 0 of the Foscam NVR simulator, whose
# camera-list entry names a Foscam camera (the camera simulator on 127.0.0.2) that answers the
# NVR's own login straight. A few seconds after start-up the capability probe reads the
# channel's abilities over one NVR session and finds the direct-talk route; then a right click
# on the live tile opens its menu, which must offer "Camera Controls…" and "Talk"
# (camera_menu.png).
#
#   tests/screenshots/camera_menu.sh [BUILD_DIR] [OUT_DIR]
source "$(dirname "$0")/lib.sh"

start_nvr_with_camera
DAZE_SHOT_DELAY=${DAZE_SHOT_DELAY:-10} start_app

# The probe runs 3 s after start-up; the route search ends with the camera's volume read.
probed() {
  /usr/bin/python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
    "http://127.0.0.2:$cam_port/control" 2>/dev/null | grep -q '"cmd": "getAudioVolume"'
}
for _ in $(seq 300); do probed && break; sleep 0.1; done
probed || fail "The capability probe did not reach the camera behind the NVR"
sleep 1

import -display "$DISPLAY" -window root "$scratch/closed.png"
# One tile fills the window: right-click its middle.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 1.5
import -display "$DISPLAY" -window root "$out/camera_menu.png"
echo "tile menu: $out/camera_menu.png"
xdotool key Escape

grep -q '"text": "ptzGetAbility&chnnl=0"' "$scratch/nvr.out" || fail "The probe did not ask the NVR for the abilities"
changed=$(compare -metric AE -fuzz 3% "$scratch/closed.png" "$out/camera_menu.png" null: 2>&1 || true)
awk -v c="${changed%% *}" 'BEGIN { exit !(c > 1000) }' || fail "No tile menu opened"
