#!/bin/bash
# Proves that every loopback peer of the test run does what the tests rely
# on: each proxy opens a tunnel to the echo and banner targets with the right
# credentials and refuses it without them. Ports and credentials come from
# the STRAND_PORT_* and STRAND_PEER_* variables the fixtures set.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)

user=$STRAND_PEER_USER pass=$STRAND_PEER_PASSWORD
echo_port=$STRAND_PORT_ECHO_TCP banner_port=$STRAND_PORT_BANNER_TCP
failures=0

ok() { printf 'ok    %s\n' "$1"; }
bad() { printf 'FAIL  %s: %s\n' "$1" "$2"; failures=$((failures + 1)); }

# probe TITLE ARGS...: a check of probe.py.
probe() {
  local title=$1 out; shift
  if out=$("$py" "$here/probe.py" "$@" 2>&1); then ok "$title"; else bad "$title" "$out"; fi
}

# tunnel TITLE WANT PROXYPORT [CURL OPTIONS...]: curl's CONNECT through an
# HTTP proxy to the echo target must get status WANT; with 200 the target's
# bytes must come back through the tunnel too (curl then sees the echo of its
# own request, which is no HTTP reply: "HTTP/0.9").
tunnel() {
  local title=$1 want=$2 proxy=$3 code err; shift 3
  err=$(mktemp)
  code=$(curl -sS -o /dev/null -p -x "http://127.0.0.1:$proxy" "$@" -m 5 \
         -w '%{http_connect}' "http://127.0.0.1:${target:-$echo_port}/" 2>"$err")
  if [ "$code" != "$want" ]; then
    bad "$title" "CONNECT answered ${code:-nothing}, expected $want ($(cat "$err"))"
  elif [ "$want" = 200 ] && ! grep -q 'HTTP/0.9' "$err"; then
    bad "$title" "tunnel opened but the target did not answer ($(cat "$err"))"
  else
    ok "$title"
  fi
  rm -f "$err"
}

# socks TITLE WANT PROXY: curl through a SOCKS5 proxy (PROXY a curl -x
# value); WANT is open (the echo answers) or refused.
socks() {
  local title=$1 want=$2 proxy=$3 err rc
  err=$(mktemp)
  curl -sS -o /dev/null -x "$proxy" -m 5 "http://127.0.0.1:$echo_port/" 2>"$err"
  rc=$?
  if [ "$want" = open ] && ! grep -q 'HTTP/0.9' "$err"; then
    bad "$title" "no tunnel (curl $rc: $(cat "$err"))"
  elif [ "$want" = refused ] && [ $rc -ne 97 ]; then
    bad "$title" "expected a SOCKS refusal, curl $rc: $(cat "$err")"
  else
    ok "$title"
  fi
  rm -f "$err"
}

probe "echo_tcp echoes" echo tcp "$echo_port"
probe "echo_udp echoes datagrams" echo udp "$STRAND_PORT_ECHO_UDP"
probe "banner_tcp speaks first, then echoes" banner "$banner_port"

p=$STRAND_PORT_SQUID_NONE
tunnel "squid_none opens" 200 "$p"
probe "squid_none carries echo bytes" http "$p" "$echo_port"
probe "squid_none carries the banner" http "$p" "b$banner_port"

p=$STRAND_PORT_SQUID_BASIC
tunnel "squid_basic without credentials" 407 "$p"
tunnel "squid_basic, right password" 200 "$p" -U "$user:$pass"
tunnel "squid_basic, wrong password" 407 "$p" -U "$user:x$pass"
probe "squid_basic carries echo bytes" http "$p" "$echo_port" "$user" "$pass"

p=$STRAND_PORT_SQUID_NTLM
tunnel "squid_ntlm without credentials" 407 "$p"
tunnel "squid_ntlm, right password" 200 "$p" --proxy-ntlm -U "$user:$pass"
tunnel "squid_ntlm, wrong password" 407 "$p" --proxy-ntlm -U "$user:x$pass"
tunnel "squid_ntlm refuses Basic" 407 "$p" --proxy-basic -U "$user:$pass"

tunnel "squid_deny refuses CONNECT" 403 "$STRAND_PORT_SQUID_DENY"
# (No credentials through authlog_deny: its log must show only the tests'.)
tunnel "authlog_deny refuses CONNECT" 403 "$STRAND_PORT_AUTHLOG_DENY"

p=$STRAND_PORT_TINYPROXY
tunnel "tinyproxy opens" 200 "$p"
probe "tinyproxy carries echo bytes" http "$p" "$echo_port"
probe "tinyproxy carries the banner" http "$p" "b$banner_port"

