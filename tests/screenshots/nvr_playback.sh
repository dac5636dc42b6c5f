#!/usr/bin/env bash
# A screenshot of four recorded Foscam NVR channels: the playback engine against the recorder
# simulator's playback role (tests/peers/foscam_nvr.py), a seek while paused to 13:37:21 UTC,
# four VideoSurfaces grabbed on a private X server. Fails unless every tile shows the second the
# engine reports (the recordings carry their own time, as text and as bit blocks on top).
#
#   tests/screenshots/nvr_playback.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds bench/nvr_playback_bench (default build/release, configured with
# DAZE_BENCH=ON and built when missing); the picture goes to OUT_DIR (default a new folder under
# /tmp) as nvr_playback.png.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/release}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"
tool="$build/bench/nvr_playback_bench"
if [ ! -x "$tool" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZE_BENCH=ON >/dev/null
  cmake --build "$build" -j 3 --target nvr_playback_bench >/dev/null
fi
result=$(xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$tool" --shot "$out/nvr_playback.png")
echo "$result"
echo "$result" | grep -q '^SHOT .* match$' || { echo "The tiles do not show the engine's position" >&2; exit 1; }
echo "$out/nvr_playback.png"
