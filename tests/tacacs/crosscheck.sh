#!/usr/bin/env bash
# Cross-checks the test server's framing and obfuscation against an independent
# TACACS+ client (Authen::TacacsPlus, authentication) and pins the pseudo-pad with a
# known-answer vector computed by md5sum.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT

# The first pad block is MD5(session id, key, version, sequence number).
want=$(printf '\x01\x02\x03\x04secret\xc0\x01' | md5sum | cut -c1-32)
got=$("$here/tacserver.py" pad 01020304 secret c0 1 16)
[ "$got" = "$want" ] || { echo "pad mismatch: $got != $want"; exit 1; }
# The second block chains the first one in.
want2=$( { printf '\x01\x02\x03\x04secret\xc0\x01'; printf '%s' "$want" | xxd -r -p; } | md5sum | cut -c1-32)
got2=$("$here/tacserver.py" pad 01020304 secret c0 1 32 | cut -c33-64)
[ "$got2" = "$want2" ] || { echo "chained pad mismatch: $got2 != $want2"; exit 1; }

for type in ASCII PAP; do
  rm -f "$work/port"
  "$here/tacserver.py" serve --key 'te st$key' --port-file "$work/port" --log "$work/log" \
    --user 'alice:wonder land' &
  pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
  check() {  # user password expected-result
    perl -MAuthen::TacacsPlus -e '
      my ($port, $user, $pw, $type) = @ARGV;
      my $t = Authen::TacacsPlus->new(Host => "127.0.0.1", Port => $port, Key => q{te st$key}, Timeout => 5)
        or die "connect: " . Authen::TacacsPlus::errmsg() . "\n";
      my $r = $t->authen($user, $pw, $type eq "PAP" ? Authen::TacacsPlus::TAC_PLUS_AUTHEN_TYPE_PAP()
                                                    : Authen::TacacsPlus::TAC_PLUS_AUTHEN_TYPE_ASCII());
      print $r ? "pass\n" : "fail\n";
      $t->close();' "$port" "$1" "$2" "$type"
  }
  r=$(check alice 'wonder land'); [ "$r" = pass ] || { echo "$type: good password gave $r"; exit 1; }
  r=$(check alice 'wrong'); [ "$r" = fail ] || { echo "$type: wrong password gave $r"; exit 1; }
  r=$(check bob 'wonder land'); [ "$r" = fail ] || { echo "$type: unknown user gave $r"; exit 1; }
  kill $pid; wait $pid 2>/dev/null || true
done
grep -q '"type": "authen_start"' "$work/log" || { echo "no START recorded"; exit 1; }
echo "tacacs test server: cross-check passed"
