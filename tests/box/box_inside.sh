#!/bin/bash
# Runs inside a box made from the base fixture with two ports and checks what
# the box promises a test: its own /etc, /run, /tmp and /dev, bash as /bin/sh,
# loopback only, /dev/log captured, and pty ports whose master side is reached
# through /run/box/portNN.master.
set -u
. "$(dirname "$(readlink -f "$0")")/checks.sh"

TMP_AT_START=$(ls -A /tmp | grep -vxF "$BOX_TMP_HOST_ENTRIES")  # less a checkout under /tmp
WORK=$(mktemp -d)

# expect_text FD TEXT [SECONDS]: reads FD until TEXT has arrived; what was read
# is left in GOT.
expect_text() {
  local fd=$1 want=$2 deadline=$((SECONDS + ${3:-5})) c
  GOT=''
  while [[ $GOT != *"$want"* ]]; do
    if ((SECONDS > deadline)); then
      say "wanted $(printf %q "$want"), got $(printf %q "$GOT")"
      return 1
    fi
    if IFS= read -r -N 1 -t 0.2 -u "$fd" c; then
      GOT+=$c
    fi
  done
}

# open_master PORT: connects to the master side of /dev/PORT. Sets TO_MASTER
# and FROM_MASTER (descriptors) and CLIENT_PID.
open_master() {
  local dir
  dir=$(mktemp -d -p "$WORK")
  mkfifo "$dir/in" "$dir/out"
  socat -b 65536 - "UNIX-CONNECT:/run/box/$1.master" <"$dir/in" >"$dir/out" &
  CLIENT_PID=$!
  exec {TO_MASTER}>"$dir/in" {FROM_MASTER}<"$dir/out"
}

# open_slave PORT: opens /dev/PORT. Sets TO_SLAVE (the tty) and FROM_SLAVE (a
# pipe fed from it: bash's own reads would change the tty's modes).
open_slave() {
  local dir
  dir=$(mktemp -d -p "$WORK")
  mkfifo "$dir/out"
  exec {TO_SLAVE}<>"/dev/$1"
  cat <&$TO_SLAVE >"$dir/out" &
  SLAVE_PID=$!
  exec {FROM_SLAVE}<"$dir/out"
}

close_slave() {
  kill "$SLAVE_PID"
  wait "$SLAVE_PID" 2>/dev/null
  exec {TO_SLAVE}>&- {FROM_SLAVE}<&-
}

close_master() {
  exec {TO_MASTER}>&- {FROM_MASTER}<&-
  wait "$CLIENT_PID" 2>/dev/null
}

fs_type() {
  stat -f -c %T "$(readlink -f "$1")"
}

t_fixture_etc() {
  cmp -s /etc/config/config.xml "$BOX_FIXTURE/etc/config/config.xml" || say "config.xml is not the fixture's"
  [ "$(getent group admin | cut -d: -f4)" = operator ] || say "group admin is not the fixture's"
  [ "$(id -gn adminpri)" = admin ] || say "adminpri's primary group is not admin"
  # The host's /etc shows through where the fixture has no file.
  [ -s /etc/os-release ] || say "host /etc is not under the fixture"
}

t_etc_writable() {
  local fixture=$BOX_FIXTURE/etc/config/config.xml
  echo '<config><system><name>changed</name></system></config>' >/etc/config/config.xml || return 1
  grep -q changed /etc/config/config.xml || return 1
  grep -q '<name>box</name>' "$fixture" || say "the fixture file itself was changed"
}

t_private_dirs() {
  [ -z "$TMP_AT_START" ] || say "/tmp was not empty: $TMP_AT_START"
  local d
  for d in /run /var/run /tmp /var/tmp /var/log /var/lock /var/spool /var/mnt /var/nvlog /dev/shm; do
    [ "$(fs_type "$d")" = tmpfs ] || say "$d is on $(fs_type "$d"), not a tmpfs"
  done
  [ "$(readlink -f /var/run)" = /run ] || say "/var/run is not /run"
  [ -d /run/box/empty ] && [ -z "$(ls -A /run/box/empty)" ] || say "/run/box/empty is missing or not empty"
}

