#!/usr/bin/env bash
# Screenshots of the clock sheet and the camera form's device part, on an X server of its own,
# over the Foscam camera and NVR simulators (the harness starts them):
#   sync_clocks_running.png   the sheet mid-run: a slow camera still "Syncing…"
#   sync_clocks_done.png      after the run: results, one refused login, one camera without password
#   camera_details.png        a camera's form with the device's rows, overlay switches and the
#                             rename switch
#   camera_save_failure.png   the same form after the camera refused the rename
#
#   tests/screenshots/clock_details.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)
cmake --build "$build" -j3 --target daze_clock_details_harness >/dev/null
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$build/tests/daze_clock_details_harness" "$out"
echo "screenshots: $out/sync_clocks_running.png $out/sync_clocks_done.png $out/camera_details.png $out/camera_save_failure.png"
