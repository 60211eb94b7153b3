#!/bin/bash
# The reboot words as the end of init's PID namespace (restart: SIGHUP, halt and
# power-off: SIGINT), a restart asked for during the single-user shell, and
# SIGTSTP holding the start script back until SIGCONT.
set -u
. "$(dirname "$0")/lib.sh"

printf '#!/bin/sh\necho rc >>/tmp/rc.runs\nexit 0\n' >/etc/rc
chmod +x /etc/rc
cat >/etc/inittab <<'X'
.bogus
e::/bin/sh -c 'echo started >>/tmp/e.started; exec sleep 1000'
X
echo >/tmp/console

while read -r sig status; do
  rm -f /tmp/e.started
  boot /tmp/console
  wait_for 30 has /tmp/e.started started
  finish "$sig" "$status"
done <<'X'
INT 129
TERM 129
USR1 130
USR2 130
X

# SIGTERM while the single-user shell runs: the start script and the first load
# still happen, then the restart, before any entry starts.
rm -f /tmp/rc.runs /tmp/e.started
printf 'kill -TERM 1\nexit\n' >/tmp/console
boot /tmp/console single
status=0
wait "$UNSHARE_PID" 2>/dev/null || status=$?
[ "$status" = 129 ] || fail "namespace ended with $status"
[ "$(lines /tmp/rc.runs)" = 1 ] || fail "the start script did not run"
has "$INIT_ERR" "^init: /etc/inittab:1: bad line '.bogus'$" || fail "the inittab was not read"
[ ! -e /tmp/e.started ] || fail "an entry started after the restart was asked for"

# SIGTSTP from the shell: the start script waits for SIGCONT.
rm -f /tmp/rc.runs /tmp/e.started
printf 'kill -TSTP 1\necho done >/tmp/shell.done\nexit\n' >/tmp/console
boot /tmp/console single
wait_for 30 has /tmp/shell.done done
sleep 1
[ ! -e /tmp/rc.runs ] || fail "the start script ran while stopped"
kill -CONT "$INIT_PID"
wait_for 30 has /tmp/e.started started
[ "$(lines /tmp/rc.runs)" = 1 ] || fail "the start script did not run after SIGCONT"
finish TERM 129
echo ok
