#!/usr/bin/env bash
# Screenshot of a live detection: the application with two cameras of the tests' RTSP server and
# one camera of the simulated Lumora NVR, which announces a person there every 6 s. The grab
# (detections.png) shows the camera's "person" badge and the desktop notification bubble that
# dunst (the notification server, activated on the private bus) draws for it. Fails unless
# dunst was asked to show the notification.
#
#   tests/screenshots/detections.sh [BUILD_DIR] [OUT_DIR]
source "$(dirname "$0")/lib.sh"
source scripts/demo_lumora.sh
trap 'demo_lumora_stop; cleanup' EXIT

command -v dunst >/dev/null || fail "dunst is not installed (scripts/setup.sh installs it)"
DEMO_LUMORA_EVERY=6 demo_lumora_start "$scratch"
start_cameras ball=ball,640x360 smpte=smpte,640x360
env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u QT_QPA_PLATFORM -u XCTestConfigurationFilePath \
  scripts/with-services.sh scripts/with-demo-passwords.sh "$build/src/lumora-daze" >>"$scratch/app.log" 2>&1 &
app_pid=$!
# The stream is followed once the window shows; a detection starts every 6 s and lasts 3 s.
for _ in $(seq 300); do
  grep -q '^LIVE OPEN' "$scratch/lumora-nvr.out" 2>/dev/null && break
  kill -0 "$app_pid" 2>/dev/null || fail "The application ended:"
  sleep 0.1
done
grep -q '^LIVE OPEN' "$scratch/lumora-nvr.out" || fail "The application did not follow the NVR's detections:"
# Right after the next detection starts: the badge is up and the bubble is drawn.
seen=$(grep -c 'started$' "$scratch/lumora-nvr.out" || true)
for _ in $(seq 200); do
  [ "$(grep -c 'started$' "$scratch/lumora-nvr.out" || true)" -gt "$seen" ] && break
  sleep 0.1
done
sleep 1.2
import -display "$DISPLAY" -window root "$out/detections.png"
# The notification server on our bus draws on our display.
drawn=
for pid in $(pgrep -x dunst || true); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "DISPLAY=$DISPLAY" && drawn=1
done
[ -n "$drawn" ] || fail "No notification server was started for the detection:"
echo "screenshot: $out/detections.png"
