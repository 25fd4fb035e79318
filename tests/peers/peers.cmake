# Loopback peers (proxies, SOCKS servers, targets) as ctest fixtures.
#
# Each peer NAME of ports.txt gets the fixture peer_NAME: the setup test
# peer_start_NAME starts it with its files under ${CMAKE_BINARY_DIR}/peers/NAME,
# the cleanup test peer_stop_NAME stops it by pid. Both run peer.sh with the
# native bash (the cross emulator applies to executable targets only).
#
# Tests reach the peers through the environment that strand_use_peers gives
# them: STRAND_PORT_<NAME> for every peer, STRAND_PORT_ECHO_443 (the echo
# target that squid_stock443 opens on 443), STRAND_PEER_USER,
# STRAND_PEER_PASSWORD and STRAND_BANNER (the line banner_tcp sends on accept,
# followed by CR LF), STRAND_PEER_DIR (where each peer keeps its config and
# logs, e.g. squid's access.log), STRAND_KRB5_REALM and STRAND_KRB5_PROXY_HOST
# (the kdc peer's realm, whose user is STRAND_PEER_USER, and the host of the
# Kerberos proxies' service principal HTTP/host), STRAND_PORT_SQUID_TLS_UNTRUSTED,
# _EXPIRED and _OTHERNAME (squid_tls's other ports), STRAND_TLS_PROXY_HOST (the
# name in the TLS peers' good certificate) and STRAND_TLS_CA (its CA, PEM).

# Below Linux's ephemeral range (32768-60999): a port the run's own clients
# were given (20,000 connections and more) never takes a peer's port.
# The environment's STRAND_PEER_PORT_BASE, when set at the first configure,
# moves them: two trees tested side by side on one machine.
if(DEFINED ENV{STRAND_PEER_PORT_BASE})
  set(_port_base_default $ENV{STRAND_PEER_PORT_BASE})
else()
  set(_port_base_default 29100)
endif()
set(STRAND_PEER_PORT_BASE ${_port_base_default} CACHE STRING "First loopback port of the test peers")
set(STRAND_PEER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/peer.sh)

# Credentials of the test run: random per build tree, kept across reconfigures
# so that a running peer and a test never disagree.
set(_alnum abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789)
if(NOT STRAND_PEER_USER)
  string(RANDOM LENGTH 6 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 _r)
  set(STRAND_PEER_USER "u${_r}" CACHE INTERNAL "user name the test peers accept")
endif()
if(NOT STRAND_PEER_PASSWORD)
  string(RANDOM LENGTH 12 ALPHABET ${_alnum} _r)
  set(STRAND_PEER_PASSWORD "${_r}" CACHE INTERNAL "password the test peers accept")
endif()
if(NOT STRAND_BANNER)
  string(RANDOM LENGTH 8 ALPHABET ${_alnum} _r)
  set(STRAND_BANNER "strand-banner-${_r}" CACHE INTERNAL "line the banner target sends first")
endif()

# The Kerberos peers' realm and the proxies' service host in it: the kdc
# peer writes its krb5.conf to STRAND_PEER_DIR/kdc/krb5.conf (KRB5_CONFIG).
set(STRAND_KRB5_REALM STRAND.TEST)
set(STRAND_KRB5_PROXY_HOST proxy.strand.test)

set(STRAND_PEERS)
set(STRAND_PEER_ENV
    STRAND_PEER_PORT_BASE=${STRAND_PEER_PORT_BASE}
    STRAND_PEER_USER=${STRAND_PEER_USER}
    STRAND_PEER_PASSWORD=${STRAND_PEER_PASSWORD}
    STRAND_BANNER=${STRAND_BANNER}
    STRAND_PEER_DIR=${CMAKE_BINARY_DIR}/peers
    STRAND_KRB5_REALM=${STRAND_KRB5_REALM}
    STRAND_KRB5_PROXY_HOST=${STRAND_KRB5_PROXY_HOST}
    STRAND_PORT_ECHO_443=443)
set(STRAND_PORT_ECHO_443 443)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/ports.txt _peer_lines REGEX "^[a-z]")
foreach(_line IN LISTS _peer_lines)
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
  list(GET _fields 0 _name)
  list(GET _fields 1 _offset)
  list(LENGTH _fields _count)
  set(_upstream "")
  if(_count GREATER 2)
    list(GET _fields 2 _upstream)
  endif()
  math(EXPR _port "${STRAND_PEER_PORT_BASE} + ${_offset}")
  string(TOUPPER ${_name} _upper)
  set(STRAND_PORT_${_upper} ${_port})
  list(APPEND STRAND_PEERS ${_name})
  list(APPEND STRAND_PEER_ENV STRAND_PORT_${_upper}=${_port})
  set_property(GLOBAL PROPERTY STRAND_PEER_UPSTREAM_${_name} "${_upstream}")
