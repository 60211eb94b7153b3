#!/bin/bash
# System tests of scribed inside the box: the real tallyd, the real scribed,
# pushes through tallyd_client, and the files and datagrams they produce.
#   system_test.sh local    fixture scribed-local (local files)
#   system_test.sh syslog   fixture scribed-syslog (socat, rsyslog, fallback)
#   system_test.sh nostore  any fixture (the store, then the configuration, absent at start)
set -u
. "$BOX_ROOT/tests/box/checks.sh"

AR=/var/log/autoresponse.log
OUTLET1=/var/log/rpc-config.kov.hosts.host1-outlet-1.log
STAMP='[0-9]{4}-[A-Z][a-z]{2}-[ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}'
SCRIBED_PID=

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds; 1 on time-out.
wait_for() {
  local n=$(($1 * 20))
  shift
  while ! "$@" 2>/dev/null; do
    n=$((n - 1))
    [ $n -gt 0 ] || return 1
    sleep 0.05
  done
}

push() { tallyd_client -p "$1" -t "${3:-1}" "$2"; }

has_line() { grep -Eq -- "$2" "$1"; }

start_store() {
  tallyd || return 1
  wait_for 5 test -S /var/run/tallyd-sock
}

# in_syslog TEXT: the number of lines of the box's syslog holding TEXT.
in_syslog() { grep -cF -- "$1" "$BOX_SYSLOG" 2>/dev/null; }

# syslog_has TEXT: polls the box's syslog, which is written shortly after a
# program logs, for TEXT; 1 when it never comes.
syslog_has() { wait_for 20 grep -qF -- "$1" "$BOX_SYSLOG"; }

# probe: waits until the power-supply subscription is in place: a reading of
# the power-supply sensor "probe", pushed twice to end its batch at once,
# reaches its file (the first batch of a new logger is always written).
PROBE=/var/log/ps-probe.log
probe() {
  local before n=200
  before=$({ wc -c <$PROBE; } 2>/dev/null || echo 0)
  while [ $n -gt 0 ]; do
    push config.powersupplies.sensors.sensor1.status.temp 30
    push config.powersupplies.sensors.sensor1.status.temp 30
    sleep 0.05
    [ "$({ wc -c <$PROBE; } 2>/dev/null || echo 0)" -gt "$before" ] && return 0
    n=$((n - 1))
  done
  return 1
}

# probe_autoresponse: waits until the auto-response subscription is in place.
# It is asked for last, after the server's name lookup when the lines go to a
# server, so the power-supply probe does not prove it. An empty text makes no
# line, in a file or on the network, but scribed logs that it skipped it.
SKIPPED='Ignoring notification without text for config.autoresponse.log'
probe_autoresponse() {
  local before n=30
  before=$(in_syslog "$SKIPPED")
  while [ $n -gt 0 ]; do
    push config.autoresponse.log "" 0
    wait_for 1 test "$(in_syslog "$SKIPPED")" -gt "$before" && return 0
    n=$((n - 1))
  done
  return 1
}

start_scribed() {
  scribed &
  SCRIBED_PID=$!
  probe && probe_autoresponse
}

scribed_alive() { kill -0 "$SCRIBED_PID" 2>/dev/null; }

# ---- local files ------------------------------------------------------------------

