# Sourced by the run command, the screenshot script and the grid benchmark: starts the tests'
# RTSP server on loopback with some extra mounts and writes a throw-away profile listing them.
#
#   demo_start_server LOGDIR SPEC...   SPEC as the server's --mount takes it (NAME=PATTERN,WxH[,CODEC]);
#                                      sets DEMO_SERVER_PID and DEMO_PORT (the listener without
#                                      authentication), fails when the server does not come up.
#   demo_write_profile CONFIG_DIR NAME...  the cameras of those mounts, one per slot.
#   demo_stop_server

demo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

demo_start_server() {
  local logdir=$1
  shift
  local args=()
  for spec in "$@"; do args+=(--mount "$spec"); done
  /usr/bin/python3 "$demo_root/tests/peers/rtsp_server.py" --fps 25 "${args[@]}" \
    >"$logdir/rtsp-server.out" 2>"$logdir/rtsp-server.err" &
  DEMO_SERVER_PID=$!
  for _ in $(seq 300); do
    if grep -q '^READY' "$logdir/rtsp-server.out" 2>/dev/null; then
      DEMO_PORT=$(sed -n 's/^READY.* none=\([0-9]*\).*/\1/p' "$logdir/rtsp-server.out")
      return 0
    fi
    if ! kill -0 "$DEMO_SERVER_PID" 2>/dev/null; then
      echo "The test RTSP server did not start:" >&2
      cat "$logdir/rtsp-server.err" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "The test RTSP server did not report READY in 30 s" >&2
  return 1
}

demo_write_profile() {
  /usr/bin/python3 "$demo_root/scripts/write_profile.py" "$1" 127.0.0.1 "$DEMO_PORT" "${@:2}" >/dev/null
}

demo_stop_server() {
  if [ -n "${DEMO_SERVER_PID:-}" ]; then
    kill "$DEMO_SERVER_PID" 2>/dev/null || true
    wait "$DEMO_SERVER_PID" 2>/dev/null || true
    DEMO_SERVER_PID=
  fi
}

# The Foscam NVR simulator (tests/peers/foscam_nvr.py) beside the RTSP server:
#   demo_start_nvr LOGDIR COUNT   starts it (user "admin", password "secret"), sets DEMO_NVR_PID
#                                 and DEMO_NVR_PORT, and exports DAZE_PROFILE_NVR so that
#                                 demo_write_profile adds COUNT of its channels;
#   scripts/with-demo-passwords.sh CMD...  (inside with-services.sh) puts their password into
#                                 the private keyring, then runs CMD;
#   demo_stop_nvr
demo_start_nvr() {
  local logdir=$1 count=$2
  # The NVR simulator reads commands on stdin: keep it open for as long as it runs.
  mkfifo "$logdir/nvr.in"
  # Every day holds recordings all day, as its playback role serves them, so the recordings
  # screen's date picker and timeline show them.
  /usr/bin/python3 "$demo_root/tests/peers/foscam_nvr.py" --user admin:secret --fault rec-day-mask:4294967295 \
    --fault search-whole-range \
    <"$logdir/nvr.in" >"$logdir/nvr.out" 2>"$logdir/nvr.err" &
  DEMO_NVR_PID=$!
  exec {DEMO_NVR_INPUT}>"$logdir/nvr.in"
  for _ in $(seq 600); do
    if grep -q '^READY' "$logdir/nvr.out" 2>/dev/null; then
      DEMO_NVR_PORT=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$logdir/nvr.out")
      export DAZE_PROFILE_NVR="127.0.0.1:$DEMO_NVR_PORT:admin:$count" DAZE_NVR_PASSWORD=secret
      return 0
    fi
    if ! kill -0 "$DEMO_NVR_PID" 2>/dev/null; then
      echo "The NVR simulator did not start:" >&2
      cat "$logdir/nvr.err" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "The NVR simulator did not report READY in 60 s" >&2
  return 1
}

demo_stop_nvr() {
  if [ -n "${DEMO_NVR_PID:-}" ]; then
    kill "$DEMO_NVR_PID" 2>/dev/null || true
    wait "$DEMO_NVR_PID" 2>/dev/null || true
    DEMO_NVR_PID=
  fi
  if [ -n "${DEMO_NVR_INPUT:-}" ]; then
    exec {DEMO_NVR_INPUT}>&-
    DEMO_NVR_INPUT=
  fi
}

# A simulated PTZ camera (tests/peers/foscam_camera.py: Foscam CGI with moves, presets, infrared,
# status light and volume, talk, and RTSP video) on its own loopback address:
#   demo_start_ptz LOGDIR   starts it (user "admin", password "secret"), sets DEMO_PTZ_PID and
#                           DEMO_PTZ_PORT, and exports DAZE_PROFILE_PTZ so that
#                           demo_write_profile adds the camera (its password goes to the keyring
#                           with the others);
#   demo_stop_ptz
# As the cameras it stands for, it serves its web interface, RTSP and talk on one port, which the
# camera record names: Foscam's 88 where that may be opened (below 1024 only root may listen),
# any free port otherwise. Video, controls and talk work either way.
demo_start_ptz() {
  local logdir=$1 host=${DEMO_PTZ_HOST:-127.0.0.3} port ports=(0)
  [ "$(id -u)" = 0 ] && ports=(88 0)
  for port in "${ports[@]}"; do
    /usr/bin/python3 "$demo_root/tests/peers/foscam_camera.py" --host "$host" --port "$port" \
      --rtsp --one-port >"$logdir/ptz.out" 2>"$logdir/ptz.err" &
    DEMO_PTZ_PID=$!
    for _ in $(seq 300); do
      if grep -q '^READY' "$logdir/ptz.out" 2>/dev/null; then
        DEMO_PTZ_PORT=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$logdir/ptz.out")
        export DAZE_PROFILE_PTZ="$host:$DEMO_PTZ_PORT:admin"
        export DAZE_PTZ_PASSWORD=secret
        return 0
      fi
      kill -0 "$DEMO_PTZ_PID" 2>/dev/null || break
      sleep 0.1
    done
    demo_stop_ptz
  done
  echo "The PTZ camera simulator did not start:" >&2
  cat "$logdir/ptz.err" >&2
  return 1
}

demo_stop_ptz() {
  if [ -n "${DEMO_PTZ_PID:-}" ]; then
    kill "$DEMO_PTZ_PID" 2>/dev/null || true
    wait "$DEMO_PTZ_PID" 2>/dev/null || true
    DEMO_PTZ_PID=
  fi
}
