#!/bin/bash
# TARNVALE_FIPS=1 in every started process exactly when /etc/config/FIPS existed
# at boot; creating or removing the file later changes nothing.
set -u
. "$(dirname "$0")/lib.sh"

printf '#!/bin/sh\nexit 0\n' >/etc/rc
chmod +x /etc/rc
mkdir -p /etc/config
entry='::/bin/sh -c '"'"'echo "${TARNVALE_FIPS-unset}" >>/tmp/ID.fips; sleep 0.2'"'"''
printf 'a%s\n' "${entry//ID/a}" >/etc/inittab
echo >/tmp/console

# check WANT: boots, then flips the file, restarts a and adds b; every start saw WANT.
check() {
  local want=$1
  rm -f /tmp/a.fips /tmp/b.fips
  boot /tmp/console
  wait_for 30 at_least /tmp/a.fips 1
  if [ "$want" = 1 ]; then rm -f /etc/config/FIPS; else touch /etc/config/FIPS; fi
  # a exits after 0.2 s and is started again 5 s later; b joins on reload.
  wait_for 30 at_least /tmp/a.fips 2
  { printf 'a%s\n' "${entry//ID/a}"; printf 'b%s\n' "${entry//ID/b}"; } >/etc/inittab
  kill -HUP "$INIT_PID"
  wait_for 30 at_least /tmp/b.fips 1
  [ "$(sort -u /tmp/a.fips /tmp/b.fips)" = "$want" ] ||
    fail "with FIPS at boot=$want the entries saw: $(cat /tmp/a.fips /tmp/b.fips | tr '\n' ' ')"
  printf 'a%s\n' "${entry//ID/a}" >/etc/inittab
}

touch /etc/config/FIPS
check 1
finish USR1 130

rm -f /etc/config/FIPS
check unset
finish USR2 130
echo ok
