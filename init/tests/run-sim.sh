#!/bin/sh
# Runs the simulation transcripts of one case folder: for every "input" or
# "input.NAME" in it, init runs in simulation mode in that folder, with a
# cleaned environment, the folder's "inittab" and a start script that succeeds,
# fed that input; its standard output and error, then its exit status, must
# equal "expected" or "expected.NAME".  "args" holds further words for init.
#   run-sim.sh INIT CASEDIR
set -eu
init=$1
cd "$2"
args=
[ -f args ] && args=$(cat args)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
for input in input input.*; do
  [ -f "$input" ] || continue
  expected=expected${input#input}
  status=0
  # shellcheck disable=SC2086
  env -i "$init" SIMULATE inittab /bin/true $args <"$input" >"$out" 2>&1 || status=$?
  echo "[exit $status]" >>"$out"
  if ! diff -u --label "$expected" --label "output of $input" "$expected" "$out"; then
    failed=1
  fi
done
exit $failed
