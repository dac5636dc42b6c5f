#!/usr/bin/env bash
# Screenshots of "Auto Detect" in the camera form: runs the form's auto-detection tests against
# the real peers on a private X server and keeps what the form showed after each outcome:
# auto_detect_foscam.png (a Foscam camera's API answered), auto_detect_rtsp.png (the stream found
# by the brand search, "Matched …"), auto_detect_rtsp_off.png (a Reolink camera with RTSP off),
# auto_detect_recorder.png (a Reolink NVR), auto_detect_onvif.png (the ONVIF finding) and
# auto_detect_failed.png (nothing found).
#
#   tests/screenshots/auto_detect.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds tests/daze_tests_ui (default build/test); the pictures go to OUT_DIR (default a
# new folder under /tmp). The vendor and ONVIF peers listen on their fixed ports on 127.0.50.x,
# which needs root.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ ! -x "$build/tests/daze_tests_ui" ]; then
  echo "$build/tests/daze_tests_ui is missing: build the tests first (scripts/test.sh)" >&2
  exit 1
fi
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
source scripts/signals.sh
DAZE_SHOT_DIR="$out" QT_QPA_PLATFORM=xcb run_forwarding_signals scripts/with-services.sh \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$build/tests/daze_tests_ui" --gtest_brief=1 \
  --gtest_filter='AutoDetectTest.*'
for shot in foscam rtsp rtsp_off recorder onvif failed; do
  [ -s "$out/auto_detect_$shot.png" ] || { echo "auto_detect_$shot.png is missing" >&2; exit 1; }
done
echo "screenshots: $out/auto_detect_{foscam,rtsp,rtsp_off,recorder,onvif,failed}.png"
