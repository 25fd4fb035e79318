#!/bin/bash
# negotiate_test.sh CACHE EMULATOR EXE ARGS...: runs a Win32 test under Wine
# with a Kerberos ticket cache of its own (KRB5CCNAME), removed afterwards:
#   ticket      a ticket of the run's user, from kinit against the kdc peer
#   empty       no ticket yet (an explicit identity writes its tickets here)
#   nokerberos  no ticket and a krb5.conf that knows no realm
# Wine's Kerberos reads KRB5_CONFIG and KRB5CCNAME of the Unix environment.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: negotiate_test.sh ticket|empty|nokerberos EMULATOR EXE ARGS..." >&2; exit 2; }
mode=$1; shift
work=$(mktemp -d "${TMPDIR:-/tmp}/strand-krb.XXXXXX")
trap 'rm -rf "$work"' EXIT
export KRB5CCNAME="FILE:$work/ccache"
export KRB5_CONFIG="$STRAND_PEER_DIR/kdc/krb5.conf"
# The service's key, for a test that plays the proxy's side.
export KRB5_KTNAME="FILE:$STRAND_PEER_DIR/kdc/HTTP.keytab"
case $mode in
  ticket)
    printf '%s\n' "$STRAND_PEER_PASSWORD" |
      kinit "$STRAND_PEER_USER@$STRAND_KRB5_REALM" >"$work/kinit.out" 2>&1 ||
      { echo "negotiate_test.sh: kinit failed: $(cat "$work/kinit.out")" >&2; exit 1; } ;;
  empty) ;;
  nokerberos)
    printf '[libdefaults]\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n' >"$work/krb5.conf"
    export KRB5_CONFIG="$work/krb5.conf" ;;
  *) echo "negotiate_test.sh: unknown cache '$mode'" >&2; exit 2 ;;
esac
# Not exec: the trap removes the cache when the run ends.
"$@"
