#!/bin/bash
# nc_kerberos.sh BUILD_DIR: strand-nc.exe through squid with Negotiate
# (Kerberos only, behind the loopback KDC), as a user would run it: with a
# ticket and no --user, with an explicit identity (--domain is the realm)
# and no ticket, and with a wrong password. Each run has a ticket cache of
# its own. The proxy is named proxy.strand.test, through the host kit's
# override only. 1 MB goes through the echo target and back exactly; -v
# names the scheme; no output holds the password or a token.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
use_wine "$1"
export LC_ALL=C  # Strand's lines hold GBK bytes
user=${STRAND_PEER_USER:?} pass=${STRAND_PEER_PASSWORD:?} realm=${STRAND_KRB5_REALM:?}
kerberos=${STRAND_PORT_SQUID_KERBEROS:?} echo_port=${STRAND_PORT_ECHO_TCP:?}
proxy=proxy.strand.test lo=127.0.0.1
access_log="$STRAND_PEER_DIR/squid_kerberos/access.log"

printf '%s %s\n' "$lo" "$proxy" >"$work/hosts"
export SUNDRY_HOSTS="$work/hosts"
export KRB5_CONFIG="$STRAND_PEER_DIR/kdc/krb5.conf"
head -c 1048576 /dev/urandom >"$work/mb"

# A private copy of the program whose debug ini traces the tunnel, so that
# -v shows its lines (and the scheme that opened it).
vbin="$work/vbin"
mkdir -p "$vbin/Config/Original"
cp "$build/bin/strand-nc.exe" "$build/bin/Strand.dll" "$build/bin/Objhost.dll" "$build/bin/Sundry.dll" "$vbin/"
printf '[HTTPPROXY]\r\nShowTraceInfo=1\r\n' >"$vbin/Config/Original/MarlinDebug.ini"

# run NAME ticket|empty ARGS...: one strand-nc -v run with the megabyte as
# input, through the Kerberos squid to the echo target, with a ticket cache
# of its own; status in $status, its last line in $said.
n=0
run() {
  local name=$1 cache=$2; shift 2
  n=$((n + 1))
  out="$work/out.$n" err="$work/err.$n"
  export KRB5CCNAME="FILE:$work/ccache.$n"
  if [ "$cache" = ticket ]; then
    printf '%s\n' "$pass" | kinit "$user@$realm" >"$work/kinit.$n" 2>&1 ||
      { echo "kinit failed: $(cat "$work/kinit.$n")"; exit 1; }
  fi
  log_start=$(stat -c %s "$access_log" 2>/dev/null || echo 0)
  (cd "$vbin" && timeout 120 wine "$vbin/strand-nc.exe" -v -w 30 -q 5 --http-proxy "$proxy:$kerberos" "$@" \
    "$lo" "$echo_port" <"$work/mb" >"$out" 2>"$err")
  status=$?
  said=$(tr -d '\r' <"$err" | grep -v '^strand-nc: \[' | tail -1)
  check "$name: no output holds the password" bash -c "! grep -qF -- '$pass' '$out' '$err'"
  # Every Negotiate value in a trace line is masked: no token follows the
  # scheme (a run that gets no token sends none).
  [ "${no_token:-0}" = 1 ] ||
    check "$name: -v shows the requests, their token masked" grep -aqF 'Proxy-Authorization: Negotiate ***' "$err"
  check "$name: no Negotiate token in -v" bash -c "! grep -aqE 'Negotiate [A-Za-z0-9+/]{8}' '$err'"
}

# The access log's lines since the run began; squid writes a tunnel's line
# when it ends.
logged() {
  local i
  for i in $(seq 50); do
    tail -c +"$((log_start + 1))" "$access_log" | grep -q "$1" && break
    sleep 0.1
  done
  tail -c +"$((log_start + 1))" "$access_log"
}

opens() {  # opens NAME: exit 0, the megabyte back exactly, scheme Negotiate, the principal logged
  local name=$1
  check "$name: exits 0 (got $status)" test "$status" -eq 0
  check "$name: 1 MB back exactly" cmp -s "$work/mb" "$out"
  check "$name: -v names the scheme" grep -aqE '^strand-nc: \[ *[0-9.]+\] event OnConnectSuccess\(\), scheme Negotiate' "$err"
  local lines; lines=$(logged " $user@$realm ")
  check "$name: squid's log names $user@$realm" grep -q "TCP_TUNNEL/200 .* $user@$realm " <<<"$lines"
}

run "ticket, no --user" ticket
opens "ticket, no --user"

STRAND_NC_PASSWORD=$pass run "explicit identity, no ticket" empty --user "$user" --domain "$realm"
opens "explicit identity, no ticket"

# The identity as Windows tools take it, and with no realm at all (the
# default realm of krb5.conf).
STRAND_NC_PASSWORD=$pass run "user@REALM, no ticket" empty --user "$user@$realm"
opens "user@REALM, no ticket"
STRAND_NC_PASSWORD=$pass run "user without a realm, no ticket" empty --user "$user"
opens "user without a realm, no ticket"

# No ticket and no --user: no token, and the line says what to do.
no_token=1 run "no ticket, no --user" empty
check "no ticket, no --user: exits 3 (got $status)" test "$status" -eq 3
check "no ticket, no --user: says there is no ticket" test "$said" = \
  "strand-nc: no Kerberos ticket for HTTP/$proxy (no credentials in the cache; kinit, or give --user)"
printf '     said: %s\n' "$said"
check "no ticket, no --user: the status in a trace line" grep -aqE 'no token for HTTP/proxy\.strand\.test, status 0x8' "$err"

# The proxy by its address: no ticket is had for HTTP/127.0.0.1, whatever
# the cache holds.
export KRB5CCNAME="FILE:$work/ccache.address"
printf '%s\n' "$pass" | kinit "$user@$realm" >"$work/kinit.address" 2>&1
(cd "$build/bin" && timeout 60 wine "$nc" -w 30 --http-proxy "$lo:$kerberos" $lo "$echo_port" </dev/null \
  >"$work/out.address" 2>"$work/err.address")
status=$?
said=$(tr -d '\r' <"$work/err.address")
check "proxy by address: exits 3 (got $status)" test "$status" -eq 3
check "proxy by address: says an address gets no ticket" test "$said" = \
  "strand-nc: no Kerberos ticket for HTTP/$lo (an address gets none; give the proxy's name)"
printf '     said: %s\n' "$said"

STRAND_NC_PASSWORD="x$pass" run "wrong password" empty --user "$user" --domain "$realm"
check "wrong password: exits 3 (got $status)" test "$status" -eq 3
check "wrong password: a line naming the proxy" \
  test "${said#strand-nc: proxy $proxy:$kerberos refused the tunnel to $lo:$echo_port: }" != "$said"
printf '     said: %s\n' "$said"
check "wrong password: relays nothing" test ! -s "$out"

finish
