#!/usr/bin/env bash
# Inside the box: start the DNS responder on 127.0.0.1:53, then run the resolver
# tests against it. Usage: resolv_box.sh TEST-BINARY RESPONDER [gtest options]
set -u
bin=$1 responder=$2
shift 2
dir=$(mktemp -d)
python3 "$responder" --log "$dir/queries" --ready "$dir/ready" \
  --name one.test=10.0.0.1 --name two.test=10.0.0.2 --name slow.test=10.0.0.3@400 &
pid=$!
for _ in $(seq 100); do
  [ -e "$dir/ready" ] && break
  sleep 0.05
done
if [ ! -e "$dir/ready" ]; then
  echo "resolv_box.sh: the DNS responder did not start" >&2
  exit 1
fi
status=0
DNS_QUERY_LOG=$dir/queries "$bin" "$@" || status=$?
kill "$pid" 2>/dev/null
exit $status
