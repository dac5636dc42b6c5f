# Sourced by the scripts that start services: runs one command so that the script can still
# act on signals while it runs (bash runs a trap only once the foreground command has ended).
#
#   run_forwarding_signals CMD...   runs CMD in the background and waits for it; SIGINT, SIGTERM
#                                   and SIGHUP to the script are passed to it as SIGTERM (CMD is
#                                   expected to stop what it started on that), and once it has
#                                   ended the script exits with 130, 143 or 129. Otherwise
#                                   returns CMD's status.
run_forwarding_signals() {
  local pid status
  forwarded_signal=
  "$@" &
  pid=$!
  trap 'forwarded_signal=130; kill -TERM '"$pid"' 2>/dev/null || true' INT
  trap 'forwarded_signal=143; kill -TERM '"$pid"' 2>/dev/null || true' TERM
  trap 'forwarded_signal=129; kill -TERM '"$pid"' 2>/dev/null || true' HUP
  while :; do
    status=0
    wait "$pid" || status=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  trap - INT TERM HUP
  if [ -n "$forwarded_signal" ]; then
    exit "$forwarded_signal"
  fi
  return "$status"
}
