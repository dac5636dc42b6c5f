#!/usr/bin/env bash
# Screenshots of the add-recorder sheet: runs its widget tests against the Foscam NVR, Reolink and
# Lumora NVR simulators on a private X server and keeps what the sheet showed:
# add_nvr_foscam.png (a Foscam NVR's channels, one already added), add_nvr_reolink.png (a
# Reolink NVR's online channels), add_nvr_done.png (nothing new added: the done message),
# add_nvr_certificate.png (a Lumora NVR server's self-signed certificate before it is trusted)
# and add_nvr_lumora.png (its cameras after the sign-in).
#
#   tests/screenshots/add_nvr.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds tests/daze_tests_ui (default build/test, the test command's build); the
# pictures go to OUT_DIR (default a new folder under /tmp).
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
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$build/tests/daze_tests_ui" \
  --gtest_filter='AddNVRView*' --gtest_brief=1
for shot in foscam reolink done certificate lumora; do
  [ -s "$out/add_nvr_$shot.png" ] || { echo "add_nvr_$shot.png was not written" >&2; exit 1; }
done
echo "screenshots: $out/add_nvr_{foscam,reolink,done,certificate,lumora}.png"