t_sh_is_bash() {
  [[ $(readlink -f /bin/sh) == */bash ]] || say "/bin/sh is $(readlink -f /bin/sh)"
  [ "$(/bin/sh -c 'echo ${BASH_VERSION:+bash}')" = bash ]
}

t_programs() {
  [ -x /usr/bin/socat ] || say "host programs are missing from /usr/bin"
  if [ -x "$BOX_STAGE/bin/consolesim" ]; then
    [ -x /usr/bin/consolesim ] && [ -x /usr/sbin/consolesim ] || say "stage programs are not in /usr/bin and /usr/sbin"
  fi
}

t_host_read_only() {
  [ -r "$BOX_ROOT/tools/box" ] || say "the source tree is not readable"
  local p
  for p in "$BOX_ROOT/.box-probe" "$BOX_BUILD/.box-probe" /usr/lib/.box-probe /root/.box-probe; do
    if touch "$p" 2>/dev/null; then
      rm -f "$p"
      say "$p could be written"
    fi
  done
  ! echo 1 2>/dev/null >/proc/sys/kernel/sysrq || say "/proc/sys is writable"
}

t_network() {
  [ "$(ip -o link show | wc -l)" = 1 ] || say "links besides loopback: $(ip -o link show)"
  ip -o link show lo | grep -q 'UP' || say "loopback is down"
  [ "$(hostname)" = box ] || say "host name is $(hostname)"
}

t_processes() {
  local n
  n=$(ps -e --no-headers | wc -l)
  [ "$n" -lt 20 ] || say "$n processes visible: not a PID namespace of its own"
}

t_dev() {
  local n
  for n in null zero full random urandom tty; do
    [ -c "/dev/$n" ] || say "/dev/$n is not a character device"
  done
  [ "$(head -c 16 /dev/urandom | wc -c)" = 16 ] || return 1
  echo discard >/dev/null || return 1
  [ "$(fs_type /dev/pts)" = devpts ] || say "/dev/pts is not a devpts"
  [ "$(readlink /dev/ptmx)" = pts/ptmx ] || say "/dev/ptmx is not pts/ptmx"
  # Its own devpts: only the two ports' ptys exist.
  [ "$(ls /dev/pts | sort | tr '\n' ' ')" = "0 1 ptmx " ] || say "/dev/pts holds $(ls /dev/pts)"
  [ -S /dev/log ] || say "/dev/log is not a socket"
}

t_syslog() {
  logger -t boxtest "hello from $$" || return 1
  # Datagrams sent as they are: trailing newline and NUL dropped, an inner
  # newline kept on the line as #012.
  printf 'sent raw\n' | socat -u - UNIX-SENDTO:/dev/log || return 1
  printf 'two\nlines\n' | socat -u - UNIX-SENDTO:/dev/log || return 1
  printf 'nul ended\0' | socat -u - UNIX-SENDTO:/dev/log || return 1
  local want deadline=$((SECONDS + 5))
  for want in 'boxtest: hello from '$$ 'sent raw' 'two#012lines' 'nul ended'; do
    until grep -qxF -- "$want" "$BOX_SYSLOG" || grep -qF -- "$want" "$BOX_SYSLOG"; do
      ((SECONDS <= deadline)) || say "no line '$want' in $BOX_SYSLOG" || return 1
      sleep 0.05
    done
  done
  grep -qxF 'sent raw' "$BOX_SYSLOG" || say "'sent raw' is not a line of its own"
  grep -qxF 'two#012lines' "$BOX_SYSLOG" || say "an inner newline split the line"
  grep -qxF 'nul ended' "$BOX_SYSLOG" || say "the trailing NUL was kept"
}

t_port_tty() {
  [ "$(readlink -f /dev/port01)" = /dev/pts/0 ] && [ "$(readlink -f /dev/port02)" = /dev/pts/1 ] ||
    say "ports link to $(readlink -f /dev/port01) $(readlink -f /dev/port02)"
  [ ! -e /dev/port03 ] || say "a third port exists"
  exec {S}<>/dev/port01
  [ -t "$S" ] || say "/dev/port01 is not a tty"
  stty -F /dev/port01 115200 -raw echo || return 1
  [ "$(stty -F /dev/port01 speed)" = 115200 ] || say "speed did not stick"
  [ "$(stty -F /dev/port01 -a | grep -o -- " -icanon\| icanon")" = " icanon" ] || say "raw mode cannot be left"
  stty -F /dev/port01 raw -echo 9600 || return 1
  exec {S}<&-
}

