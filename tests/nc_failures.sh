#!/bin/bash
# nc_failures.sh BUILD_DIR: how strand-nc.exe ends, road by road, against the
# real peers of the run and the scripted proxy that closes before a tunnel
# opens. Every connection or tunnel that never opened exits 3 with one line
# that names the hop (proxy or target) and why; every one that opened and
# then closed exits 0 after relaying the target's bytes exactly. No output
# ever holds the password. (Lines end in CR LF, as a Windows program writes
# them; a system error text is compared as TEXT, since it is Wine's wording.)
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
use_wine "$1"
export LC_ALL=C  # Strand's lines hold GBK bytes
user=${STRAND_PEER_USER:?} pass=${STRAND_PEER_PASSWORD:?}
echo_port=${STRAND_PORT_ECHO_TCP:?} squid=${STRAND_PORT_SQUID_NONE:?} basic=${STRAND_PORT_SQUID_BASIC:?}
ntlm=${STRAND_PORT_SQUID_NTLM:?} socks=${STRAND_PORT_MICROSOCKS:?} socks_auth=${STRAND_PORT_MICROSOCKS_AUTH:?}
dante=${STRAND_PORT_DANTED:?} closer=${STRAND_PORT_CLOSEPROXY:?} deny=${STRAND_PORT_SQUID_DENY:?}


# Names answered by the host kit's resolver without asking any DNS.
printf '!11001 nosuch.strand.test\n- noaddr.strand.test\n' >"$work/hosts"
export SUNDRY_HOSTS="$work/hosts"

# A target that sends a file and closes, once per connection.
serve_file
free=$(free_port)

# run NAME ARGS...: one strand-nc run with no input; status in $status,
# its one-line story in $said (error texts as TEXT).
n=0
run() {
  local name=$1; shift
  n=$((n + 1))
  out="$work/out.$n" err="$work/err.$n"
  # -w: a road that goes silent fails here instead of at the test's time-out.
  (cd "$build/bin" && timeout 60 wine "$nc" -w 30 "$@" </dev/null >"$out" 2>"$err")
  status=$?
  # (Wine itself may print "wine client error:..." as the process ends while
  # another thread still talks to the server: not strand-nc's line.)
  said=$(tr -d '\r' <"$err" | grep -v '^wine client error:' |
         sed -E 's/\(error (-?[0-9]+): [^)]+\)/(error \1: TEXT)/')
  check "$name: no output holds the password" bash -c "! grep -qF -- '$pass' '$out' '$err'"
}

# fails NAME LINE ARGS...: never opened: status 3, this line, nothing relayed.
fails() {
  local name=$1 line=$2; shift 2
  run "$name" "$@"
  judge_failed "$name" "$line"
}
judge_failed() {
  local name=$1 line=$2
  check "$name: exits 3 (got $status)" test "$status" -eq 3
  check "$name: says why" test "$said" = "strand-nc: $line"
  [ "$said" = "strand-nc: $line" ] || printf '     want: %s\n     got:  %s\n' "strand-nc: $line" "$said"
  check "$name: relays nothing" test ! -s "$out"
}

# opens NAME ARGS...: opened, got the target's bytes, closed: status 0.
opens() {
  local name=$1; shift
  run "$name" "$@"
  check "$name: exits 0 (got $status)" test "$status" -eq 0
  check "$name: relays the target's bytes exactly" cmp -s "$work/served" "$out"
  check "$name: says the peer closed" \
    test "$said" = "strand-nc: connection to 127.0.0.1:$served closed by the peer (0 bytes sent, 200000 received)"
  cmp -s "$work/served" "$out" || printf '     got %s bytes: %s\n' "$(stat -c %s "$out")" "$said"
}

lo=127.0.0.1
not_found="name 'nosuch.strand.test' not found (error 11001: TEXT)"
# An HTTP tunnel's line names what the proxy said last (its report).
http_refused="the proxy could not reach the target (503)"
http_policy="refused by the proxy's policy (403)"
socks_refused="it says connection refused by the target (SOCKS5 reply 5)"
closed_early="closed the connection during the handshake, before the tunnel to $lo:$echo_port opened"
ipv6="IPv6 addresses are not supported; give an IPv4 address or a host name"

