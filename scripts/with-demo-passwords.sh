#!/usr/bin/env bash
# Run inside scripts/with-services.sh: stores the demo devices' passwords in the private keyring
# item where the application keeps camera passwords (one JSON object from camera UUID to
# password), then runs the command given. Both sources go into the one item:
# - DAZE_DEMO_TOKENS: a JSON object of device tokens (the Lumora NVR demo, scripts/demo_lumora.sh);
# - DAZE_PROFILE_NVR with DAZE_NVR_PASSWORD: the Foscam NVR channels (scripts/demo_cameras.sh);
# - DAZE_PROFILE_PTZ with DAZE_PTZ_PASSWORD: the simulated PTZ camera (scripts/demo_cameras.sh).
set -euo pipefail
here="$(dirname "$0")"
if [ -n "${DAZE_DEMO_TOKENS:-}" ] || [ -n "${DAZE_PROFILE_NVR:-}" ] || [ -n "${DAZE_PROFILE_PTZ:-}" ]; then
  HERE="$here" /usr/bin/python3 - <<'PY' |
import json, os, subprocess
passwords = json.loads(os.environ.get("DAZE_DEMO_TOKENS") or "{}")
if os.environ.get("DAZE_PROFILE_NVR"):
    script = os.path.join(os.environ["HERE"], "write_profile.py")
    password = os.environ.get("DAZE_NVR_PASSWORD", "secret")
    passwords.update(json.loads(subprocess.check_output(["/usr/bin/python3", script, "--nvr-passwords", password])))
if os.environ.get("DAZE_PROFILE_PTZ"):
    script = os.path.join(os.environ["HERE"], "write_profile.py")
    password = os.environ.get("DAZE_PTZ_PASSWORD", "secret")
    passwords.update(json.loads(subprocess.check_output(["/usr/bin/python3", script, "--ptz-passwords", password])))
print(json.dumps(passwords), end="")
PY
    secret-tool store --label="Lumora-DAZE camera passwords" \
      service com.lumora.daze.camera-passwords account all-camera-passwords
fi
exec "$@"
