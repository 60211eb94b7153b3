#!/bin/bash
# The appliance's own start script and inittab boot: the store comes up through
# its launcher, and a restart ends everything.
set -u
. "$(dirname "$0")/lib.sh"

echo >/tmp/console
boot /tmp/console
wait_for 30 has /var/log/boot.log "^rc: started"
wait_for 30 test -S /var/run/tallyd-sock
wait_for 30 test -s /var/run/tallyd.pid
has "$INIT_ERR" "^init:" && fail "init reported problems"
finish TERM 129
echo ok