socks "microsocks opens" open "socks5://127.0.0.1:$STRAND_PORT_MICROSOCKS"
probe "microsocks carries echo bytes" socks "$STRAND_PORT_MICROSOCKS" "$echo_port"
p=$STRAND_PORT_MICROSOCKS_AUTH
socks "microsocks_auth without credentials" refused "socks5://127.0.0.1:$p"
socks "microsocks_auth, right password" open "socks5://$user:$pass@127.0.0.1:$p"
socks "microsocks_auth, wrong password" refused "socks5://$user:x$pass@127.0.0.1:$p"
probe "microsocks_auth carries echo bytes" socks "$p" "b$banner_port" "$user" "$pass"
socks "danted opens" open "socks5://127.0.0.1:$STRAND_PORT_DANTED"
probe "danted carries the banner" socks "$STRAND_PORT_DANTED" "b$banner_port"

p=$STRAND_PORT_SLOWRELAY_BASIC
probe "slowrelay_basic hands the 407 over in segments" segments "$p" "$echo_port"
tunnel "slowrelay_basic, right password" 200 "$p" -U "$user:$pass"
tunnel "slowrelay_basic, wrong password" 407 "$p" -U "$user:x$pass"
probe "slowrelay_basic carries echo bytes" http "$p" "$echo_port" "$user" "$pass"
p=$STRAND_PORT_SLOWRELAY_NTLM
probe "slowrelay_ntlm hands the 407 over in segments" segments "$p" "$echo_port"
tunnel "slowrelay_ntlm, right password" 200 "$p" --proxy-ntlm -U "$user:$pass"
tunnel "slowrelay_ntlm, wrong password" 407 "$p" --proxy-ntlm -U "$user:x$pass"

p=$STRAND_PORT_APACHE_NONE
tunnel "apache_none opens" 200 "$p"
probe "apache_none carries the banner" http "$p" "b$banner_port"
p=$STRAND_PORT_APACHE_BASIC
tunnel "apache_basic without credentials" 407 "$p"
tunnel "apache_basic, right password" 200 "$p" -U "$user:$pass"
probe "apache_basic carries echo bytes" http "$p" "$echo_port" "$user" "$pass"

# tls TITLE WANT PORT HOST [CURL OPTIONS...]: curl's CONNECT to the echo
# target through squid's TLS port PORT reached as HOST, checking the proxy's
# certificate against the test CA: WANT is the CONNECT status, or "refused"
# for a certificate curl turns down (curl 60).
tls() {
  local title=$1 want=$2 port=$3 host=$4 code err rc; shift 4
  err=$(mktemp)
  code=$(curl -sS -o /dev/null -p -x "https://$host:$port" --proxy-cacert "$STRAND_TLS_CA" \
         --resolve "$STRAND_TLS_PROXY_HOST:$port:127.0.0.1" "$@" -m 5 \
         -w '%{http_connect}' "http://127.0.0.1:$echo_port/" 2>"$err")
  rc=$?
  if [ "$want" = refused ]; then
    if [ $rc -eq 60 ]; then ok "$title"; else bad "$title" "curl $rc, expected 60: $(cat "$err")"; fi
  elif [ "$code" != "$want" ]; then
    bad "$title" "CONNECT answered ${code:-nothing}, expected $want (curl $rc: $(cat "$err"))"
  elif [ "$want" = 200 ] && ! grep -q 'HTTP/0.9' "$err"; then
    bad "$title" "tunnel opened but the target did not answer ($(cat "$err"))"
  else
    ok "$title"
  fi
  rm -f "$err"
}
p=$STRAND_PORT_SQUID_TLS
h=$STRAND_TLS_PROXY_HOST
tls "squid_tls opens by name" 200 "$p" "$h"
tls "squid_tls opens by address" 200 "$p" 127.0.0.1
tls "squid_tls: untrusted issuer refused" refused "$STRAND_PORT_SQUID_TLS_UNTRUSTED" "$h"
tls "squid_tls: expired refused" refused "$STRAND_PORT_SQUID_TLS_EXPIRED" "$h"
tls "squid_tls: other name refused" refused "$STRAND_PORT_SQUID_TLS_OTHERNAME" "$h"
tls "squid_tls: other name opens as its own name" 200 "$STRAND_PORT_SQUID_TLS_OTHERNAME" other.strand.test \
  --resolve "other.strand.test:$STRAND_PORT_SQUID_TLS_OTHERNAME:127.0.0.1"
p=$STRAND_PORT_SQUID_TLS_BASIC
tls "squid_tls_basic without credentials" 407 "$p" "$h"
tls "squid_tls_basic, right password" 200 "$p" "$h" -U "$user:$pass"
tls "squid_tls_basic, wrong password" 407 "$p" "$h" -U "$user:x$pass"

