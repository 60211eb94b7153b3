#!/bin/bash
# The single-user shell on the console: after a failing start script (an exit
# status, death by a signal), and for "single" before the start script; the
# inittab is read once the shell exits.
set -u
. "$(dirname "$0")/lib.sh"

cat >/etc/inittab <<'X'
e::/bin/sh -c 'echo started >>/tmp/e.started; exec sleep 1000'
X

# boot_with RC_BODY SHELL_INPUT [ARG...]: boots with that start script and console input.
boot_with() {
  printf '#!/bin/sh\necho rc >>/tmp/rc.runs\n%s\n' "$1" >/etc/rc
  chmod +x /etc/rc
  printf '%b' "$2" >/tmp/console
  shift 2
  rm -f /tmp/e.started /tmp/rc.runs /tmp/shell.log
  boot /tmp/console "$@"
}

# A start script that exits 0 leads straight to the entries.
boot_with 'exit 0' 'echo shell >>/tmp/shell.log\nexit\n'
wait_for 30 has /tmp/e.started started
[ ! -e /tmp/shell.log ] || fail "a shell ran after a successful start script"
has "$INIT_ERR" "single user" && fail "single-user message after a successful start script"
finish INT 129

# Status 1: the shell runs, reads the console, and the entries start after it.
boot_with 'exit 1' 'echo shell >>/tmp/shell.log\nexit\n'
wait_for 30 has /tmp/e.started started
[ "$(cat /tmp/shell.log)" = shell ] || fail "the shell did not run once"
has "$INIT_ERR" "^init: Booting to single user mode$" || fail "no single-user message"
finish USR2 130

# Killed by a signal.
boot_with 'kill -KILL $$' 'exit\n'
wait_for 30 has /tmp/e.started started
has "$INIT_ERR" "^init: /etc/rc got signal 9$" || fail "no message for the killed start script"
has "$INIT_ERR" "^init: Booting to single user mode$" || fail "no single-user message"
finish TERM 129

# A start script that cannot run at all.
rm -f /etc/rc
printf 'exit\n' >/tmp/console
rm -f /tmp/e.started
boot /tmp/console
wait_for 30 has /tmp/e.started started
has "$INIT_ERR" "^/etc/rc: No such file or directory$" || fail "no message for the missing start script"
has "$INIT_ERR" "^init: Booting to single user mode$" || fail "no single-user message"
finish TERM 129

# "single" and a failing start script: two shells in a row, the script between them.
boot_with 'exit 2' 'echo one >>/tmp/shell.log\nexit\necho two >>/tmp/shell.log\nexit\n' single
wait_for 30 has /tmp/e.started started
[ "$(tr '\n' ' ' </tmp/shell.log)" = "one two " ] || fail "shells: $(cat /tmp/shell.log)"
[ "$(grep -c 'single user' "$INIT_ERR")" = 2 ] || fail "not two single-user messages"
[ "$(lines /tmp/rc.runs)" = 1 ] || fail "the start script ran $(lines /tmp/rc.runs) times"
finish USR1 130
echo ok