# warn443 (its own ctest entry, with squid's stock rule and its target on
# 127.0.0.1:443): the tunnel opens to port 443 of the target, not to the
# port asked for, and strand-nc says so.
if [ "${2:-}" = warn443 ]; then
  stock=${STRAND_PORT_SQUID_STOCK443:?}
  run "stock rule, 443 only" -q 1 --http-proxy "$lo:$stock" $lo "$echo_port"
  check "stock rule, 443 only: exits 0 (got $status)" test "$status" -eq 0
  check "stock rule, 443 only: warns of port 443" grep -qxF \
    "strand-nc: warning: the tunnel opened to port 443 of $lo, not to port $echo_port (the proxy allows no other)" \
    <<<"$said"
  printf '     said: %s\n' "$said"
  finish
  exit 0
fi

# -- roads on which nothing opens --
fails "direct, target name unknown" "cannot connect to target nosuch.strand.test:80: $not_found" \
  nosuch.strand.test 80
fails "asynchronous udp, name without an address" \
  "cannot connect to target noaddr.strand.test:7: name 'noaddr.strand.test' has no IPv4 address" \
  --type audp noaddr.strand.test 7
fails "http proxy down" "cannot connect to proxy $lo:$free: connection refused or proxy unreachable" \
  --http-proxy "$lo:$free" $lo "$echo_port"
fails "socks5 proxy down" "cannot connect to proxy $lo:$free: connection refused or proxy unreachable" \
  --socks5 "$lo:$free" $lo "$echo_port"
fails "http proxy name unknown" "cannot connect to proxy nosuch.strand.test:$squid: $not_found" \
  --http-proxy "nosuch.strand.test:$squid" $lo "$echo_port"
fails "socks5 proxy name unknown" "cannot connect to proxy nosuch.strand.test:$socks: $not_found" \
  --socks5 "nosuch.strand.test:$socks" $lo "$echo_port"
# The HTTP tunnel's ladder also asks for port 443 of the target: only a
# 443 free before and after the run leaves the target refused on every rung
# (another test's peer may own 443 for a while).
if listening 443; then
  echo "skip http target refused: something listens on 127.0.0.1:443, which the tunnel's ladder reaches"
else
  run "http target refused (squid)" --http-proxy "$lo:$squid" $lo "$free"
  if listening 443; then
    echo "skip http target refused: 127.0.0.1:443 came up meanwhile"
  else
    judge_failed "http target refused (squid)" "proxy $lo:$squid refused the tunnel to $lo:$free: $http_refused"
  fi
fi
fails "socks5 target refused (microsocks)" "proxy $lo:$socks refused the tunnel to $lo:$free: $socks_refused" \
  --socks5 "$lo:$socks" $lo "$free"
fails "socks5 target refused (dante)" "proxy $lo:$dante refused the tunnel to $lo:$free: $socks_refused" \
  --socks5 "$lo:$dante" $lo "$free"
# Through the password exchange first: the refusal is still the proxy's word.
fails "socks5 target refused, with password (microsocks)" \
  "proxy $lo:$socks_auth refused the tunnel to $lo:$free: $socks_refused" \
  --socks5 "$lo:$socks_auth" --user "$user" --password "$pass" $lo "$free"
fails "socks5 target name unknown" "cannot open a tunnel to nosuch.strand.test:80: $not_found" \
  --socks5 "$lo:$socks" nosuch.strand.test 80
fails "basic, wrong password (squid)" \
  "proxy $lo:$basic refused the tunnel to $lo:$echo_port: credentials rejected (407 after Basic)" \
  --http-proxy "$lo:$basic" --user "$user" --password "x$pass" $lo "$echo_port"
fails "ntlm, wrong password (squid)" \
  "proxy $lo:$ntlm refused the tunnel to $lo:$echo_port: credentials rejected (407 after NTLM)" \
  --http-proxy "$lo:$ntlm" --user "$user" --password "x$pass" --domain STRAND $lo "$echo_port"
fails "http, refused by policy (squid)" "proxy $lo:$deny refused the tunnel to $lo:$echo_port: $http_policy" \
  --http-proxy "$lo:$deny" --user "$user" --password "$pass" $lo "$echo_port"
