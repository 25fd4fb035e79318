#!/bin/bash
# nc_proxy.sh BUILD_DIR: strand-nc's --proxy forms and curl's proxy
# environment, each checked by where the bytes went: a file served through
# squid, microsocks, the logging SOCKS5 proxy (which writes the address
# type and target it was asked for) or straight from the target.
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/nc_common.sh"
use_wine "$1"
export LC_ALL=C
squid=${STRAND_PORT_SQUID_NONE:?} socks=${STRAND_PORT_MICROSOCKS:?} socks_log_port=${STRAND_PORT_SOCKS5LOG:?}
pac_port=${STRAND_PORT_PACSERVER:?}
socks_log="${STRAND_PEER_DIR:?}/socks5log/socks5.log"
pac_dir="$STRAND_PEER_DIR/pacserver"

# The target's name resolves here only where it should: never for names
# the SOCKS proxy is to resolve.
printf '!11001 target.strand.test\n127.0.0.1 direct.strand.test\n' >"$work/hosts"
export SUNDRY_HOSTS="$work/hosts"
unset ALL_PROXY all_proxy NO_PROXY no_proxy

serve_file
dead=$(free_port)
printf 'function FindProxyForURL(u, h) { return "PROXY 127.0.0.1:%s"; }\n' "$squid" >"$pac_dir/nc.pac"

# run NAME ARGS...: one strand-nc run; status in $status, bytes in $out.
n=0
run() {
  local name=$1; shift
  n=$((n + 1))
  out="$work/out.$n" err="$work/err.$n"
  (cd "$build/bin" && timeout 60 wine "$nc" -w 30 "$@" </dev/null >"$out" 2>"$err")
  status=$?
}
got_file() { [ "$status" -eq 0 ] && cmp -s "$out" "$work/served"; }
log_size() { stat -c %s "$socks_log" 2>/dev/null || echo 0; }
logged_since() { tail -c +$(($1 + 1)) "$socks_log"; }

for form in "http://127.0.0.1:$squid" "127.0.0.1:$squid" "socks5://127.0.0.1:$socks" \
            "PROXY 127.0.0.1:$dead; PROXY 127.0.0.1:$squid; DIRECT" "pac:http://127.0.0.1:$pac_port/nc.pac"; do
  run "--proxy $form" --proxy "$form" 127.0.0.1 "$served"
  check "--proxy '$form' relays the file" got_file
done

# socks5h: the name goes to the proxy (type 3), never resolved here.
at=$(log_size)
run socks5h --proxy "socks5h://127.0.0.1:$socks_log_port" target.strand.test "$served"
check "socks5h:// relays the file" got_file
check "socks5h:// sent the name to the proxy" [ "$(logged_since "$at")" = "3 target.strand.test $served" ]

# The environment, as curl reads it.
at=$(log_size)
ALL_PROXY="socks5h://127.0.0.1:$socks_log_port" run all_proxy target.strand.test "$served"
check "ALL_PROXY is honoured" got_file
check "ALL_PROXY's proxy saw the target" [ "$(logged_since "$at")" = "3 target.strand.test $served" ]
at=$(log_size)
ALL_PROXY="socks5h://127.0.0.1:$socks_log_port" NO_PROXY=".strand.test" run no_proxy direct.strand.test "$served"
check "NO_PROXY goes direct" got_file
ALL_PROXY="socks5h://127.0.0.1:$socks_log_port" run no_proxy_flag --no-proxy direct.strand.test "$served"
check "--no-proxy ignores ALL_PROXY" got_file
all_proxy="http://127.0.0.1:$dead" ALL_PROXY="socks5h://127.0.0.1:$socks_log_port" no_proxy="direct.strand.test" \
  NO_PROXY="nothing.example" run lower_case direct.strand.test "$served"
check "all_proxy and no_proxy go before the upper-case names" got_file
check "nothing went through the logging proxy" [ "$(log_size)" = "$at" ]

# Refusals: a form strand-nc does not take, and a list with nothing usable.
run bad_form --proxy "gopher://127.0.0.1:1" 127.0.0.1 "$served"
check "an unknown scheme is a usage error" [ "$status" -eq 2 ]
run both --proxy auto --socks5 "127.0.0.1:$socks" 127.0.0.1 "$served"
check "--proxy and --socks5 exclude each other" [ "$status" -eq 2 ]
run no_entry --proxy "SOCKS4 127.0.0.1:1" 127.0.0.1 "$served"
check "a list with no usable entry exits 3" [ "$status" -eq 3 ]
check "and says so" grep -q "no entry Strand can use" "$err"
# The list's last entry fails as its own kind says, and the line names it;
# -v names the entry that opened, and what it moved past.
deny=${STRAND_PORT_SQUID_DENY:?}
run last_entry --proxy "PROXY 127.0.0.1:$dead; PROXY 127.0.0.1:$deny" 127.0.0.1 "$served"
check "the last entry's refusal exits 3" [ "$status" -eq 3 ]
want="strand-nc: proxy 127.0.0.1:$deny refused the tunnel to 127.0.0.1:$served: refused by the proxy's policy (403) (the list's last entry, PROXY 127.0.0.1:$deny)"
check "and says what that proxy said, naming the entry" grep -qxF "$want" <(tr -d '\r' <"$err")
grep -qxF "$want" <(tr -d '\r' <"$err") || { echo "     want: $want"; echo "     got:  $(tr -d '\r' <"$err")"; }
run verbose_entry -v --proxy "PROXY 127.0.0.1:$dead; PROXY 127.0.0.1:$squid" 127.0.0.1 "$served"
check "-v: the list relays the file" got_file
want="event OnConnectSuccess(), entry 1 PROXY 127.0.0.1:$squid opened (moved past: PROXY 127.0.0.1:$dead failed (code 5)), scheme none, port $served"
check "-v names the entry that opened and each it moved past" grep -qF "$want" "$err"
grep -qF "$want" "$err" || { echo "     want: $want"; echo "     got:  $(tr -d '\r' <"$err")"; }
printf 'function FindProxyForURL(u, h) { throw "no"; }\n' >"$pac_dir/nc-throw.pac"
run pac_throw --proxy "pac:http://127.0.0.1:$pac_port/nc-throw.pac" 127.0.0.1 "$served"
check "a PAC script that throws exits 3" [ "$status" -eq 3 ]
check "and names the PAC script" grep -q "PAC script" "$err"
finish
