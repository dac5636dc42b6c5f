# Sourced by the run command and the detections screenshot: the tests' Lumora NVR simulator on
# loopback, posting a person detection at its camera "cam1" every DEMO_LUMORA_EVERY seconds
# (default 20) and serving today's recordings and the camera's live video over RTSPS, and what
# the profile and the keyring need to follow it.
#
#   demo_lumora_start LOGDIR   sets DEMO_LUMORA_PID and exports DAZE_PROFILE_LUMORA and
#                              DAZE_PROFILE_LUMORA_RTSPS (read by scripts/write_profile.py: one
#                              Lumora NVR camera) and DAZE_DEMO_TOKENS (read by
#                              scripts/with-demo-passwords.sh)
#   demo_lumora_stop

demo_lumora_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

demo_lumora_start() {
  local logdir=$1 port fingerprint camera_id
  /usr/bin/python3 "$demo_lumora_root/tests/peers/lumora_nvr.py" --detect-every "${DEMO_LUMORA_EVERY:-20}" \
    --detect-camera cam1 --keepalive 15 --playback --playback-from "$(date -d 'today 00:00' +%s)" \
    </dev/null >"$logdir/lumora-nvr.out" 2>"$logdir/lumora-nvr.err" &
  DEMO_LUMORA_PID=$!
  for _ in $(seq 600); do
    # READY comes first, then the RTSPS listener's line once its footage is ready.
    if grep -q '^PLAYBACK port=' "$logdir/lumora-nvr.out" 2>/dev/null; then
      port=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$logdir/lumora-nvr.out")
      fingerprint=$(sed -n 's/^READY.* fingerprint=\([0-9A-F:]*\) .*/\1/p' "$logdir/lumora-nvr.out")
      camera_id=$(/usr/bin/python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.NAMESPACE_URL, sys.argv[1])).upper())' \
        "lumora://127.0.0.1:$port/cam1")
      export DAZE_PROFILE_LUMORA="127.0.0.1,$port,$fingerprint,cam1"
      DAZE_PROFILE_LUMORA_RTSPS=$(sed -n 's/^PLAYBACK port=\([0-9]*\).*/\1/p' "$logdir/lumora-nvr.out")
      export DAZE_PROFILE_LUMORA_RTSPS
      export DAZE_DEMO_TOKENS="{\"$camera_id\": \"device-token\"}"
      return 0
    fi
    if ! kill -0 "$DEMO_LUMORA_PID" 2>/dev/null; then
      echo "The Lumora NVR simulator did not start:" >&2
      cat "$logdir/lumora-nvr.err" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "The Lumora NVR simulator did not report its RTSPS port in 60 s" >&2
  return 1
}

demo_lumora_stop() {
  if [ -n "${DEMO_LUMORA_PID:-}" ]; then
    kill "$DEMO_LUMORA_PID" 2>/dev/null || true
    wait "$DEMO_LUMORA_PID" 2>/dev/null || true
    DEMO_LUMORA_PID=
  fi
}