local_lines() {
  push config.autoresponse.log "Auto-response 'door' triggered" 0
  push config.autoresponse.log "with$(printf '\036')separator and %s%n" 0
  push config.autoresponse.log "$(printf 'first\nsecond')" 0
  wait_for 5 has_line $AR 'first$' || say "lines never reached $AR: $(cat $AR)"
  local want
  want=$(printf "%s\n" "Auto-response 'door' triggered" "with$(printf '\036')separator and %s%n" first)
  [ "$(sed -E "s/^$STAMP //" $AR)" = "$want" ] || say "unexpected $AR: $(cat -A $AR)"
  grep -Evq "^$STAMP " $AR && say "a line without time stamp"
  return 0
}

local_outlets() {
  # A second reading of outlet1.status ends the batch at once.
  push config.kov.hosts.host1.power.outlet1.status 3
  push config.kov.hosts.host1.power.outlet1.load 0.5
  push config.kov.hosts.host1.power.outlet2.status 2
  push config.kov.hosts.host1.power.outlet1.status 2
  wait_for 5 has_line $OUTLET1 ',3,0.5$' || say "outlet1 line missing: $(cat $OUTLET1)"
  [ "$(wc -l <$OUTLET1)" = 1 ] || say "outlet1 has more than one line: $(cat $OUTLET1)"
  grep -Eq "^$STAMP ,3,0.5$" $OUTLET1 || say "outlet1 line malformed: $(cat -A $OUTLET1)"
  # outlet2's batch waits for its five-second timer.
  wait_for 10 has_line /var/log/rpc-config.kov.hosts.host1-outlet-2.log ',2,$' ||
    say "outlet2 line missing: $(cat /var/log/rpc-config.kov.hosts.host1-outlet-2.log)"
  [ -e /var/log/rpc-config.kov.hosts.host1.log ] || say "no RPC log file"
  [ -s /var/log/rpc-config.kov.hosts.host1.log ] && say "RPC file took outlet lines"
  return 0
}

local_empty_text() {
  push config.autoresponse.log "" 0
  push config.autoresponse.log "after the empty one" 0
  wait_for 5 has_line $AR 'after the empty one$' || say "daemon stopped logging after an empty text"
  scribed_alive || say "scribed ended on an empty text"
  return 0
}

local_reload() {
  sed -i 's|<logging><enabled>on</enabled></logging>|<logging><enabled>off</enabled></logging>|' /etc/config/config.xml
  kill -HUP "$SCRIBED_PID"
  syslog_has 'SIGHUP - Reloading Config' || say "no reload message"
  probe || say "no subscriptions after the reload"
  push config.autoresponse.log "not logged any more" 0
  sleep 0.5
  grep -q 'not logged any more' $AR && say "auto-response log still subscribed"
  scribed_alive || say "scribed ended on SIGHUP"
  return 0
}

local_store_gone() {
  kill -KILL "$(cat /var/run/tallyd.pid)"  # the store ignores SIGTERM
  local status=0
  wait "$SCRIBED_PID" || status=$?
  [ "$status" = 1 ] || say "exit status $status when the store went away"
  syslog_has 'Error reading message from tallyd' || say "no link error logged"
  return 0
}

local_restart_counts_size() {
  # A restarted scribed appends to the files it finds and counts their size.
  sed -i 's|<logging><enabled>off</enabled></logging>|<logging><enabled>on</enabled></logging>|' /etc/config/config.xml
  start_store || return $(say "tallyd did not start")
  local before
  before=$(cat $AR)
  start_scribed || return $(say "scribed did not restart")
  push config.autoresponse.log "after restart" 0
  wait_for 5 has_line $AR 'after restart$' || say "no line after restart"
  [ "$(head -n "$(echo "$before" | wc -l)" $AR)" = "$before" ] || say "earlier content lost"
  # Fill past 2048 bytes counting what was there: the file rotates and no
  # file grows past the limit.
  local size i
  size=$(wc -c <$AR)
  for i in $(seq 1 $(((2048 - size) / 82 + 2))); do
    push config.autoresponse.log "$(printf '%060d' "$i")" 0
  done
  wait_for 10 test -e $AR.0 || say "no rotation"
  [ "$(wc -c <$AR)" -le 2048 ] || say "current file past its limit"
  [ "$(wc -c <$AR.0)" -le 2048 ] || say "rotated file past its limit"
  head -n 1 $AR.0 | grep -q "Auto-response 'door' triggered" || say "rotated file does not start with the old lines"
  kill "$SCRIBED_PID"
  return 0
}

run_local() {
  start_store || { echo "FAIL: tallyd did not start"; exit 1; }
  start_scribed || { echo "FAIL: scribed did not start"; exit 1; }
  check "auto-response lines go to their file as pushed" local_lines
  check "outlet states make one line per batch" local_outlets
  check "an empty text is skipped" local_empty_text
  check "SIGHUP reloads the configuration" local_reload
  check "scribed ends with status 1 when the store goes" local_store_gone
  check "a restart appends and rotates by size" local_restart_counts_size
  checks_done
}

# ---- syslog ----------------------------------------------------------------------------

RECEIVER_PID=

# port_bound: something has bound UDP port 514 (the local address column;
# scribed's own sockets show the port as their remote address).
port_bound() { awk '$2 ~ /:0202$/ { found = 1 } END { exit !found }' /proc/net/udp; }
port_free() { ! port_bound; }

receiver_ended() {
  local state
  state=$(sed -E 's/.*\) (.).*/\1/' "/proc/$RECEIVER_PID/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

# stop_receiver: ends the receiver, if one runs, so that the port is free for
# the next check; SIGKILL when it does not end on SIGTERM.
stop_receiver() {
  [ -n "$RECEIVER_PID" ] || return 0
  kill "$RECEIVER_PID" 2>/dev/null
  wait_for 10 receiver_ended || kill -KILL "$RECEIVER_PID" 2>/dev/null
  wait "$RECEIVER_PID" 2>/dev/null
  RECEIVER_PID=
}

# with_receiver CHECK: runs CHECK and ends its receiver however it returns.
with_receiver() {
  local rc=0
  "$@" || rc=$?
  stop_receiver
  wait_for 10 port_free || say "port 514 still bound after the receiver ended"
  return $rc
}

syslog_exact_bytes() {
  socat -u UDP-RECV:514,bind=127.0.0.1 OPEN:/tmp/socat.out,creat,append &
  RECEIVER_PID=$!
  wait_for 20 port_bound || return $(say "socat did not bind")
  push config.autoresponse.log "alpha line" 0
  wait_for 20 grep -q alpha /tmp/socat.out || return $(say "nothing received: $(cat /tmp/socat.out)")
  grep -Eq "^<156>box autoresponse $STAMP alpha line$" /tmp/socat.out || say "header wrong: $(cat -A /tmp/socat.out)"
  [ "$(tail -c 1 /tmp/socat.out | od -An -c | tr -d ' ')" = '\n' ] || say "datagram does not end with a line feed"
  # The outlet logger sends to the server and keeps its local backup.
  push config.kov.hosts.host1.power.outlet1.status 3
  push config.kov.hosts.host1.power.outlet1.status 2
  wait_for 20 grep -Eq "^<156>box rpc-config.kov.hosts.host1-outlet-1 $STAMP ,3,$" /tmp/socat.out ||
    say "no outlet datagram: $(cat -A /tmp/socat.out)"
  wait_for 20 has_line $OUTLET1 ',3,$' || say "no local backup line: $(cat $OUTLET1)"
  return 0
}

syslog_rsyslog() {
  mkdir -p /tmp/rsyslog
  cat >/tmp/rsyslog/rsyslog.conf <<'EOF'
global(workDirectory="/tmp/rsyslog")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="514")
template(name="plain" type="string" string="%syslogfacility-text%.%syslogseverity-text% %hostname% %syslogtag%%msg%\n")
*.* action(type="omfile" file="/tmp/rsyslog/out" template="plain")
EOF
  rsyslogd -n -f /tmp/rsyslog/rsyslog.conf -i /tmp/rsyslog/pid >/tmp/rsyslog/stderr 2>&1 &
  RECEIVER_PID=$!
  wait_for 20 port_bound || return $(say "rsyslog did not bind: $(cat /tmp/rsyslog/stderr)")
  # rsyslog writes its file in its own time: push again until a line is there.
  local i
  for i in $(seq 1 30); do
    push config.autoresponse.log "beta line $i" 0
    if wait_for 1 grep -q "beta line" /tmp/rsyslog/out; then break; fi
  done
  grep -q "beta line" /tmp/rsyslog/out || return $(say "rsyslog received nothing: $(cat /tmp/rsyslog/stderr)")
  grep -Eq "^local3.warning box autoresponse.*beta line" /tmp/rsyslog/out ||
    say "rsyslog read it otherwise: $(cat /tmp/rsyslog/out)"
  return 0
}

syslog_fallback() {
  # Nothing listens on the port now: after the first refusal the lines go to
  # the local system log, as data.
  port_free || return $(say "port 514 is still bound")
  local i
  for i in $(seq 1 30); do
    push config.autoresponse.log "gamma %s%n line" 0
    wait_for 1 grep -Eq "<156>box autoresponse $STAMP gamma %s%n line" "$BOX_SYSLOG" && break
  done
  grep -Eq "<156>box autoresponse $STAMP gamma %s%n line" "$BOX_SYSLOG" ||
    say "no fallback line in the box's syslog"
  scribed_alive || say "scribed ended when the server went away"
  return 0
}

run_syslog() {
  start_store || { echo "FAIL: tallyd did not start"; exit 1; }
  start_scribed || { echo "FAIL: scribed did not start"; exit 1; }
  [ -e $AR ] && echo "FAIL: auto-response log has a local file" && exit 1
  trap stop_receiver EXIT
  check "socat receives the exact bytes" with_receiver syslog_exact_bytes
  check "rsyslog receives the same lines" with_receiver syslog_rsyslog
  check "a closed port falls back to the local system log" syslog_fallback
  checks_done
}

# ---- no store ---------------------------------------------------------------------------

run_nostore() {
  local status=0
  scribed || status=$?
  check_nostore() {
    [ "$status" = 255 ] || say "exit status $status without a store"
    syslog_has 'Could not open tallyd socket' || say "nothing logged"
    return 0
  }
  check "without a store scribed exits 255" check_nostore
  check_noconfig() {
    start_store || return $(say "tallyd did not start")
    rm -f /etc/config/config.xml
    local status=0
    scribed || status=$?
    [ "$status" = 255 ] || say "exit status $status without a configuration"
    syslog_has 'Error opening XMLDB' || say "nothing logged"
    return 0
  }
  check "without a configuration scribed exits 255" check_noconfig
  checks_done
}

case "${1:-}" in
local) run_local ;;
syslog) run_syslog ;;
nostore) run_nostore ;;
*) echo "usage: $0 local|syslog|nostore" >&2; exit 2 ;;
esac