probe "splitrelay_microsocks carries the banner" socks "$STRAND_PORT_SPLITRELAY_MICROSOCKS" "b$banner_port"
probe "splitrelay_microsocks_auth carries echo bytes" socks "$STRAND_PORT_SPLITRELAY_MICROSOCKS_AUTH" "$echo_port" \
  "$user" "$pass"
probe "splitrelay_danted carries the banner" socks "$STRAND_PORT_SPLITRELAY_DANTED" "b$banner_port"
tunnel "splitrelay_basic, right password" 200 "$STRAND_PORT_SPLITRELAY_BASIC" -U "$user:$pass"
tunnel "splitrelay_ntlm, right password" 200 "$STRAND_PORT_SPLITRELAY_NTLM" --proxy-ntlm -U "$user:$pass"

# The KDC and the Kerberos squids: tickets in a cache of this run's own,
# the proxies reached by their service name, which curl is told the address
# of (no name lookup leaves the machine).
realm=$STRAND_KRB5_REALM proxy_host=$STRAND_KRB5_PROXY_HOST
krb=$(mktemp -d)
export KRB5_CONFIG="$STRAND_PEER_DIR/kdc/krb5.conf" KRB5CCNAME="FILE:$krb/ccache"
# kinit_check TITLE PASSWORD WANT: WANT is ticket or refused.
kinit_check() {
  local out
  if out=$(printf '%s\n' "$2" | kinit "$user@$realm" 2>&1) && klist -s; then
    [ "$3" = ticket ] && ok "$1" || bad "$1" "kinit got a ticket"
  else
    [ "$3" = refused ] && ok "$1" || bad "$1" "no ticket: $out"
  fi
}
kdestroy -q 2>/dev/null
kinit_check "kdc refuses a wrong password" "x$pass" refused
kinit_check "kdc gives the user a ticket" "$pass" ticket
# negotiate TITLE WANT PROXYPORT [CURL OPTIONS...]: tunnel through the proxy's service name.
negotiate() {
  local title=$1 want=$2 p=$3; shift 3
  tunnel "$title" "$want" "$p" --resolve "$proxy_host:$p:127.0.0.1" --proxy "http://$proxy_host:$p" "$@"
}
# offered TITLE PROXYPORT SCHEMES: the 407's Proxy-Authenticate schemes, in order.
offered() {
  local got
  got=$(curl -sS -o /dev/null -D - -p -x "http://127.0.0.1:$2" -m 5 "http://127.0.0.1:$echo_port/" 2>/dev/null |
        tr -d '\r' | sed -n 's/^Proxy-Authenticate: \([A-Za-z]*\).*/\1/p' | tr '\n' ' ')
  [ "$got" = "$3 " ] && ok "$1" || bad "$1" "offered '${got% }', expected '$3'"
}
p=$STRAND_PORT_SQUID_BASIC_NTLM
offered "squid_basic_ntlm offers Basic, then NTLM" "$p" "Basic NTLM"
tunnel "squid_basic_ntlm, Basic right password" 200 "$p" --proxy-basic -U "$user:$pass"
tunnel "squid_basic_ntlm, NTLM right password" 200 "$p" --proxy-ntlm -U "$user:$pass"
tunnel "squid_basic_ntlm, NTLM wrong password" 407 "$p" --proxy-ntlm -U "$user:x$pass"
# (No credentials through authlog_basic_ntlm: its log must show only the tests'.)
tunnel "authlog_basic_ntlm relays the 407" 407 "$STRAND_PORT_AUTHLOG_BASIC_NTLM"
p=$STRAND_PORT_SQUID_KERBEROS
offered "squid_kerberos offers Negotiate only" "$p" "Negotiate"
negotiate "squid_kerberos, a ticket" 200 "$p" --proxy-negotiate -U :
tunnel "squid_kerberos refuses NTLM" 407 "$p" --proxy-ntlm -U "$user:$pass"
grep -q " $user@$realm " "$STRAND_PEER_DIR/squid_kerberos/access.log" && ok "squid_kerberos logs the principal" ||
  bad "squid_kerberos logs the principal" "no line names $user@$realm"
p=$STRAND_PORT_SQUID_NEGOTIATE
offered "squid_negotiate offers Negotiate, then NTLM" "$p" "Negotiate NTLM"
negotiate "squid_negotiate, a ticket" 200 "$p" --proxy-negotiate -U :
tunnel "squid_negotiate, NTLM right password" 200 "$p" --proxy-ntlm -U "$user:$pass"
tunnel "squid_negotiate, NTLM wrong password" 407 "$p" --proxy-ntlm -U "$user:x$pass"
kdestroy -q 2>/dev/null
negotiate "squid_negotiate, no ticket" 407 "$p" --proxy-negotiate -U :
rm -rf "$krb"

if [ $failures -ne 0 ]; then
  echo "peers_smoke: $failures check(s) failed"
  exit 1
fi
echo "peers_smoke: all peers answer as expected"