fails "socks5, wrong password (microsocks)" \
  "proxy $lo:$socks_auth refused the tunnel to $lo:$echo_port: authentication failed (user name or password rejected)" \
  --socks5 "$lo:$socks_auth" --user "$user" --password "x$pass" $lo "$echo_port"
fails "http proxy closes before the tunnel opens" "proxy $lo:$closer $closed_early" \
  --http-proxy "$lo:$closer" $lo "$echo_port"
fails "socks5 proxy closes before the tunnel opens" "proxy $lo:$closer $closed_early" \
  --socks5 "$lo:$closer" --user "$user" --password "$pass" $lo "$echo_port"
fails "ipv6 target" "cannot connect to target [::1]:$echo_port: $ipv6" ::1 "$echo_port"
fails "ipv6 proxy" "cannot connect to proxy [::1]:$socks: $ipv6" --socks5 "[::1]:$socks" $lo "$echo_port"
# A SOCKS5 proxy that wants a password nobody gave: refused at once.
fails "socks5 password wanted, none given" \
  "proxy $lo:$socks_auth refused the tunnel to $lo:$echo_port: it wants a user name and password, and none was given" \
  --socks5 "$lo:$socks_auth" $lo "$echo_port"
# A proxy that accepts and then says nothing: -w ends the wait before the
# tunnel's own handshake bound would.
silent=$(free_port)
socat "TCP4-LISTEN:$silent,bind=127.0.0.1,reuseaddr,fork" SYSTEM:'sleep 8' </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do listening "$silent" && break; sleep 0.1; done
fails "silent socks5 proxy, -w" "no tunnel to $lo:$echo_port through proxy $lo:$silent after 2 s (-w)" \
  -w 2 --socks5 "$lo:$silent" $lo "$echo_port"
# Without -w the tunnel's own bound on a proxy that sends nothing ends it
# (shortened to 2 s for this run; 15 s otherwise).
STRAND_TEST_HANDSHAKE_MS=2000,6000 fails "silent socks5 proxy" \
  "proxy $lo:$silent did not answer within 2 s, before the tunnel to $lo:$echo_port opened" \
  --socks5 "$lo:$silent" $lo "$echo_port"

# A proxy that drips its reply, a byte every 5 s, well inside the silence
# bound: the bound of the whole Connect (60 s, not shortened) ends it, and
# strand-nc says so, within 75 s of its start.
drip=$(free_port)
cat >"$work/drip.py" <<'PY'
import socket, sys, threading, time
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(sys.argv[1])))
stall = len(sys.argv) > 2  # the start of a reply, then nothing
listener.listen(8)
def drip(conn):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return
        data += chunk
    try:
        conn.sendall(b"HTTP/1.1 200 Connection established\r\nX-Drip: ")
        for _ in range(30):
            time.sleep(5)
            if not stall:
                conn.sendall(b"x")
    except OSError:
        pass
    conn.close()
while True:
    conn, _ = listener.accept()
    threading.Thread(target=drip, args=(conn,), daemon=True).start()
PY
python3 "$work/drip.py" "$drip" </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do listening "$drip" && break; sleep 0.1; done
n=$((n + 1))
out="$work/out.$n" err="$work/err.$n"
started=$(date +%s)
(cd "$build/bin" && timeout 90 wine "$nc" --http-proxy "$lo:$drip" $lo "$echo_port" </dev/null >"$out" 2>"$err")
status=$?
took=$(( $(date +%s) - started ))
said=$(tr -d '\r' <"$err")
judge_failed "dripping http proxy" \
  "proxy $lo:$drip did not finish the handshake within 60 s, before the tunnel to $lo:$echo_port opened"
check "dripping http proxy: ends within 75 s (took $took s)" test "$took" -le 75
# The start of a reply, then silence: the silence bound (shortened to 2 s).
stall=$(free_port)
python3 "$work/drip.py" "$stall" stall </dev/null >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do listening "$stall" && break; sleep 0.1; done
STRAND_TEST_HANDSHAKE_MS=2000,6000 fails "http proxy silent mid-reply" \
  "proxy $lo:$stall went silent for 2 s in the middle of the handshake, before the tunnel to $lo:$echo_port opened" \
  --http-proxy "$lo:$stall" $lo "$echo_port"

