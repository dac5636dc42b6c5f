#!/usr/bin/env bash
# Screenshot of a Lumora NVR camera's tile menu: the application with one camera of the Lumora NVR
# simulator (tests/peers/lumora_nvr.py), its device token in the private keyring. The capability
# probe asks the server for the camera's controls a few seconds after start-up; then a right
# click on the tile opens its menu, which must offer "Camera Controls…" (lumora_controls_menu.png).
# Choosing it must open the camera-control window (lumora_controls_window.png).
#
#   tests/screenshots/lumora_controls.sh [BUILD_DIR] [OUT_DIR]
source "$(dirname "$0")/lib.sh"

sim_pid=
stop_simulator() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true; }
trap 'cleanup; stop_simulator' EXIT

# The simulator keeps its stdin open for control lines.
mkfifo "$scratch/sim.in"
/usr/bin/python3 tests/peers/lumora_nvr.py <"$scratch/sim.in" >"$scratch/sim.out" 2>"$scratch/sim.err" &
sim_pid=$!
exec 3>"$scratch/sim.in"
for _ in $(seq 300); do grep -q '^READY' "$scratch/sim.out" 2>/dev/null && break; sleep 0.1; done
grep -q '^READY' "$scratch/sim.out" || { cat "$scratch/sim.err" >&2; fail "The Lumora NVR simulator did not start"; }
port=$(sed -n 's/^READY port=\([0-9]*\) .*/\1/p' "$scratch/sim.out")
fingerprint=$(sed -n 's/^READY .* fingerprint=\([0-9A-F:]*\) .*/\1/p' "$scratch/sim.out")

camera_id=5F1A2B3C-0000-4000-8000-00000000C0DE
export XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_CONFIG_HOME"
/usr/bin/python3 - "$XDG_CONFIG_HOME" "$camera_id" "$port" "$fingerprint" <<'PY'
import json, os, sys
config, camera_id, port, fingerprint = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
layout = {"kind": "standard", "value": 1}
state = {
    "cameras": [{"id": camera_id, "name": "Front door (Lumora NVR)", "host": "127.0.0.1", "port": 1,
                 "username": "", "useTLS": True,
                 "transport": {"lumoraNVR": {"_0": {"cameraID": "cam1", "httpsPort": port,
                                                    "fingerprint": fingerprint, "hasSubStream": True}}}}],
    "layout": layout,
    "layoutAssignments": [{"layout": layout, "slots": {"0": camera_id}, "excludedCameras": []}],
    "favoriteLayouts": [],
    "customLayouts": [],
}
document = json.dumps(state, separators=(",", ":"), ensure_ascii=True)
escaped = document.replace("\\", "\\\\").replace('"', '\\"')
with open(os.path.join(config, "com.lumora.daze.conf"), "w", encoding="ascii") as f:
    f.write("[General]\n")
    f.write(f'com.lumora.norbeltide.state="@ByteArray({escaped})"\n')
PY
printf '{"%s":"device-token"}' "$camera_id" >"$scratch/secret.json"

# The token goes into the private keyring of the services run, then the application starts there.
env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u QT_QPA_PLATFORM \
  scripts/with-services.sh bash -c 'secret-tool store --label="Lumora-DAZE camera passwords" \
      service com.lumora.daze.camera-passwords account all-camera-passwords <"$1" && exec "$2"' \
  store "$scratch/secret.json" "$build/src/lumora-daze" >>"$scratch/app.log" 2>&1 &
app_pid=$!
window=$(xdotool search --sync --onlyvisible --name '^Lumora-DAZE$' | head -n1)
eval "$(xdotool getwindowgeometry --shell "$window")"

# The probe runs 3 s after start-up; wait for its request to reach the server.
for _ in $(seq 300); do
  grep -q '^REQUEST GET /api/v1/cameras/cam1/controls auth=device' "$scratch/sim.out" && break
  sleep 0.1
done
grep -q '^REQUEST GET /api/v1/cameras/cam1/controls auth=device' "$scratch/sim.out" ||
  fail "The capability probe did not ask the server for the camera's controls"
sleep 1

# One tile fills the window: right-click its middle.
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 3
sleep 1.5
import -display "$DISPLAY" -window root "$out/lumora_controls_menu.png"
echo "tile menu: $out/lumora_controls_menu.png"

# "Camera Controls…" heads the menu when the probe found controls: choosing it opens the window.
xdotool key Down Return
xdotool search --sync --onlyvisible --name '^Lumora front door$' >/dev/null 2>&1 &
search_pid=$!
for _ in $(seq 100); do kill -0 "$search_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$search_pid" 2>/dev/null; then
  kill "$search_pid" 2>/dev/null || true
  fail "The tile menu's first entry did not open the camera-control window"
fi
sleep 1
import -display "$DISPLAY" -window root "$out/lumora_controls_window.png"
echo "control window: $out/lumora_controls_window.png"
