#!/bin/bash
# init as process 1: the start script with init's arguments, the entries'
# environment and descriptors, restart after an exit, SIGHUP reload, and SIGTERM
# ending the namespace as a restart.
set -u
. "$(dirname "$0")/lib.sh"

cat >/etc/rc <<'X'
#!/bin/sh
echo "$0 $*" >/tmp/rc.args
exit 0
X
chmod +x /etc/rc
rm -f /etc/config/FIPS
cat >/etc/inittab <<'X'
GREETING=hi there
t:vt220:/bin/sh -c 'echo "TERM=$TERM GREETING=$GREETING FIPS=${TARNVALE_FIPS-unset}" >/tmp/t.env; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 >/tmp/t.fds; echo start >>/tmp/t.starts; exec sleep 1000'
u::/bin/sh -c 'echo "TERM=$TERM" >/tmp/u.env; trap "echo got TERM >/tmp/u.term; exit 0" TERM; while :; do sleep 0.1; done'
r::/bin/sh -c 'cut -d" " -f1 /proc/uptime >>/tmp/r.starts'
X

echo "" >/tmp/stdin
# Descriptor 1 closed: init puts /dev/null there, and leaves 0 and 2 alone.
TERM=xterm CLOSE_STDOUT=1 boot /tmp/stdin hello world

wait_for 30 has /tmp/rc.args .
[ "$(cat /tmp/rc.args)" = "/etc/rc hello world" ] || fail "rc got: $(cat /tmp/rc.args)"

wait_for 30 has /tmp/t.env .
wait_for 30 has /tmp/u.env .
[ "$(cat /tmp/t.env)" = "TERM=vt220 GREETING=hi there FIPS=unset" ] || fail "t's environment: $(cat /tmp/t.env)"
[ "$(cat /tmp/u.env)" = "TERM=xterm" ] || fail "u's environment: $(cat /tmp/u.env)"
fds=$(tr '\n' ' ' </tmp/t.fds)
[ "$fds" = "/tmp/stdin /dev/null /tmp/init.err " ] || fail "t's descriptors 0 1 2: $fds"

# r exits at once: started again 5 s after each exit.
wait_for 30 at_least /tmp/r.starts 2
gap=$(awk 'NR == 1 { a = $1 } NR == 2 { printf "%d", ($1 - a) * 1000 }' /tmp/r.starts)
[ "$gap" -ge 4900 ] && [ "$gap" -le 15000 ] || fail "r restarted after ${gap} ms"

# Reload: u removed gets SIGTERM, n is new, t is unchanged and keeps running.
cat >/etc/inittab <<'X'
GREETING=hi there
n::/bin/sh -c 'echo started >/tmp/n.started; exec sleep 1000'
t:vt220:/bin/sh -c 'echo "TERM=$TERM GREETING=$GREETING FIPS=${TARNVALE_FIPS-unset}" >/tmp/t.env; readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 >/tmp/t.fds; echo start >>/tmp/t.starts; exec sleep 1000'
X
kill -HUP "$INIT_PID"
wait_for 30 has /tmp/u.term "got TERM"
wait_for 30 has /tmp/n.started started
sleep 1
[ "$(lines /tmp/t.starts)" = 1 ] || fail "t was started $(lines /tmp/t.starts) times"
before=$(lines /tmp/r.starts)
sleep 6
[ "$(lines /tmp/r.starts)" = "$before" ] || fail "r, removed, was started again"

finish TERM 129
echo "ok"
