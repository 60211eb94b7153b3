#!/bin/bash
# The store's launcher and command-line client inside the box: the launcher
# starts tallyd and starts it again when it is gone; the client pushes, gets,
# deletes, subscribes and asks for a dump.
set -u

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_until SECONDS COMMAND...: poll every 0.1 s.
wait_until() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

store_pid() { cat /var/run/tallyd.pid 2>/dev/null; }
store_alive() { local p; p=$(store_pid) && [ -n "$p" ] && kill -0 "$p" 2>/dev/null; }

/bin/tallyd-launcher &
launcher=$!
trap 'kill $launcher 2>/dev/null' EXIT

wait_until 8 test -S /var/run/tallyd-sock || fail "launcher did not start tallyd"
wait_until 3 store_alive || fail "no live tallyd after start"

/bin/tallyd_client -p config.ports.port1.speed -t 1 9600 || fail "push"
/bin/tallyd_client -p config.ports.port12.speed 115200 || fail "push 2"
[ "$(/bin/tallyd_client -g config.ports.port1.speed)" = 9600 ] || fail "get of the exact key"
/bin/tallyd_client -g config.ports.port1 >/dev/null && fail "get of a key that is only a prefix"
[ $? -eq 1 ] || fail "absent key status"
/bin/tallyd_client -x 2>/dev/null; [ $? -eq 2 ] || fail "usage status"

rm -f /tmp/tallyd-dump
/bin/tallyd_client -o dump || fail "dump"
grep -q '^config.ports.port12.speed -> [0-9]*:115200$' /tmp/tallyd-dump || fail "dump content: $(cat /tmp/tallyd-dump)"

/bin/tallyd_client -s port1 -c 1 >/tmp/notified &
watcher=$!
wait_until 5 bash -c '/bin/tallyd_client -p config.ports.port1.state up; test -s /tmp/notified' ||
  fail "no notification"
wait "$watcher" || fail "subscriber status"
grep -q '^config.ports.port1.state -> [0-9]*:up$' /tmp/notified || fail "notification line: $(cat /tmp/notified)"

/bin/tallyd_client -d config.ports.port1 || fail "delete"
/bin/tallyd_client -g config.ports.port12.speed >/dev/null && fail "delete left port12"

# The launcher brings a killed store back within its 10-second round.
old=$(store_pid)
kill -KILL "$old"
wait_until 15 bash -c "p=\$(cat /var/run/tallyd.pid 2>/dev/null); [ -n \"\$p\" ] && [ \"\$p\" != $old ] && kill -0 \$p" ||
  fail "launcher did not restart tallyd"
wait_until 3 /bin/tallyd_client -p config.after restart || fail "push to the restarted store"
kill -0 "$launcher" || fail "launcher exited"
echo PASS
