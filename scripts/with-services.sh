#!/usr/bin/env bash
# Runs a command with the services the tests talk to, all private to this run: a D-Bus session
# bus with an unlocked gnome-keyring (the Secret Service) and a PulseAudio server whose only
# sink is a null sink ("test_sink", monitor remapped as the source "test_mic").
set -euo pipefail

if [ -z "${DAZE_SERVICES_BUS:-}" ]; then
  scratch=$(mktemp -d /tmp/daze-services.XXXXXX)
  mkdir -p "$scratch/home" "$scratch/run"
  chmod 700 "$scratch/run"
  export DAZE_SERVICES_BUS=1 DAZE_SERVICES_SCRATCH="$scratch"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
  # Keep build caches where they were, though HOME moved.
  export CCACHE_DIR="${CCACHE_DIR:-${ORIG_HOME:-/root}/.ccache}"
  exec dbus-run-session -- "$0" "$@"
fi

# The daemons below leave this session's process group: stop them however the command ends,
# also when it is interrupted (Ctrl-C on the run command) or terminated.
quiet=
cleanup() {
  set +e
  [ -n "$quiet" ] && kill "$quiet" 2>/dev/null
  pulseaudio --kill >/dev/null 2>&1
  rm -rf "${DAZE_SERVICES_SCRATCH:?}" 2>/dev/null
}
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

printf %s daze-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets

pulseaudio --daemonize=yes --exit-idle-time=-1 -n \
  --load=module-native-protocol-unix --load="module-null-sink sink_name=test_sink" \
  >/dev/null 2>&1 || echo "with-services: PulseAudio did not start" >&2
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl load-module module-remap-source master=test_sink.monitor source_name=test_mic >/dev/null 2>&1 || true
pactl set-default-sink test_sink >/dev/null 2>&1 || true
# An idle null sink stalls; a quiet stream keeps it running.
pacat --latency-msec=20 /dev/zero >/dev/null 2>&1 &
quiet=$!

set +e
"$@"
status=$?
cleanup
exit $status
