#!/usr/bin/env bash
# Screenshots of four Foscam NVR channels live: the application with four channels of the
# recorder simulator (tests/peers/foscam_nvr.py; its password stored in the private keyring) on
# a private X server, captured twice a second apart. Fails unless the two pictures differ (the
# clock overlay and the pattern move) and the grid holds picture, not only black tiles.
#
#   tests/screenshots/nvr_live.sh [BUILD_DIR] [OUT_DIR]
#
# BUILD_DIR holds src/lumora-daze (default build/release, built when missing); the pictures go
# to OUT_DIR (default a new folder under /tmp) as nvr_live_1.png and nvr_live_2.png.
source "$(dirname "$0")/lib.sh"

demo_start_nvr "$scratch" 4
export XDG_CONFIG_HOME="$scratch/config"
/usr/bin/python3 scripts/write_profile.py "$XDG_CONFIG_HOME" 127.0.0.1 0 >/dev/null
DAZE_SHOT_DELAY=${DAZE_SHOT_DELAY:-12} start_app
grab_live "$out/nvr_live_1.png" "$out/nvr_live_2.png"
grep -q '"event": "streaming"' "$scratch/nvr.out" || fail "The NVR simulator streamed nothing"
