# Shared by the screenshot scripts: the application built in Release (when missing), a private X
# server, the tests' RTSP server and a throw-away profile, the application under the services
# wrapper, and cleaning all of it up however the script ends. Source it after setting nothing;
# it reads the script's arguments [BUILD_DIR] [OUT_DIR] and sets: root, build, out, scratch,
# DISPLAY, XDG_CONFIG_HOME; after start_app also window, X, Y, WIDTH, HEIGHT.

set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
build=${1:-build/release}
out=${2:-$(mktemp -d /tmp/daze-screenshots.XXXXXX)}
mkdir -p "$out"

if [ ! -x "$build/src/lumora-daze" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZE_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target lumora-daze >/dev/null
fi

scratch=$(mktemp -d /tmp/daze-shot.XXXXXX)
source scripts/demo_cameras.sh
xvfb_pid=
app_pid=

descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
# Ends the application itself: the services wrapper then stops its own daemons and returns
# (killing only the wrapper would leave the application and its PulseAudio running).
stop_app() {
  [ -n "$app_pid" ] || return 0
  local program child
  program=$(readlink -f "$build/src/lumora-daze")
  for child in $(descendants "$app_pid"); do
    [ "$(readlink -f "/proc/$child/exe" 2>/dev/null)" = "$program" ] && kill "$child" 2>/dev/null
  done
  for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=
}
cleanup() {
  stop_app
  demo_stop_server
  demo_stop_nvr
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# A signal ends the script through its EXIT trap, which stops the application and its services.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
fail() {
  echo "$1" >&2
  cat "$scratch/app.log" >&2 2>/dev/null || true
  exit 1
}

# A display of our own: Xvfb picks a free number and writes it on its standard output.
Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp >"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
[ -s "$scratch/display" ] || { echo "Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$scratch/display")"

# start_cameras MOUNT=PATTERN,WxH ...: the RTSP server with these mounts, and a profile that
# lists them (DAZE_PROFILE_FAVOURITES is passed on to the profile writer).
start_cameras() {
  local mounts=() mount
  demo_start_server "$scratch" "$@"
  for mount in "$@"; do mounts+=("${mount%%=*}"); done
  export XDG_CONFIG_HOME="$scratch/config"
  demo_write_profile "$XDG_CONFIG_HOME" "${mounts[@]}"
}

# start_nvr_with_camera: the camera simulator on 127.0.0.2 (its CGI, which also speaks the
# camera's talk protocol) behind channel 0 of the Foscam NVR simulator, whose camera list names
# it, and a profile listing that channel. Sets cam_port; the camera stops with the script.
cam_pid=
start_nvr_with_camera() {
  /usr/bin/python3 tests/peers/foscam_camera.py --host 127.0.0.2 >"$scratch/cam.out" 2>"$scratch/cam.err" &
  cam_pid=$!
  trap 'cleanup; kill "$cam_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 300); do grep -q '^READY' "$scratch/cam.out" 2>/dev/null && break; sleep 0.1; done
  grep -q '^READY' "$scratch/cam.out" || { cat "$scratch/cam.err" >&2; fail "The camera simulator did not start"; }
  cam_port=$(sed -n 's/^READY port=\([0-9]*\).*/\1/p' "$scratch/cam.out")
  demo_start_nvr "$scratch" 1
  echo "ipc 0 {\"status\": \"1\", \"ipAddr\": \"127.0.0.2\", \"httpPort\": \"$cam_port\"}" >&"$DEMO_NVR_INPUT"
  export XDG_CONFIG_HOME="$scratch/config"
  /usr/bin/python3 scripts/write_profile.py "$XDG_CONFIG_HOME" 127.0.0.1 0 >/dev/null
}

# Starts the application, waits until its pictures have settled and finds its main window.
start_app() {
  env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX -u QT_QPA_PLATFORM -u XCTestConfigurationFilePath \
    scripts/with-services.sh scripts/with-demo-passwords.sh "$build/src/lumora-daze" >>"$scratch/app.log" 2>&1 &
  app_pid=$!
  # Long enough to connect, decode and settle the pacers.
  sleep "${DAZE_SHOT_DELAY:-8}"
  kill -0 "$app_pid" 2>/dev/null || fail "The application ended:"
  window=$(xdotool search --sync --onlyvisible --name '^Lumora-DAZE$' | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$window")" # X, Y, WIDTH, HEIGHT
}

# grab_live FIRST SECOND [WINDOW]: two grabs a second apart (of the whole screen by default);
# fails unless the video moves and the grid holds picture, not only black tiles.
grab_live() {
  local target=${3:-root} changed mean
  import -display "$DISPLAY" -window "$target" "$1"
  sleep 1
  import -display "$DISPLAY" -window "$target" "$2"
  changed=$(compare -metric AE -fuzz 5% "$1" "$2" null: 2>&1 || true)
  mean=$(convert "$2" -colorspace Gray -format '%[fx:mean]' info:)
  echo "screenshots: $1 $2 (pixels changed: $changed, mean: $mean)"
  awk -v c="${changed%% *}" -v m="$mean" 'BEGIN { exit !(c > 1000 && m > 0.15) }' ||
    fail "The grid does not show moving video"
}
