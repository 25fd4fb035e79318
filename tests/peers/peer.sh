#!/bin/bash
# peer.sh start|stop NAME DIR
#
# Starts or stops one loopback peer of the test run (a proxy, a SOCKS server
# or a target) with its config, pid file, logs and cache in DIR/peers/NAME/.
# Peers and their ports are listed in ports.txt; the port base comes from
# STRAND_PEER_PORT_BASE (29100 unless set). Credentials and the banner text
# come from STRAND_PEER_USER, STRAND_PEER_PASSWORD and STRAND_BANNER; when
# they are not set, DIR/peers/credentials.env holds them (made on first use).
#
# start waits until the peer accepts on its port and fails with a message and
# status 1 when the port is taken or the daemon does not come up. stop ends
# what start recorded, by pid, and waits for it; stopping a stopped peer is
# not an error.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
stock443_port=443

die() { printf 'peer.sh: %s\n' "$*" >&2; exit 1; }

usage() { die "usage: peer.sh start|stop NAME DIR"; }

[ $# -eq 3 ] || usage
action=$1 name=$2 root=$3
case $action in start|stop) ;; *) usage ;; esac

# peer_field NAME COLUMN: a column of the peer's line in ports.txt.
peer_field() {
  local n off up
  while read -r n off up; do
    case $n in ''|\#*) continue ;; esac
    if [ "$n" = "$1" ]; then
      case $2 in offset) echo "$off" ;; upstream) echo "${up:-}" ;; esac
      return 0
    fi
  done <"$here/ports.txt"
  return 1
}

peer_port() {
  local var="STRAND_PORT_${1^^}" off
  if [ -n "${!var:-}" ]; then echo "${!var}"; return; fi
  off=$(peer_field "$1" offset) || die "unknown peer '$1'"
  echo $(( ${STRAND_PEER_PORT_BASE:-29100} + off ))
}

peer_field "$name" offset >/dev/null || die "unknown peer '$name' (see $here/ports.txt)"
mkdir -p "$root/peers"
root=$(cd "$root" && pwd)
dir="$root/peers/$name"
port=$(peer_port "$name")

# The Kerberos realm of the test run and the proxy's service name in it.
realm=${STRAND_KRB5_REALM:-STRAND.TEST}
proxy_host=${STRAND_KRB5_PROXY_HOST:-proxy.strand.test}
kdc_dir="$root/peers/kdc"

load_credentials() {
  if [ -n "${STRAND_PEER_USER:-}" ] && [ -n "${STRAND_PEER_PASSWORD:-}" ]; then
    user=$STRAND_PEER_USER password=$STRAND_PEER_PASSWORD
    banner=${STRAND_BANNER:-strand-banner}
    return
  fi
  local file="$root/peers/credentials.env"
  (
    flock 9
    if [ ! -s "$file" ]; then
      local r; r=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 24) || true
      printf 'STRAND_PEER_USER=u%s\nSTRAND_PEER_PASSWORD=%s\nSTRAND_BANNER=strand-banner-%s\n' \
        "${r:0:6}" "${r:6:12}" "${r:18:6}" >"$file.tmp"
      mv "$file.tmp" "$file"
    fi
  ) 9>"$file.lock"
  # shellcheck disable=SC1090
  . "$file"
  user=$STRAND_PEER_USER password=$STRAND_PEER_PASSWORD banner=$STRAND_BANNER
}

# --- processes ---------------------------------------------------------------

# The start time of a pid (field 22 of /proc/PID/stat), so that a pid reused
# by someone else's process is never taken for ours.
start_time() {
  local stat rest
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  rest=${stat##*) }
  # shellcheck disable=SC2086
  set -- $rest
  echo "${20}"
}

# Alive and not a zombie.
alive() {
  local stat rest
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  rest=${stat##*) }
  [ "${rest%% *}" != Z ]
}

ours() { # ours PID STARTTIME
  alive "$1" && [ "$(start_time "$1")" = "$2" ]
}

# Live members of the process group PGID (a daemon and the helpers it forked).
group_alive() {
  local f stat rest
  for f in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$f" || continue
    rest=${stat##*) }
    # shellcheck disable=SC2086
    set -- $rest
    if [ "${3:-}" = "$pgid" ] && [ "$1" != Z ]; then return 0; fi
  done
  return 1
}

# launch LABEL CMD...: start a daemon in a session of its own (so that its
# helpers can be ended with it), detached from our output, and record it.
launch() {
  local label=$1; shift
  (cd "$dir" && exec setsid "$@" </dev/null >>"$dir/$label.out" 2>&1) &
  local pid=$!
  local t; t=$(start_time "$pid") || t=gone
  echo "$pid $t $label" >>"$dir/pid"
  launched+=("$pid")
}

stop_recorded() {
  [ -f "$dir/pid" ] || return 0
  local pid t label pgid i
  while read -r pid t label; do
    [ -n "$pid" ] || continue
    if ours "$pid" "$t"; then
      kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
      pgid=$pid
      for ((i = 0; i < 100; i++)); do
        group_alive || break
        sleep 0.05
      done
      if group_alive; then
        kill -KILL -- "-$pid" 2>/dev/null || true
        for ((i = 0; i < 40; i++)); do group_alive || break; sleep 0.05; done
      fi
    fi
  done <"$dir/pid"
  rm -f "$dir/pid"
  # Shared memory segments of an instance that did not get to clean up.
  rm -f /dev/shm/"$(squid_service)"-* 2>/dev/null || true
}

# --- ports ----------------------------------------------------------------------

port_free() { # port_free tcp|udp PORT
  "$py" - "$1" "$2" <<'EOF'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind)
if kind == socket.SOCK_STREAM:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[2])))
except OSError:
    sys.exit(1)
