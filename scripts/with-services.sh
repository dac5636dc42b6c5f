#!/usr/bin/env bash
# Runs a command with the services the tests talk to, all private to this run: a D-Bus session
# bus with an unlocked gnome-keyring (the Secret Service) and a PulseAudio server whose only
# sink is a null sink ("test_sink", monitor remapped as the source "test_mic"), and whose default
# source is a pipe ("talk_mic", 48 kHz mono) fed with known sound by tests/peers/mic_feeder.py.
#
# With DAZE_SERVICES_WITHOUT_AUDIO=1 no audio server runs at all (and none may be started on
# demand): the command meets a machine whose PulseAudio is stopped.
#
# Everything it starts is stopped however the run ends: the command's own end, a failure here,
# Ctrl-C, SIGTERM or SIGHUP (a closed terminal). The daemons leave this script's process group
# and would outlive it otherwise, so each is stopped by its own pid; the command runs in a
# process group of its own, so what it started goes with it.
set -euo pipefail

scratch=$(mktemp -d /tmp/daze-services.XXXXXX)
mkdir -p "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
# Keep build caches where they were, though HOME moves.
export CCACHE_DIR="${CCACHE_DIR:-${ORIG_HOME:-$HOME}/.ccache}"
export DAZE_SERVICES_BUS=1 DAZE_SERVICES_SCRATCH="$scratch"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"

bus_pid=
keyring_pid=
quiet_pid=
feeder_pid=
command_pid=
command_group=
cleaned=

stop_pid() { # pid: TERM, then KILL after 10 s
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

cleanup() {
  [ -n "$cleaned" ] && return
  cleaned=1
  set +e
  trap '' INT TERM HUP
  if [ -n "$command_group" ]; then
    # The command, if still running, and whatever it left behind in its group.
    kill -TERM -- "-$command_group" 2>/dev/null
    [ -n "$command_pid" ] && stop_pid "$command_pid"
    kill -KILL -- "-$command_group" 2>/dev/null
  fi
  [ -n "$quiet_pid" ] && kill "$quiet_pid" 2>/dev/null
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null
  pulseaudio --kill >/dev/null 2>&1
  [ -n "$keyring_pid" ] && stop_pid "$keyring_pid"
  [ -n "$bus_pid" ] && stop_pid "$bus_pid"
  rm -rf "$scratch" 2>/dev/null
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM
trap 'cleanup; exit 129' HUP

# The bus: its address and pid, one per line.
{ read -r DBUS_SESSION_BUS_ADDRESS; read -r bus_pid; } < <(dbus-daemon --session --fork --nopidfile \
  --print-address=1 --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS

printf %s daze-test | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
gdbus wait --session --timeout 10 org.freedesktop.secrets
keyring_pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
  sed -n 's/.*uint32 \([0-9]*\).*/\1/p')

if [ "${DAZE_SERVICES_WITHOUT_AUDIO:-}" = 1 ]; then
  unset PULSE_SERVER
  printf 'autospawn = no\n' > "$scratch/pulse-client.conf"
  export PULSE_CLIENTCONFIG="$scratch/pulse-client.conf"
else
  pulseaudio --daemonize=yes --exit-idle-time=-1 -n \
    --load=module-native-protocol-unix --load="module-null-sink sink_name=test_sink" \
    >/dev/null 2>&1 || echo "with-services: PulseAudio did not start" >&2
  for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  # The microphone: a pipe source as the default input, fed in real time. Loaded before the
  # remapped monitor: Qt 6.4 marks no source as default and takes the first one it lists.
  export DAZE_TALK_MIC_FIFO="$scratch/talk_mic.fifo"
  pactl load-module module-pipe-source source_name=talk_mic file="$DAZE_TALK_MIC_FIFO" format=s16le rate=48000 \
    channels=1 >/dev/null 2>&1 || echo "with-services: no pipe source" >&2
  pactl set-default-source talk_mic >/dev/null 2>&1 || true
  # A microphone is clocked by its hardware, and the sound server raises its own priority; the
  # feeder that stands for it runs at a real-time priority where it may (root), or a loaded
  # machine starves it and the talk tests get bursts of late audio no microphone would make.
  realtime=""
  if chrt -f 10 true 2>/dev/null; then realtime="chrt -f 10"; fi
  $realtime /usr/bin/python3 "$(dirname "$0")/../tests/peers/mic_feeder.py" "$DAZE_TALK_MIC_FIFO" >/dev/null 2>&1 &
  feeder_pid=$!
  pactl load-module module-remap-source master=test_sink.monitor source_name=test_mic >/dev/null 2>&1 || true
  pactl set-default-sink test_sink >/dev/null 2>&1 || true
  # An idle null sink stalls; a quiet stream keeps it running.
  pacat --latency-msec=20 /dev/zero >/dev/null 2>&1 &
  quiet_pid=$!
fi

# In the background so that a signal to this script is handled at once (bash runs traps only
# between commands), and in a process group of its own so that stopping it stops all of it.
set +e
setsid "$@" &
command_pid=$!
command_group=$command_pid
while :; do
  wait "$command_pid"
  status=$?
  # wait returns early (above 128) when a trapped signal came; the trap has exited by then, so
  # coming back here means the command itself ended.
  kill -0 "$command_pid" 2>/dev/null || break
done
command_pid=
cleanup
exit "$status"
