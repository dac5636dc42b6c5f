#!/usr/bin/env bash
# Runs a command after storing the demo cameras' passwords (DAZE_DEMO_TOKENS, a JSON object
# from camera UUID to password) in the application's keyring item, inside the private services
# of scripts/with-services.sh: scripts/with-services.sh scripts/with_demo_tokens.sh CMD...
set -euo pipefail
if [ -n "${DAZE_DEMO_TOKENS:-}" ]; then
  printf %s "$DAZE_DEMO_TOKENS" | secret-tool store --label "Lumora-DAZE camera passwords" \
    service com.lumora.daze.camera-passwords account all-camera-passwords
fi
exec "$@"
