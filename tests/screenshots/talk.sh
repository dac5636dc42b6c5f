#!/usr/bin/env bash
# Screenshots of talk in the running application: channel 0 of the Foscam NVR simulator, whose
# camera-list entry names a Foscam camera (the camera simulator on 127.0.0.2, which also speaks
# the camera's talk protocol). Once the capability probe found the direct-talk route, "Talk" in
# the tile's menu starts talking from the session's microphone (the null source of
# scripts/with-services.sh); the camera must receive audio frames with no protocol violation.
# talk_on.png shows the tile while talking, talk_menu.png its menu then offering "Stop Talking".
#
#   tests/screenshots/talk.sh [BUILD_DIR] [OUT_DIR]
source "$(dirname "$0")/lib.sh"

start_nvr_with_camera
DAZE_SHOT_DELAY=${DAZE_SHOT_DELAY:-10} start_app

camera_state() {
  /usr/bin/python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1]).read().decode())' \
    "http://127.0.0.2:$cam_port/control" 2>/dev/null
}
# The probe runs 3 s after start-up; the route search ends with the camera's volume read.
for _ in $(seq 300); do camera_state | grep -q '"cmd": "getAudioVolume"' && break; sleep 0.1; done
camera_state | grep -q '"cmd": "getAudioVolume"' || fail "The capability probe did not reach the camera behind the NVR"
sleep 1

# One tile fills the window: right-click its middle, then walk down to "Talk" (after "Camera
# Controls…", the camera chooser and "Listen": the channel has sound).
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 1.5
xdotool key --delay 150 Down Down Down Down Return
frames() {
  camera_state | /usr/bin/python3 -c 'import json, sys; t = json.load(sys.stdin)["talk"]; print(sum(s.get("frames", 0) for s in t), sum(len(s.get("violations", [])) for s in t))'
}
for _ in $(seq 200); do [ "$(frames | cut -d" " -f1)" -ge 20 ] 2>/dev/null && break; sleep 0.1; done
read -r sent violations <<<"$(frames)"
[ "${sent:-0}" -ge 20 ] || fail "The camera received ${sent:-0} talk frames"
[ "${violations:-1}" -eq 0 ] || fail "The camera saw $violations talk protocol violations"
import -display "$DISPLAY" -window root "$out/talk_on.png"

xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 1.5
import -display "$DISPLAY" -window root "$out/talk_menu.png"
xdotool key Escape
echo "talk: $sent frames received; $out/talk_on.png $out/talk_menu.png"
