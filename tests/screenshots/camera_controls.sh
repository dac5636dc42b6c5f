#!/usr/bin/env bash
# Screenshots of the camera-control windows, taken by the end-to-end test that drives them
# against the Foscam and Reolink camera simulators (tests/EndToEnd/CameraControlsEndToEndTest.cpp),
# on an X server of its own:
#   camera_controls_foscam.png          the Foscam camera's window: pad, zoom and focus, presets, settings
#   camera_controls_foscam_pad.png      the same while the pad's up button is held (active look)
#   camera_controls_preset_editor.png   the preset editor with a name typed
#   camera_controls_delete.png          the delete confirmation
#   camera_controls_reolink.png         the Reolink camera's window: lens sliders and settings
#   camera_controls_siren.png           the siren confirmation
#   camera_controls_no_password.png     "No saved password for this camera."
#   camera_controls_removed.png         "This camera was removed."
#   camera_controls_placed.png          the main window and the Foscam camera's window opened again
#                                       at the offset the user moved the first one to (+40, +50)
#
#   tests/screenshots/camera_controls.sh [BUILD_DIR] [OUT_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
cmake --build "$build" -j3 --target daze_tests_e2e >/dev/null

env -u QT_QPA_PLATFORM -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX QT_QPA_PLATFORM=xcb DAZE_SHOT_DIR="$out" \
  LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  "$build/tests/daze_tests_e2e" --gtest_brief=1 --gtest_filter='CameraControlsEndToEnd.*'
for shot in foscam foscam_pad preset_editor delete reolink siren no_password removed placed; do
  [ -s "$out/camera_controls_$shot.png" ] || { echo "missing: camera_controls_$shot.png" >&2; exit 1; }
  echo "screenshot: $out/camera_controls_$shot.png"
done
