#!/bin/bash
# The appliance's own start script and inittab boot: the store comes up through
# its launcher, the event logger connects to it and keeps running, and a restart
# ends everything.
set -u
. "$(dirname "$0")/lib.sh"

echo >/tmp/console
boot /tmp/console
wait_for 30 has /var/log/boot.log "^rc: started"
wait_for 30 test -S /var/run/tallyd-sock
wait_for 30 test -s /var/run/tallyd.pid
# scribed ends (after 5 s) while the store is not up yet, and is started again;
# once the store is there it keeps running.
scribed_stays() {
  local pid
  pid=$(pgrep -x scribed) || return 1
  sleep 6
  [ "$(pgrep -x scribed)" = "$pid" ]
}
ok=0
for i in $(seq 8); do
  scribed_stays && ok=1 && break
  sleep 1
done
[ "$ok" = 1 ] || fail "scribed does not keep running"
has "$INIT_ERR" "^init:" && fail "init reported problems"
finish TERM 129
echo ok