# -- roads on which it opens and then the target closes --
opens "direct" $lo "$served"
opens "http tunnel, no credentials (squid)" --http-proxy "$lo:$squid" $lo "$served"
opens "http tunnel, basic (squid)" --http-proxy "$lo:$basic" --user "$user" --password "$pass" $lo "$served"
opens "http tunnel, ntlm with --domain (squid)" \
  --http-proxy "$lo:$ntlm" --user "$user" --password "$pass" --domain STRAND $lo "$served"
opens "http tunnel, ntlm with DOMAIN\\user (squid)" \
  --http-proxy "$lo:$ntlm" --user "STRAND\\$user" --password "$pass" $lo "$served"
opens "socks5 tunnel (microsocks)" --socks5 "$lo:$socks" $lo "$served"
opens "socks5 tunnel with password (microsocks)" --socks5 "$lo:$socks_auth" --user "$user" --password "$pass" $lo "$served"
opens "socks5 tunnel (dante)" --socks5 "$lo:$dante" $lo "$served"
STRAND_NC_PASSWORD=$pass opens "basic, password from STRAND_NC_PASSWORD" \
  --http-proxy "$lo:$basic" --user "$user" $lo "$served"

# -- -v: every event with its time, Strand's own lines from the debug ini
# beside a private copy of the program, and never the password --
vbin="$work/vbin"
mkdir -p "$vbin/Config/Original"
cp "$build/bin/strand-nc.exe" "$build/bin/Strand.dll" "$build/bin/Objhost.dll" "$build/bin/Sundry.dll" "$vbin/"
printf '[TCPCLIENT]\r\nShowTraceInfo=1\r\n[HTTPPROXY]\r\nShowTraceInfo=1\r\n' >"$vbin/Config/Original/MarlinDebug.ini"
(cd "$vbin" && timeout 60 wine "$vbin/strand-nc.exe" -v --http-proxy "$lo:$basic" --user "$user" --password "$pass" \
  $lo "$served" </dev/null >"$work/v.out" 2>"$work/v.err")
status=$?
tr -d '\r' <"$work/v.err" >"$work/v.txt"
basic_token=$(printf '%s:%s' "$user" "$pass" | base64)
stamp='^strand-nc: \[ *[0-9]+\.[0-9]{3}\] '
check "-v: exits 0 (got $status)" test $status -eq 0
check "-v: relays the target's bytes exactly" cmp -s "$work/served" "$work/v.out"
check "-v: the events in order, each with its time" \
  test "$(grep -E -o "${stamp}event [A-Za-z]+" "$work/v.txt" | sed -E 's/.* event //' | uniq | tr '\n' ' ')" = \
  "OnConnectSuccess OnReceived OnClosed "
check "-v: Strand's own trace lines, with their time" grep -qE "${stamp}debug TRACE:.*CHttpProxy::OnConnectSuccess" "$work/v.txt"
check "-v: the proxy's replies" grep -qE "${stamp}debug .*HTTP/1\.[01] 407" "$work/v.txt"
check "-v: neither the password nor the Basic credentials" \
  bash -c "! grep -qF -e '$pass' -e '$basic_token' '$work/v.err' '$work/v.out'"
check "-v: still says the peer closed, once" \
  test "$(grep -cxF "strand-nc: connection to 127.0.0.1:$served closed by the peer (0 bytes sent, 200000 received)" "$work/v.txt")" = 1
# Strand's lines are GBK bytes; -v shows them in UTF-8 (the brackets U+300E, U+300F).
check "-v: Strand's lines in UTF-8" grep -qaF "$(printf 'debug TRACE:\xe3\x80\x8e  Strand.dll\xe3\x80\x8f')" "$work/v.txt"
check "-v: no GBK byte left" bash -c "! LC_ALL=C grep -qaP '\xa1[\xba\xbb]' '$work/v.txt'"

# -v without the debug ini: the tunnel's report names the scheme and the port.
run "-v without the debug ini" -v --http-proxy "$lo:$basic" --user "$user" --password "$pass" $lo "$served"
check "-v without the debug ini: the scheme and port that opened" \
  grep -qE "${stamp}event OnConnectSuccess\(\), scheme Basic, port $served, after 3 attempts\$" <<<"$said"

finish