t_port_relay() {
  open_slave port01
  open_master port01
  printf 'to the slave\n' >&$TO_MASTER
  expect_text "$FROM_SLAVE" $'to the slave\n' || return 1
  printf 'to the master\n' >&$TO_SLAVE
  expect_text "$FROM_MASTER" $'to the master\n' || return 1

  # Every byte value, in both directions, more than the relay buffers at once.
  head -c 200000 /dev/urandom >"$WORK/blob"
  cat "$WORK/blob" >&$TO_SLAVE &
  local writer=$!
  timeout 10 head -c 200000 <&$FROM_MASTER >"$WORK/up" || say "slave to master stalled"
  wait "$writer"
  cmp -s "$WORK/blob" "$WORK/up" || say "slave to master changed the data"
  cat "$WORK/blob" >&$TO_MASTER &
  writer=$!
  timeout 10 head -c 200000 <&$FROM_SLAVE >"$WORK/down" || say "master to slave stalled"
  wait "$writer"
  cmp -s "$WORK/blob" "$WORK/down" || say "master to slave changed the data"
  close_master
  close_slave
}

t_port_no_client() {
  open_slave port01
  # Written while nobody holds the master side: kept for the next client.
  printf 'kept for later\n' >&$TO_SLAVE
  sleep 0.2
  open_master port01
  expect_text "$FROM_MASTER" 'kept for later' || return 1
  local first=$CLIENT_PID first_from=$FROM_MASTER first_to=$TO_MASTER
  # A second client takes over; the first one is closed. What the second
  # sends reaching the slave shows it was taken.
  open_master port01
  printf 'second is here\n' >&$TO_MASTER
  expect_text "$FROM_SLAVE" 'second is here' || return 1
  printf 'after takeover\n' >&$TO_SLAVE
  expect_text "$FROM_MASTER" 'after takeover' || return 1
  timeout 5 cat <&$first_from >"$WORK/first" || say "the first client was not closed"
  ! grep -q 'after takeover' "$WORK/first" || say "the first client still got data"
  exec {first_from}<&- {first_to}>&-
  wait "$first" 2>/dev/null
  close_master
  close_slave
}

t_consolesim() {
  [ -x /usr/bin/consolesim ] || say "consolesim is not built" || return 1
  consolesim /run/box/port02.master &
  local sim=$!
  open_slave port02
  printf '\r' >&$TO_SLAVE
  expect_text "$FROM_SLAVE" $'\r\nrouter login: ' || return 1
  # A typing error rubbed out: echoed as backspace, space, backspace.
  printf 'adx\177min\r' >&$TO_SLAVE
  expect_text "$FROM_SLAVE" $'adx\b \bmin\r\nPassword: ' || return 1
  printf 'secret\r\n' >&$TO_SLAVE
  expect_text "$FROM_SLAVE" 'router> ' || return 1
  [[ $GOT != *secret* ]] || say "the password was echoed"
  printf 'show version\r' >&$TO_SLAVE
  expect_text "$FROM_SLAVE" $'show version\r\nshow version\r\nrouter> ' || return 1
  printf 'exit\r' >&$TO_SLAVE
  expect_text "$FROM_SLAVE" 'router login: ' || return 1
  close_slave
  kill "$sim"
  wait "$sim" 2>/dev/null
  return 0
}

check "the fixture's /etc" t_fixture_etc
check "/etc is writable without touching the fixture" t_etc_writable
check "private tmpfs folders" t_private_dirs
check "/bin/sh is bash" t_sh_is_bash
check "built and host programs" t_programs
check "the host is read-only" t_host_read_only
check "loopback only" t_network
check "own PID namespace" t_processes
check "fresh /dev" t_dev
check "syslog captured" t_syslog
check "ports are ttys" t_port_tty
check "master relay both ways" t_port_relay
check "nothing lost without a client; takeover" t_port_no_client
check "console simulator" t_consolesim

rm -rf "$WORK"
checks_done
