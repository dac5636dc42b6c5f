#!/usr/bin/env bash
# Run inside scripts/with-services.sh: stores the password of the profile's Foscam NVR channels
# (DAZE_PROFILE_NVR, DAZE_NVR_PASSWORD; see scripts/demo_cameras.sh) in the private keyring as
# the application keeps camera passwords, then runs the command given.
set -euo pipefail
if [ -n "${DAZE_PROFILE_NVR:-}" ]; then
  /usr/bin/python3 "$(dirname "$0")/write_profile.py" --nvr-passwords "${DAZE_NVR_PASSWORD:-secret}" |
    secret-tool store --label="Lumora-DAZE camera passwords" \
      service com.lumora.daze.camera-passwords account all-camera-passwords
fi
exec "$@"
