#!/usr/bin/env bash
# Screenshots of a camera added by hand: runs the end-to-end test of the camera form on a private
# X server with the test services, and keeps what it saw: camera_form_eneo.png (the form with
# the Eneo "MHR recorders" series and its channel row), camera_form.png (the filled form),
# settings_sheet.png (the sheet listing the new camera) and live_grid.png (its tile, live).
#
#   tests/screenshots/camera_form.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds tests/daze_tests_e2e (default build/test, the test command's build); the
# pictures go to OUT_DIR (default a new folder under /tmp).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
build=${1:-build/test}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [ ! -x "$build/tests/daze_tests_e2e" ]; then
  echo "$build/tests/daze_tests_e2e is missing: build the tests first (scripts/test.sh)" >&2
  exit 1
fi
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
source scripts/signals.sh
DAZE_SHOT_DIR="$out" QT_QPA_PLATFORM=xcb run_forwarding_signals scripts/with-services.sh \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$build/tests/daze_tests_e2e" --gtest_brief=1
echo "screenshots: $out/camera_form_eneo.png $out/camera_form.png $out/settings_sheet.png $out/live_grid.png"
