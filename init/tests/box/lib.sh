# Helpers of the init system tests. They run inside the box, where init is
# started as process 1 of a PID namespace of its own: its restart, halt and
# power-off end that namespace, which the test sees as the way unshare ended.

INIT_OUT=/tmp/init.out
INIT_ERR=/tmp/init.err

fail() {
  echo "FAIL: $*" >&2
  echo "--- init's standard error:" >&2
  cat "$INIT_ERR" >&2 2>/dev/null
  exit 1
}

# boot INPUT [ARG...]: starts init with standard input from INPUT; sets UNSHARE_PID
# and INIT_PID (init's pid as seen from here). With CLOSE_STDOUT=1 init starts
# with descriptor 1 closed. An init that has already ended its namespace (a
# restart asked for at once) leaves INIT_PID empty: the caller waits for
# UNSHARE_PID and checks how it ended.
boot() {
  local input=$1
  shift
  : >"$INIT_OUT"
  : >"$INIT_ERR"
  if [ "${CLOSE_STDOUT:-0}" = 1 ]; then
    unshare --pid --fork --mount-proc --kill-child /usr/bin/init "$@" \
      <"$input" >&- 2>>"$INIT_ERR" &
  else
    unshare --pid --fork --mount-proc --kill-child /usr/bin/init "$@" \
      <"$input" >>"$INIT_OUT" 2>>"$INIT_ERR" &
  fi
  UNSHARE_PID=$!
  INIT_PID=
  local i
  for i in $(seq 100); do
    INIT_PID=$(cat "/proc/$UNSHARE_PID/task/$UNSHARE_PID/children" 2>/dev/null | tr -d ' ')
    [ -n "$INIT_PID" ] && return 0
    kill -0 "$UNSHARE_PID" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "init did not start"
}

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local secs=$1 i
  shift
  for i in $(seq $((secs * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  fail "timed out after ${secs}s waiting for: $*"
}

# has FILE PATTERN: FILE holds a line matching the extended regular expression.
has() {
  grep -Eq -- "$2" "$1" 2>/dev/null
}

# lines FILE: the number of lines of FILE (0 when it does not exist).
lines() {
  if [ -f "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# at_least FILE N: FILE has N lines or more.
at_least() {
  [ "$(lines "$1")" -ge "$2" ]
}

# finish SIGNAL STATUS: sends SIGNAL to init and expects the namespace to end
# with STATUS (129 for SIGHUP, 130 for SIGINT).
finish() {
  local sig=$1 want=$2 status=0
  kill -"$sig" "$INIT_PID" || fail "cannot signal init"
  wait "$UNSHARE_PID" 2>/dev/null || status=$?
  [ "$status" = "$want" ] || fail "after SIG$sig the namespace ended with status $status, not $want"
}
