#!/usr/bin/env bash
# Installs what is missing, builds the Release application and starts it showing live video:
# the tests' RTSP server streams four test patterns on loopback, the Foscam NVR simulator two
# channels, a simulated Foscam PTZ camera its own picture and answers the camera controls
# (right-click its tile for "Camera Controls…"), and a simulated Lumora NVR its camera's picture
# over RTSPS and a person detection at that camera every 20 s (a badge on its tile and a desktop
# notification; click it for the recordings screen). Both recorders serve recordings of today,
# which "Recordings" in the toolbar plays. The application runs in a throw-away profile (its own
# XDG_CONFIG_HOME, written to list those cameras) with a private D-Bus bus, keyring (holding the
# recorders' passwords) and audio sink (scripts/with-services.sh), so the user's own settings and
# keyring are never touched.
# DAZE_RUN_BUILD=DIR starts the application already built in DIR instead (the tests' check that
# every demo tile goes live runs the test build).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${DAZE_RUN_BUILD:-}
if [ -z "$build" ]; then
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZE_TESTS=OFF
  cmake --build "$build" -j "$(nproc)" --target lumora-daze
fi

profile=$(mktemp -d /tmp/daze-profile.XXXXXX)
source scripts/demo_cameras.sh
source scripts/demo_lumora.sh
cleanup() {
  demo_lumora_stop
  demo_stop_ptz
  demo_stop_server
  demo_stop_nvr
  rm -rf "$profile"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

demo_start_server "$profile" \
  ball=ball,640x360 smpte=smpte,640x360 pinwheel=pinwheel,640x360 gamut=gamut,640x360
demo_lumora_start "$profile"
demo_start_nvr "$profile" 2
demo_start_ptz "$profile"
export XDG_CONFIG_HOME="$profile/config"
echo "Add NVR… reaches the simulators as admin/secret: Foscam 127.0.0.1 port $DEMO_NVR_PORT," \
  "Lumora-NVR 127.0.0.1 HTTPS port $(echo "$DAZE_PROFILE_LUMORA" | cut -d, -f2)" >&2
demo_write_profile "$XDG_CONFIG_HOME" ball smpte pinwheel gamut

# The private services move HOME and XDG_RUNTIME_DIR: keep the way to the user's display.
if [ -n "${DISPLAY:-}" ]; then
  export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
fi
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ]; then
  export WAYLAND_DISPLAY="${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/$WAYLAND_DISPLAY"
fi

app=("$build/src/lumora-daze")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the application under Xvfb (xvfb-run -a)" >&2
  app=(xvfb-run -a -s "-screen 0 1600x1000x24" "${app[@]}")
fi
# SIGTERM or SIGHUP (a closed terminal) to this script, or Ctrl-C, stops the application and
# every service with-services.sh started, and then the server above.
source scripts/signals.sh
run_forwarding_signals scripts/with-services.sh scripts/with-demo-passwords.sh "${app[@]}"
