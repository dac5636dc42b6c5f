#!/usr/bin/env bash
# Installs what is missing, builds the Release application and starts it in a throw-away
# settings profile (its own XDG_CONFIG_HOME), so the user's own profile is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAZE_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target lumora-daze

profile=$(mktemp -d /tmp/daze-profile.XXXXXX)
trap 'rm -rf "$profile"' EXIT
export XDG_CONFIG_HOME="$profile/config"
mkdir -p "$XDG_CONFIG_HOME"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: starting the application under Xvfb on :99" >&2
  exec xvfb-run -n 99 -s "-screen 0 1600x1000x24" build/release/src/lumora-daze
fi
build/release/src/lumora-daze