endforeach()
# squid_tls's three other ports, and the TLS peers' CA and server name.
math(EXPR _p "${STRAND_PORT_SQUID_TLS} + 1")
list(APPEND STRAND_PEER_ENV STRAND_PORT_SQUID_TLS_UNTRUSTED=${_p})
math(EXPR _p "${STRAND_PORT_SQUID_TLS} + 2")
list(APPEND STRAND_PEER_ENV STRAND_PORT_SQUID_TLS_EXPIRED=${_p})
math(EXPR _p "${STRAND_PORT_SQUID_TLS} + 3")
list(APPEND STRAND_PEER_ENV STRAND_PORT_SQUID_TLS_OTHERNAME=${_p})
set(STRAND_TLS_PROXY_HOST tlsproxy.strand.test)
list(APPEND STRAND_PEER_ENV STRAND_TLS_PROXY_HOST=${STRAND_TLS_PROXY_HOST}
     STRAND_TLS_CA=${CMAKE_BINARY_DIR}/peers/tls/ca.pem)
# A port of the tree's own that nothing ever listens on: a refused target.
# (A port just closed by a test lies in the ephemeral range, where another
# run's listener may take it meanwhile.)
math(EXPR _p "${STRAND_PEER_PORT_BASE} + 199")
list(APPEND STRAND_PEER_ENV STRAND_PORT_CLOSED=${_p})
set_property(GLOBAL PROPERTY STRAND_PEERS "${STRAND_PEERS}")
set_property(GLOBAL PROPERTY STRAND_PEER_ENV "${STRAND_PEER_ENV}")

# Peers that bind a fixed port (squid_stock443's target on 443) run only
# inside a test's own network namespace (tests/netns-run.sh), never as
# fixtures on the machine's loopback, so parallel runs never meet on them.
set(STRAND_NETNS_PEERS squid_stock443)
set_property(GLOBAL PROPERTY STRAND_NETNS_PEERS "${STRAND_NETNS_PEERS}")
foreach(_name IN LISTS STRAND_PEERS)
  if(_name IN_LIST STRAND_NETNS_PEERS)
    continue()
  endif()
  add_test(NAME peer_start_${_name}
           COMMAND bash ${STRAND_PEER_SCRIPT} start ${_name} ${CMAKE_BINARY_DIR})
  add_test(NAME peer_stop_${_name}
           COMMAND bash ${STRAND_PEER_SCRIPT} stop ${_name} ${CMAKE_BINARY_DIR})
  set_tests_properties(peer_start_${_name} PROPERTIES
                       FIXTURES_SETUP peer_${_name} ENVIRONMENT "${STRAND_PEER_ENV}" TIMEOUT 60)
  set_tests_properties(peer_stop_${_name} PROPERTIES
                       FIXTURES_CLEANUP peer_${_name} ENVIRONMENT "${STRAND_PEER_ENV}" TIMEOUT 60)
  get_property(_upstream GLOBAL PROPERTY STRAND_PEER_UPSTREAM_${_name})
  if(_upstream)
    # A relay needs its proxy up while it starts and until it has stopped.
    set_tests_properties(peer_start_${_name} peer_stop_${_name} PROPERTIES
                         FIXTURES_REQUIRED peer_${_upstream})
  endif()
endforeach()

# strand_use_peers(TEST_NAME PEER...): TEST_NAME runs with the named peers up
# (and the proxies behind a relay) and sees every peer's port and the
# credentials in its environment.
function(strand_use_peers test)
  get_property(peers GLOBAL PROPERTY STRAND_PEERS)
  get_property(env GLOBAL PROPERTY STRAND_PEER_ENV)
  set(fixtures)
  foreach(peer IN LISTS ARGN)
    if(NOT peer IN_LIST peers)
      message(FATAL_ERROR "strand_use_peers(${test}): unknown peer '${peer}' (known: ${peers})")
    endif()
    list(APPEND fixtures peer_${peer})
    get_property(upstream GLOBAL PROPERTY STRAND_PEER_UPSTREAM_${peer})
    if(upstream)
      list(APPEND fixtures peer_${upstream})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES fixtures)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${fixtures})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
endfunction()

add_test(NAME peers_smoke COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/peers_smoke.sh)
set_tests_properties(peers_smoke PROPERTIES TIMEOUT 60)
set(_smoke_peers ${STRAND_PEERS})
list(REMOVE_ITEM _smoke_peers ${STRAND_NETNS_PEERS})
strand_use_peers(peers_smoke ${_smoke_peers})

# strand_netns_test(NAME EXE PEER... ARGS ARGS...): EXE (a Win32 test) runs in a
# network namespace of its own with the named peers started inside it.
function(strand_netns_test name exe)
  cmake_parse_arguments(PARSE_ARGV 2 _n "" "" "ARGS")
  get_property(env GLOBAL PROPERTY STRAND_PEER_ENV)
  add_test(NAME ${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/netns-run.sh ${CMAKE_BINARY_DIR} ${_n_UNPARSED_ARGUMENTS}
                   -- $<TARGET_FILE:${exe}> ${_n_ARGS}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${name} PROPERTIES TIMEOUT 240 ENVIRONMENT "${env}")
endfunction()
# The Kerberos tests read what their squid logged while they ran.
set_tests_properties(peers_smoke PROPERTIES RESOURCE_LOCK "squid_kerberos_log;squid_negotiate_log")