EOF
}

tcp_accepts() {
  # shellcheck disable=SC2016
  timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"' "$1" 2>/dev/null
}

require_free() { # require_free tcp|udp PORT
  port_free "$1" "$2" || die "$name: 127.0.0.1:$2/$1 is already in use by another process"
}

# wait_ready tcp|udp PORT...: until every port is up, while what we launched
# lives; on failure show the end of the logs.
wait_ready() {
  local kind=$1; shift
  local deadline=$((SECONDS + 20)) p up pid
  while :; do
    up=1
    for p in "$@"; do
      if [ "$kind" = tcp ]; then tcp_accepts "$p" || { up=0; break; }
      else ! port_free udp "$p" || { up=0; break; }
      fi
    done
    [ $up -eq 1 ] && return 0
    for pid in "${launched[@]}"; do
      alive "$pid" || fail_start "the daemon exited before 127.0.0.1:$p accepted"
    done
    [ $SECONDS -lt $deadline ] || fail_start "127.0.0.1:$p did not come up in 20 s"
    sleep 0.05
  done
}

fail_start() {
  local f
  {
    printf 'peer.sh: %s: %s\n' "$name" "$*"
    for f in "$dir"/*.out "$dir"/*.log; do
      [ -s "$f" ] || continue
      printf -- '--- %s (last lines)\n' "$f"
      tail -n 15 "$f"
    done
  } >&2
  stop_recorded
  exit 1
}

# --- peers ----------------------------------------------------------------------

squid_service() { echo "strand${name//_/}${port}"; }

squid_basic_auth() {
  cat <<EOF
auth_param basic program /usr/lib/squid/basic_ncsa_auth $dir/passwd
auth_param basic children 4 startup=1 idle=1
auth_param basic realm strand
auth_param basic casesensitive on
auth_param basic credentialsttl 1 second
EOF
}

# ntlm_auth checks the client's answer against this one password.
squid_ntlm_auth() {
  cat <<EOF
auth_param ntlm program /usr/bin/ntlm_auth --helper-protocol=squid-2.5-ntlmssp --password=$password
auth_param ntlm children 4 startup=1 idle=1
auth_param ntlm keep_alive on
EOF
}

squid_authed() {
  cat <<EOF
acl authed proxy_auth REQUIRED
http_access allow authed
EOF
}

# squid_conf AUTH: AUTH is none, basic, ntlm, stock443, kerberos, negotiate
# or deny (every CONNECT refused with 403, no authentication asked).
squid_conf() {
  local auth=$1
  if [ -n "${tls_ports:-}" ]; then
    local tp
    for tp in $tls_ports; do
      echo "https_port 127.0.0.1:${tp%%=*} tls-cert=$dir/${tp#*=}.pem tls-key=$dir/${tp#*=}.key"
    done
  else
    echo "http_port 127.0.0.1:$port"
  fi
  cat <<EOF
pid_filename $dir/squid.pid
cache_log $dir/cache.log
access_log stdio:$dir/access.log
cache_store_log none
logfile_rotate 0
coredump_dir $dir
cache deny all
cache_mem 4 MB
netdb_filename none
pinger_enable off
shutdown_lifetime 0 seconds
visible_hostname strand-peer
max_filedescriptors 1024
forwarded_for delete
via off

acl CONNECT method CONNECT
acl loopback_src src 127.0.0.0/8
acl loopback_dst dst 127.0.0.0/8
http_access deny !loopback_src
http_access deny !loopback_dst
EOF
  case $auth in
    none)
      echo "http_access allow all" ;;
    deny)
      echo "http_access deny CONNECT" ;;
    stock443)
      # Debian's stock rules: CONNECT only to the SSL port.
      cat <<EOF
acl SSL_ports port 443
acl Safe_ports port 80
acl Safe_ports port 21
acl Safe_ports port 443
acl Safe_ports port 70
acl Safe_ports port 210
acl Safe_ports port 1025-65535
acl Safe_ports port 280
acl Safe_ports port 488
acl Safe_ports port 591
acl Safe_ports port 777
http_access deny !Safe_ports
http_access deny CONNECT !SSL_ports
http_access allow all
EOF
      ;;
    basic)
      squid_basic_auth; squid_authed ;;
    ntlm)
      squid_ntlm_auth; squid_authed ;;
    basic_ntlm)
      # Basic named first, as squid lists its schemes in the order configured.
      squid_basic_auth; squid_ntlm_auth; squid_authed ;;
    kerberos)
      # Negotiate with Kerberos only, against the KDC peer's keytab.
      cat <<EOF
auth_param negotiate program /usr/lib/squid/negotiate_kerberos_auth -k $dir/HTTP.keytab -s HTTP/$proxy_host@$realm
auth_param negotiate children 4 startup=1 idle=1
auth_param negotiate keep_alive on
EOF
      squid_authed ;;
    negotiate)
      # Negotiate with Kerberos or NTLM inside it, and the NTLM scheme beside it.
      cat <<EOF
auth_param negotiate program /usr/lib/squid/negotiate_wrapper_auth --ntlm /usr/bin/ntlm_auth --helper-protocol=squid-2.5-ntlmssp --password=$password --kerberos /usr/lib/squid/negotiate_kerberos_auth -k $dir/HTTP.keytab -s HTTP/$proxy_host@$realm
auth_param negotiate children 4 startup=1 idle=1
auth_param negotiate keep_alive on
EOF
      squid_ntlm_auth; squid_authed ;;
  esac
  echo "http_access deny all"
}

# The TLS peers' certificates, made once per tree in $tls_dir (under a lock,
# as several peers start at once): a CA the tests add to the Wine prefix's
# store (ca.pem), and server certificates of the proxy's name, a wildcard and
# 127.0.0.1 signed by it (good), the same names from a CA nobody trusts
# (untrusted), from the CA but expired (expired), and for another name only
# (othername).
tls_dir="$root/peers/tls"
tls_host=${STRAND_TLS_PROXY_HOST:-tlsproxy.strand.test}
make_tls_certs() {
  command -v openssl >/dev/null || die "$name: openssl is not installed"
  mkdir -p "$tls_dir"
  (
    flock 9
    [ -s "$tls_dir/othername.pem" ] && exit 0
    cd "$tls_dir"
    rm -rf db && mkdir db && : >db/index && echo 01 >db/serial
    cat >ca.cnf <<EOF
[ca]
default_ca = c
[c]
database = db/index
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[good]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$tls_host,DNS:*.wild.strand.test,IP:127.0.0.1
[other]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.strand.test
EOF
    local ca
    for ca in ca rogue; do
      openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout $ca.key -out $ca.pem \
        -subj "/CN=Strand test $ca" -config ca.cnf -extensions ca_ext 2>/dev/null
    done
    # cert NAME CA EXTENSIONS [START END]
    cert() {
      openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$tls_host" 2>/dev/null
      local dates=(-days 3650)
      [ $# -gt 3 ] && dates=(-startdate "$4" -enddate "$5")
      openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" \
        -extensions "$3" -notext "${dates[@]}" 2>/dev/null
      rm -f "$1.csr"
    }
    cert good ca good
    cert untrusted rogue good
    cert expired ca good 20250101000000Z 20250201000000Z
    cert othername ca other
  ) 9>"$tls_dir.lock" || die "$name: openssl could not make the test certificates"
}

start_squid() {
  local auth=$1
  command -v squid >/dev/null || die "$name: squid is not installed"
  if [ -n "${tls_ports:-}" ]; then
    make_tls_certs
    local tp
    for tp in $tls_ports; do cp "$tls_dir/${tp#*=}.pem" "$tls_dir/${tp#*=}.key" "$dir/"; done
    chmod 600 "$dir"/*.key
  fi
  squid_conf "$auth" >"$dir/squid.conf"
  if [ "$auth" = basic ] || [ "$auth" = basic_ntlm ]; then
    command -v htpasswd >/dev/null || die "$name: htpasswd (apache2-utils) is not installed"
    htpasswd -b -c "$dir/passwd" "$user" "$password" 2>/dev/null
  fi
  if [ "$auth" = kerberos ] || [ "$auth" = negotiate ]; then
    [ -x /usr/lib/squid/negotiate_kerberos_auth ] || die "$name: squid's negotiate_kerberos_auth is not installed"
    [ -s "$kdc_dir/HTTP.keytab" ] || die "$name: the kdc peer has made no keytab; start kdc first"
    # The helpers run as 'proxy': copies of their own, and the replay cache here.
    cp "$kdc_dir/HTTP.keytab" "$dir/HTTP.keytab"
    cp "$kdc_dir/krb5.conf" "$dir/krb5.conf"
    chmod 600 "$dir/HTTP.keytab"
    export KRB5_CONFIG="$dir/krb5.conf" KRB5RCACHEDIR="$dir" KRB5_KTNAME="FILE:$dir/HTTP.keytab"
  fi
  # Squid runs itself and its helpers as 'proxy' when started by root.
  if [ "$(id -u)" -eq 0 ] && id proxy >/dev/null 2>&1; then
    chown -R proxy:proxy "$dir"
    runuser -u proxy -- test -w "$dir" ||
      die "$name: squid runs as 'proxy', which cannot reach $dir (a parent directory is closed to it)"
  fi
  rm -f /dev/shm/"$(squid_service)"-* 2>/dev/null || true
  # -N: no daemon, so the recorded pid is squid's; -n: our own shared memory names.
  launch squid squid -N -f "$dir/squid.conf" -n "$(squid_service)"
}

# Apache httpd as a forward proxy for CONNECT (mod_proxy_connect), with
# Basic proxy authentication (mod_auth_basic) when AUTH is basic.
start_apache() {
  local auth=$1 mods=/usr/lib/apache2/modules
  [ -x /usr/sbin/apache2 ] || die "$name: apache2 is not installed"
  local t ports=""
  for t in echo_tcp banner_tcp; do ports+=" $(peer_port $t)"; done
  {
    cat <<EOF
ServerRoot $dir
ServerName strand-peer
Listen 127.0.0.1:$port
PidFile $dir/apache.pid
DefaultRuntimeDir $dir
Mutex file:$dir default
ErrorLog $dir/error.log
LogLevel warn
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule authz_host_module $mods/mod_authz_host.so
LoadModule authz_user_module $mods/mod_authz_user.so
LoadModule authn_core_module $mods/mod_authn_core.so
LoadModule authn_file_module $mods/mod_authn_file.so
LoadModule auth_basic_module $mods/mod_auth_basic.so
LoadModule proxy_module $mods/mod_proxy.so
LoadModule proxy_connect_module $mods/mod_proxy_connect.so
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
LogFormat "%h %u \"%r\" %>s" strand
CustomLog $dir/access.log strand
ProxyRequests On
AllowCONNECT$ports
<Proxy "*">
EOF
    if [ "$auth" = basic ]; then
      cat <<EOF
  AuthType Basic
  AuthName strand
  AuthBasicProvider file
  AuthUserFile $dir/passwd
  Require valid-user
EOF
    else
      echo "  Require ip 127.0.0.1"
    fi
    echo "</Proxy>"
    # Started by root, Apache's children run as an unprivileged user.
    if [ "$(id -u)" -eq 0 ]; then printf 'User nobody\nGroup nogroup\n'; fi
  } >"$dir/apache.conf"
  if [ "$auth" = basic ]; then
    command -v htpasswd >/dev/null || die "$name: htpasswd (apache2-utils) is not installed"
    htpasswd -b -c "$dir/passwd" "$user" "$password" 2>/dev/null
    chmod 644 "$dir/passwd"
  fi
  launch apache /usr/sbin/apache2 -f "$dir/apache.conf" -DFOREGROUND
}

# start_relay OPTION...: slowrelay.py in front of the peer's upstream proxy,
# which must be running already.
start_relay() {
  local up; up=$(peer_field "$name" upstream)
  local up_port; up_port=$(peer_port "$up")
  require_free tcp "$port"
  tcp_accepts "$up_port" || die "$name: its proxy $up (127.0.0.1:$up_port) is not running; start $up first"
  launch relay "$py" "$here/slowrelay.py" "$port" "$up_port" "$@"
  wait_ready tcp "$port"
}

start_peer() {
  case $name in
    echo_tcp)
      require_free tcp "$port"
      # EXEC:cat, not PIPE: socat's one pipe stalls once some 64 KB are in flight.
      launch socat socat -b 65536 "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=128" EXEC:cat
      wait_ready tcp "$port" ;;
    banner_tcp)
      require_free tcp "$port"
      printf '#!/bin/sh\nprintf "%%s\\r\\n" %q\nexec cat\n' "$banner" >"$dir/banner.sh"
      chmod +x "$dir/banner.sh"
      launch socat socat -b 65536 "TCP4-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,backlog=128" EXEC:./banner.sh
      wait_ready tcp "$port" ;;
    echo_udp)
      require_free udp "$port"
      launch socat socat -b 65536 -T 2 "UDP4-RECVFROM:$port,bind=127.0.0.1,reuseaddr,fork" PIPE
      wait_ready udp "$port" ;;
    squid_none|squid_basic|squid_ntlm|squid_deny|squid_kerberos|squid_negotiate|squid_basic_ntlm)
      require_free tcp "$port"; start_squid "${name#squid_}"; wait_ready tcp "$port" ;;
    kdc) start_kdc ;;
    squid_tls)
      # One squid, four TLS ports: the good certificate, then the untrusted,
      # the expired and the other name's.
      tls_ports="$port=good $((port + 1))=untrusted $((port + 2))=expired $((port + 3))=othername"
      local p
      for p in $port $((port + 1)) $((port + 2)) $((port + 3)); do require_free tcp "$p"; done
      start_squid none
      wait_ready tcp "$port" $((port + 1)) $((port + 2)) $((port + 3)) ;;
    tlsprobe)
      require_free tcp "$port"
      make_tls_certs
      rm -f "$dir/probe.log"
      launch tlsprobe "$py" "$here/tlsprobe.py" "$port" "$tls_dir/good.pem" "$tls_dir/good.key" "$dir/probe.log"
      wait_ready tcp "$port" ;;
    squid_tls_basic)
      tls_ports="$port=good"
      require_free tcp "$port"; start_squid basic; wait_ready tcp "$port" ;;
    squid_stock443)
      require_free tcp "$port"
      require_free tcp "$stock443_port"
      launch echo443 socat -b 65536 "TCP4-LISTEN:$stock443_port,bind=127.0.0.1,reuseaddr,fork,backlog=128" EXEC:cat
      start_squid stock443
      wait_ready tcp "$stock443_port" "$port" ;;
    tinyproxy)
      require_free tcp "$port"
      local t
      {
        echo "Port $port"
        echo "Listen 127.0.0.1"
        echo "Timeout 600"
        echo "MaxClients 100"
        echo "LogFile \"$dir/tinyproxy.log\""
        echo "LogLevel Info"
        echo "PidFile \"$dir/tinyproxy.pid\""
        echo "Allow 127.0.0.1"
        echo "DisableViaHeader Yes"
        for t in echo_tcp banner_tcp; do echo "ConnectPort $(peer_port $t)"; done
        echo "ConnectPort $stock443_port"
      } >"$dir/tinyproxy.conf"
      if [ "$(id -u)" -eq 0 ]; then
        printf 'User nobody\nGroup nogroup\n' >>"$dir/tinyproxy.conf"
        chown nobody:nogroup "$dir"
        runuser -u nobody -- test -w "$dir" ||
          die "$name: tinyproxy runs as 'nobody', which cannot reach $dir (a parent directory is closed to it)"
      fi
      launch tinyproxy tinyproxy -d -c "$dir/tinyproxy.conf"
      wait_ready tcp "$port" ;;
    microsocks)
      require_free tcp "$port"
      launch microsocks microsocks -i 127.0.0.1 -p "$port"
      wait_ready tcp "$port" ;;
    microsocks_auth)
      require_free tcp "$port"
      launch microsocks microsocks -i 127.0.0.1 -p "$port" -u "$user" -P "$password"
      wait_ready tcp "$port" ;;
    danted)
      require_free tcp "$port"
      local unpriv=nobody
      cat >"$dir/danted.conf" <<EOF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: $unpriv
client pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
}
socks pass {
  from: 127.0.0.0/8 to: 127.0.0.0/8
  command: connect
}
socks block {
  from: 0.0.0.0/0 to: 0.0.0.0/0
}
EOF
      [ "$(id -u)" -eq 0 ] || sed -i '/^user\./d' "$dir/danted.conf"
      launch danted danted -f "$dir/danted.conf" -p "$dir/danted.pid"
      wait_ready tcp "$port" ;;
    slowrelay_basic|slowrelay_ntlm) start_relay ;;
    splitrelay_tls) start_relay --split-all ;;
    splitrelay_*)
      # The client's Proxy-Authorization schemes are logged (never values).
      start_relay --split --auth-log "$dir/auth-schemes.log" ;;
    authlog_*)
      # A plain relay that logs the scheme of every Proxy-Authorization line
      # the client sends (never the values); the log starts empty.
      rm -f "$dir/auth-schemes.log"
      start_relay --auth-log "$dir/auth-schemes.log" ;;
    apache_none|apache_basic) require_free tcp "$port"; start_apache "${name#apache_}"; wait_ready tcp "$port" ;;
    closeproxy)
      require_free tcp "$port"
      launch closeproxy "$py" "$here/closeproxy.py" "$port"
      wait_ready tcp "$port" ;;
    sshd) start_sshd ;;
    socks5log)
      # Logs the address type and target of every CONNECT (socks5.log).
      require_free tcp "$port"
      rm -f "$dir/socks5.log"
      launch socks5log "$py" "$here/socks5log.py" "$port" "$dir/socks5.log"
      wait_ready tcp "$port" ;;
    pacserver)
      # Serves the PAC scripts the tests write into its directory.
      require_free tcp "$port"
      launch pacserver "$py" "$here/pacserver.py" "$port" "$dir"
      wait_ready tcp "$port" ;;
    pacserver_tls)
      # The same over TLS, with the good certificate (it names 127.0.0.1).
      require_free tcp "$port"
      make_tls_certs
      launch pacserver "$py" "$here/pacserver.py" "$port" "$dir" "$tls_dir/good.pem" "$tls_dir/good.key"
      wait_ready tcp "$port" ;;
    stunnel) start_stunnel ;;
    tlsedge) start_tlsedge ;;
    squid_tls_ec)
      # The ECDSA certificate: a handshake of few bytes, for the drip relay.
      make_tls_extra_certs
      tls_ports="$port=ec"
      require_free tcp "$port"; start_squid none; wait_ready tcp "$port" ;;
    *) die "unknown peer '$name'" ;;
  esac
}

# A loopback MIT KDC of the test run's own realm, made afresh on each start:
# its krb5.conf (for KRB5_CONFIG: no DNS, no reverse lookups, no name
# canonicalization), its kdc.conf (KRB5_KDC_PROFILE), the database, the
# user's principal with the run's password, and HTTP/proxy_host in
# dir/HTTP.keytab for the Kerberos proxies.
start_kdc() {
  local bin
  for bin in /usr/sbin/krb5kdc /usr/sbin/kdb5_util /usr/sbin/kadmin.local; do
    [ -x "$bin" ] || die "$name: $bin (krb5-kdc, krb5-admin-server) is not installed"
  done
  require_free tcp "$port"
  require_free udp "$port"
  rm -rf "$dir/db" "$dir"/*.keytab "$dir/krb5.conf" "$dir/kdc.conf"
  mkdir -p "$dir/db"
  cat >"$dir/krb5.conf" <<EOF
[libdefaults]
  default_realm = $realm
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  dns_canonicalize_hostname = false
  ignore_acceptor_hostname = true
  default_ccache_name = FILE:$dir/default.ccache

[realms]
  $realm = {
    kdc = 127.0.0.1:$port
  }

[domain_realm]
  .${proxy_host#*.} = $realm
  ${proxy_host#*.} = $realm
EOF
  cat >"$dir/kdc.conf" <<EOF
[kdcdefaults]
  kdc_listen = 127.0.0.1:$port
  kdc_tcp_listen = 127.0.0.1:$port

[realms]
  $realm = {
    database_name = $dir/db/principal
    key_stash_file = $dir/db/stash
    acl_file = $dir/kadm5.acl
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
    max_life = 10h 0m 0s
    max_renewable_life = 1d 0h 0m 0s
  }

[logging]
  kdc = FILE:$dir/kdc.log
  default = FILE:$dir/kdc.log
EOF
  : >"$dir/kadm5.acl"
  chmod 644 "$dir/krb5.conf"
  export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
  local master; master=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 24) || true
  {
    /usr/sbin/kdb5_util -r "$realm" create -s -P "$master" &&
    /usr/sbin/kadmin.local -r "$realm" -q "addprinc -pw $password $user" &&
    /usr/sbin/kadmin.local -r "$realm" -q "addprinc -randkey HTTP/$proxy_host" &&
    /usr/sbin/kadmin.local -r "$realm" -q "ktadd -k $dir/HTTP.keytab HTTP/$proxy_host"
  } >"$dir/kadmin.out" 2>&1 || fail_start "the realm could not be made"
  [ -s "$dir/HTTP.keytab" ] || fail_start "no keytab was written"
  # -n: no daemon, so the recorded pid is the KDC's.
  launch krb5kdc /usr/sbin/krb5kdc -n -r "$realm" -P "$dir/krb5kdc.pid"
  wait_ready tcp "$port"
}

# A private sshd on loopback for ProxyCommand sessions: its own host key,
# config and one throwaway client key (dir/client_key, with dir/known_hosts
# for it), key-only login as the user who starts it.
start_sshd() {
  [ -x /usr/sbin/sshd ] || die "$name: /usr/sbin/sshd (openssh-server) is not installed"
  require_free tcp "$port"
  rm -f "$dir"/host_key* "$dir"/client_key* "$dir/known_hosts"
  ssh-keygen -q -t ed25519 -N '' -C strand-peer-host -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -C strand-peer-client -f "$dir/client_key"
  cp "$dir/client_key.pub" "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
  printf '[127.0.0.1]:%s %s\n' "$port" "$(cut -d' ' -f1,2 "$dir/host_key.pub")" >"$dir/known_hosts"
  cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers $(id -un)
UsePAM no
StrictModes no
X11Forwarding no
AllowTcpForwarding no
PermitTTY no
Subsystem sftp internal-sftp
LogLevel INFO
EOF
  # As root, sshd wants its privilege separation directory.
  [ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd
  launch sshd /usr/sbin/sshd -D -e -f "$dir/sshd_config"
  wait_ready tcp "$port"
}

# More of the TLS peers' certificates, made once per tree beside the first
# ones: revoked (the good names, revoked by ca.crl, which lists it; no URL in
# it, so what is on the machine decides), urls (the good names, with CRL,
# OCSP and CA-issuer URLs on tlsedge's watch port: a check that fetched one
# would show there), ec (an ECDSA P-256 key from an ECDSA CA, ecca, for a
# handshake of few bytes) and authroot (signed by aroot, a CA the tests put
# only in the AuthRoot store).
make_tls_extra_certs() {
  make_tls_certs
  (
    flock 9
    [ -s "$tls_dir/extra.done" ] && exit 0
    cd "$tls_dir"
    local watch; watch=$(( $(peer_port tlsedge) + 5 ))
    cat >extra.cnf <<EOF
[ca]
default_ca = c
[c]
database = db/index
new_certs_dir = db
serial = db/serial
default_md = sha256
default_crl_days = 3650
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = supplied
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[good]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$tls_host,IP:127.0.0.1
[urls]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$tls_host,IP:127.0.0.1
crlDistributionPoints = URI:http://127.0.0.1:$watch/ca.crl
authorityInfoAccess = OCSP;URI:http://127.0.0.1:$watch/ocsp,caIssuers;URI:http://127.0.0.1:$watch/ca.cer
[ec]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:$tls_host,IP:127.0.0.1
EOF
    # ecert NAME CAFILE CAKEY EXTENSIONS KEYSPEC...
    ecert() {
      local n=$1 cacert=$2 cakey=$3 ext=$4; shift 4
      openssl req -new -newkey "$@" -nodes -keyout "$n.key" -out "$n.csr" -subj "/CN=$tls_host" 2>/dev/null &&
      openssl ca -batch -config extra.cnf -cert "$cacert" -keyfile "$cakey" -in "$n.csr" -out "$n.pem" \
        -extensions "$ext" -notext -days 3650 2>/dev/null && rm -f "$n.csr"
    }
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 3650 -keyout ecca.key \
      -out ecca.pem -subj "/CN=Strand test ecca" -config extra.cnf -extensions ca_ext 2>/dev/null || exit 1
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -keyout aroot.key -out aroot.pem \
      -subj "/CN=Strand test aroot" -config extra.cnf -extensions ca_ext 2>/dev/null || exit 1
    ecert revoked ca.pem ca.key good rsa:2048 || exit 1
    ecert urls ca.pem ca.key urls rsa:2048 || exit 1
    ecert ec ecca.pem ecca.key ec ec -pkeyopt ec_paramgen_curve:P-256 || exit 1
    ecert authroot aroot.pem aroot.key good rsa:2048 || exit 1
    openssl ca -config extra.cnf -cert ca.pem -keyfile ca.key -revoke revoked.pem 2>/dev/null || exit 1
    openssl ca -config extra.cnf -cert ca.pem -keyfile ca.key -gencrl -out ca.crl 2>/dev/null || exit 1
    date >extra.done
  ) 9>"$tls_dir.lock" || die "$name: openssl could not make the extra test certificates"
}

# stunnel's services, all to a tinyproxy of the peer's own that lets
# CONNECT reach any port: default settings, a client certificate asked for
# (optional), one demanded, the revoked certificate, the one with URLs, and
# the AuthRoot CA's.
start_stunnel() {
  command -v stunnel4 >/dev/null || die "$name: stunnel4 is not installed"
  command -v tinyproxy >/dev/null || die "$name: tinyproxy is not installed"
  make_tls_extra_certs
  local tp=$((port + 9)) p
  for p in $port $((port + 1)) $((port + 2)) $((port + 3)) $((port + 4)) $((port + 5)) $tp; do
    require_free tcp "$p"
  done
  cp "$tls_dir"/{good,revoked,urls,authroot}.{pem,key} "$tls_dir/ca.pem" "$dir/"
  chmod 600 "$dir"/*.key
  {
    echo "Port $tp"
    echo "Listen 127.0.0.1"
    echo "Timeout 600"
    echo "MaxClients 100"
    echo "LogFile \"$dir/tinyproxy.log\""
    echo "LogLevel Info"
    echo "PidFile \"$dir/tinyproxy.pid\""
    echo "Allow 127.0.0.1"
    echo "DisableViaHeader Yes"
  } >"$dir/tinyproxy.conf"
  if [ "$(id -u)" -eq 0 ]; then
    printf 'User nobody\nGroup nogroup\n' >>"$dir/tinyproxy.conf"
    chown nobody:nogroup "$dir"
  fi
  # service NAME PORT CERT [OPTION...]
  service() {
    local n=$1 p=$2 c=$3; shift 3
    printf '[%s]\naccept = 127.0.0.1:%s\nconnect = 127.0.0.1:%s\ncert = %s\nkey = %s\n' \
      "$n" "$p" "$tp" "$dir/$c.pem" "$dir/$c.key"
    local o; for o in "$@"; do echo "$o"; done
  }
  {
    printf 'foreground = yes\npid =\noutput = %s\ndebug = 5\n' "$dir/stunnel.log"
    service default $port good
    service certoptional $((port + 1)) good "CAfile = $dir/ca.pem" "verifyChain = yes" "requireCert = no"
    service certrequired $((port + 2)) good "CAfile = $dir/ca.pem" "verifyChain = yes" "requireCert = yes"
    service revoked $((port + 3)) revoked
    service urls $((port + 4)) urls
    service authroot $((port + 5)) authroot
  } >"$dir/stunnel.conf"
  launch tinyproxy tinyproxy -d -c "$dir/tinyproxy.conf"
  launch stunnel stunnel4 "$dir/stunnel.conf"
  wait_ready tcp $tp $port $((port + 1)) $((port + 2)) $((port + 3)) $((port + 4)) $((port + 5))
}

# tlsedge.py's modes on the peer's ports (see there; renegotiate at +6,
# handshakeclose at +8, stall at +9), and a TLS 1.3-only server (openssl s_server) at +7.
start_tlsedge() {
  make_tls_extra_certs
  local up; up=$(peer_port "$(peer_field "$name" upstream)")
  local p
  for p in $port $((port + 1)) $((port + 2)) $((port + 3)) $((port + 4)) $((port + 5)) $((port + 6)) \
           $((port + 7)) $((port + 8)) $((port + 9)) $((port + 9)); do
    require_free tcp "$p"
  done
  rm -f "$dir"/*.log
  local edge="$here/tlsedge.py" cert="$tls_dir/good.pem" key="$tls_dir/good.key"
  launch garbage "$py" "$edge" --log "$dir/garbage.log" garbage $port
  launch bigheader "$py" "$edge" --log "$dir/bigheader.log" bigheader $((port + 1))
  launch closenotify "$py" "$edge" --log "$dir/closenotify.log" closenotify $((port + 2)) "$cert" "$key"
  launch truncate "$py" "$edge" --log "$dir/truncate.log" truncate $((port + 3)) "$cert" "$key"
  launch drip "$py" "$edge" --log "$dir/drip.log" drip $((port + 4)) "$up" 20
  launch watch "$py" "$edge" --log "$dir/watch.log" watch $((port + 5))
  launch renegotiate "$py" "$edge" --log "$dir/renegotiate.log" renegotiate $((port + 6)) "$cert" "$key"
  launch handshakeclose "$py" "$edge" handshakeclose $((port + 8))
  launch stall "$py" "$edge" --log "$dir/stall.log" stall $((port + 9))
  launch tls13 openssl s_server -quiet -tls1_3 -accept 127.0.0.1:$((port + 7)) -cert "$cert" -key "$key" -www
  wait_ready tcp $port $((port + 1)) $((port + 2)) $((port + 3)) $((port + 4)) $((port + 5)) $((port + 6)) \
    $((port + 7)) $((port + 8)) $((port + 9))
}

launched=()
case $action in
  start)
    mkdir -p "$dir"
    load_credentials
    # A peer of an earlier run that was never stopped is ours to end first.
    stop_recorded
    start_peer
    printf 'peer.sh: %s up on 127.0.0.1:%s\n' "$name" "$port"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    stop_recorded
    ;;
esac
