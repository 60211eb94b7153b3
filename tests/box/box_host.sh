#!/bin/bash
# Runs on the host, around boxes: the exit status passes through, standard
# input reaches the command, nothing written in a box appears on the host, and
# nothing started in a box outlives it, also when the box is killed.
set -u
. "$(dirname "$(readlink -f "$0")")/checks.sh"

BOX=$(dirname "$(readlink -f "$0")")/../../tools/box
TAG=box-host-test-$$-$RANDOM

# Processes started as "TAG$1 ..." (exec -a).
tagged() {
  pgrep -f -- "^$TAG$1( |\$)"
}

t_exit_status() {
  local want got
  for want in 0 1 3 42 125 255; do
    "$BOX" run base -- bash -c "exit $want"
    got=$?
    [ "$got" = "$want" ] || say "command exited $want, box $got"
  done
  # A command killed by a signal: the shell's 128 + signal number.
  "$BOX" run base -- bash -c 'kill -TERM $$'
  got=$?
  [ "$got" = 143 ] || say "command killed by SIGTERM, box $got"
}

t_usage_errors() {
  local args got
  while IFS='|' read -r want args; do
    # shellcheck disable=SC2086
    "$BOX" $args </dev/null >/dev/null 2>&1
    got=$?
    [ "$got" = "$want" ] || say "tools/box $args: status $got, not $want"
  done <<'EOF'
2|
2|run
2|run no-such-fixture -- true
2|run ../fixtures -- true
2|run base true
2|run base --
2|run --ports x base -- true
2|run --ports 9999 base -- true
2|bogus
2|up
2|up --ports 2 base extra
0|--help
EOF
  "$BOX" run no-such-fixture -- true 2>&1 | grep -q "no fixture 'no-such-fixture'" || say "no clear message for a missing fixture"
}

t_stdio() {
  [ "$(printf 'through\n' | "$BOX" run base -- cat)" = through ] || say "stdin did not reach the command"
  "$BOX" run base -- true <&- || say "failed without a standard input"
  [ "$("$BOX" run base -- bash -c 'echo err >&2' 2>&1 >/dev/null)" = err ] || say "stderr was not passed on"
}

t_host_unchanged() {
  local dirs=(/etc /run /tmp /usr/bin /usr/sbin /var/log /var/lib /var/tmp /var/spool /dev/shm)
  local before after d
  before=$(stat -c '%n %Y %s' /etc /usr/bin /usr/sbin)
  "$BOX" run base -- bash -c '
    for d in '"${dirs[*]}"' /etc/config /var/nvlog /var/mnt; do
      echo marker >"$d/'"$TAG"'" || exit 1
    done
    mkdir /usr/bin/'"$TAG"'.d /etc/'"$TAG"'.d && rm /etc/passwd' || say "the box could not write its own folders"
  after=$(stat -c '%n %Y %s' /etc /usr/bin /usr/sbin)
  for d in "${dirs[@]}"; do
    [ ! -e "$d/$TAG" ] || say "$d/$TAG appeared on the host"
  done
  [ ! -e "/usr/bin/$TAG.d" ] && [ ! -e "/etc/$TAG.d" ] || say "a folder made in the box appeared on the host"
  [ ! -e /var/nvlog ] && [ ! -e /var/mnt ] || say "mount points were made on the host"
  [ -s /etc/passwd ] || say "/etc/passwd was removed from the host"
  [ "$before" = "$after" ] || say "host folders changed: $before / $after"
  [ ! -e "$(dirname "$BOX")/../tests/fixtures/base/etc/$TAG" ] || say "the fixture was written"
}

t_leftovers_end() {
  # Started in the background, in a session of its own, and left behind.
  "$BOX" run base -- bash -c "setsid bash -c 'exec -a ${TAG}left sleep 300' </dev/null >/dev/null 2>&1 &
    for i in \$(seq 50); do pgrep -f ^${TAG}left >/dev/null && exit 0; sleep 0.1; done; exit 1" ||
    say "the background process did not start"
  ! tagged left >/dev/null || say "a process left in the box outlived it"
}

t_killed_box_ends() {
  local sig box status i
  # (SIGINT is left out: a background job of a script starts with it ignored.)
  for sig in TERM HUP KILL; do
    "$BOX" run --ports 1 base -- bash -c "exec -a ${TAG}$sig sleep 300" &
    box=$!
    for i in $(seq 50); do
      tagged "$sig" >/dev/null && break
      sleep 0.1
    done
    tagged "$sig" >/dev/null || say "the box for SIG$sig did not start"
    kill "-$sig" "$box"
    wait "$box"
    status=$?
    for i in $(seq 50); do
      tagged "$sig" >/dev/null || break
      sleep 0.1
    done
    ! tagged "$sig" >/dev/null || say "SIG$sig to tools/box left the box running"
    [ "$status" -gt 128 ] || say "SIG$sig: status $status"
  done
}

t_up() {
  # The booted appliance on a terminal: its shell is in the box, a simulated
  # console answers on port 1, and leaving the shell ends the box with the
  # shell's status.
  local out status
  out=$(printf '%s\n' 'echo "host=$(hostname)"' 'exec 3<>/dev/port01' "printf '\\r' >&3" \
    'timeout 5 head -c 15 <&3 | tr -d "\r\n"; echo' "exec -a ${TAG}up sleep 300 & exit 3" |
    timeout 60 script -qec "$BOX up --ports 2" /dev/null 2>&1)
  status=$?
  [ "$status" = 3 ] || say "status $status, not the shell's 3"
  [[ $out == *host=box* ]] || say "the shell is not in the box: $out"
  [[ $out == *"router login:"* ]] || say "no console on port 1: $out"
  ! tagged up >/dev/null || say "a process of the booted box outlived it"
}

check "exit status passes through" t_exit_status
check "usage errors" t_usage_errors
check "standard input and output" t_stdio
check "the host is unchanged" t_host_unchanged
check "what a box leaves running ends with it" t_leftovers_end
check "a killed box ends" t_killed_box_ends
check "a booted box on a terminal" t_up

checks_done
