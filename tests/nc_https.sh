#!/bin/bash
# nc_https.sh BUILD_DIR: strand-nc.exe --https-proxy against squid's TLS
# ports: the target's bytes exactly by name and by address, Basic inside TLS,
# and each refused certificate as exit 3 with one line that names the proxy
# and the reason; through stunnel (which sends close_notify when the target
# closes and then waits for the client), the run ends as soon as the target
# has. No output ever holds the password.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
use_wine "$1"
export LC_ALL=C
user=${STRAND_PEER_USER:?} pass=${STRAND_PEER_PASSWORD:?}
tls=${STRAND_PORT_SQUID_TLS:?} tls_basic=${STRAND_PORT_SQUID_TLS_BASIC:?}
untrusted=${STRAND_PORT_SQUID_TLS_UNTRUSTED:?} expired=${STRAND_PORT_SQUID_TLS_EXPIRED:?}
othername=${STRAND_PORT_SQUID_TLS_OTHERNAME:?} host=${STRAND_TLS_PROXY_HOST:?}
stunnel=${STRAND_PORT_STUNNEL:?}

# The test CA in the prefix's CurrentUser\Root, as the tunnel tests add it.
(cd "$build/bin" && wine httpsproxy_test.exe --gtest_filter=Rig.TrustTheTestCa >"$work/trust.out" 2>&1) ||
  { cat "$work/trust.out"; echo "FAIL the test CA could not be added"; exit 1; }

printf '127.0.0.1 %s\n' "$host" >"$work/hosts"
export SUNDRY_HOSTS="$work/hosts"

# A target that sends a file and closes, once per connection.
serve_file

n=0
run() {
  local name=$1; shift
  n=$((n + 1))
  out="$work/out.$n" err="$work/err.$n"
  (cd "$build/bin" && timeout 60 wine "$nc" -w 30 "$@" </dev/null >"$out" 2>"$err")
  status=$?
  said=$(tr -d '\r' <"$err")
  [ -n "${said_filter:-}" ] && said=$(grep -v -E "$said_filter" <<<"$said")
  check "$name: no output holds the password" bash -c "! grep -qF -- '$pass' '$out' '$err'"
}
opens() {
  local name=$1; shift
  run "$name" "$@"
  check "$name: exits 0 (got $status)" test "$status" -eq 0
  check "$name: relays the target's bytes exactly" cmp -s "$work/served" "$out"
}
refused() {
  local name=$1 line=$2; shift 2
  run "$name" "$@"
  check "$name: exits 3 (got $status)" test "$status" -eq 3
  check "$name: says why" test "$said" = "strand-nc: $line"
  [ "$said" = "strand-nc: $line" ] || printf '     want: %s\n     got:  %s\n' "strand-nc: $line" "$said"
  check "$name: relays nothing" test ! -s "$out"
}

opens "by name" --https-proxy "$host:$tls" 127.0.0.1 "$served"
opens "by address" --https-proxy "127.0.0.1:$tls" 127.0.0.1 "$served"
STRAND_NC_PASSWORD=$pass opens "Basic inside TLS" --https-proxy "$host:$tls_basic" --user "$user" 127.0.0.1 "$served"
refused "untrusted issuer" "proxy $host:$untrusted's certificate was refused: untrusted issuer" \
  --https-proxy "$host:$untrusted" 127.0.0.1 "$served"
refused "expired" "proxy $host:$expired's certificate was refused: expired" \
  --https-proxy "$host:$expired" 127.0.0.1 "$served"
refused "name mismatch" "proxy $host:$othername's certificate was refused: name mismatch" \
  --https-proxy "$host:$othername" 127.0.0.1 "$served"
refused "no IP address in it" "proxy 127.0.0.1:$othername's certificate was refused: name mismatch" \
  --https-proxy "127.0.0.1:$othername" 127.0.0.1 "$served"
# Each TLS handshake failure by a real peer, named for what the peer did.
edge=${STRAND_PORT_TLSEDGE:?} squid_plain=${STRAND_PORT_SQUID_NONE:?}
for row in "not a TLS server|127.0.0.1:$squid_plain" \
           "the proxy demands a client certificate|$host:$((stunnel + 2))" \
           "protocol version not supported|$host:$((edge + 7))" \
           "the proxy sent an alert|$host:$((edge + 8))"; do
  why=${row%%|*} proxy=${row#*|}
  # (Wine's Schannel lets GnuTLS print its own line for a peer's alert: not ours.)
  said_filter='^GnuTLS error:' refused "TLS: $why" "TLS handshake with proxy $proxy failed: $why" \
    --https-proxy "$proxy" 127.0.0.1 "$served"
done
started=$(date +%s%N)
opens "through stunnel" --https-proxy "$host:$stunnel" 127.0.0.1 "$served"
took=$(( ($(date +%s%N) - started) / 1000000 ))
echo "     through stunnel: exited after $took ms"
check "through stunnel: exits within 10 s of the target's close (took $took ms)" test "$took" -lt 10000
finish
