#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the test peers need.
# Idempotent; downloads only from Debian's archive.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang-format
  clang-14 libclang-rt-14-dev
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-websockets-dev libqt6svg6 qt6-svg-dev
  qcoro-qt6-dev libsecret-1-dev libssl-dev nlohmann-json3-dev
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # test peers: RTSP server, media tools, keyring, audio, display
  python3 python3-cryptography python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-rtsp-server-1.0 gir1.2-gst-plugins-base-1.0
  libgstrtspserver-1.0-0
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-rtsp gstreamer1.0-x
  ffmpeg openssl
  dbus dbus-x11 libglib2.0-bin gnome-keyring libsecret-tools
  pulseaudio pulseaudio-utils sox
  xvfb xauth x11-apps x11-utils xdotool imagemagick
  # a window manager: the tests see which window it makes the active one
  openbox
  # desktop notifications: the server the tests, the screenshots and the run command show them with
  dunst
  fonts-dejavu-core
  # the install check: desktop-file-validate
  desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
