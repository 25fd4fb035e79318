# strand-nc.exe end to end (native bash drives Wine).
# nc_e2e: byte-exact relay through the socat echo, the peer's close, usage.
add_test(NAME nc_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_e2e.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_e2e PROPERTIES TIMEOUT 300)
strand_use_peers(nc_e2e echo_tcp)

# nc_failures: every road's exit status and line, through the real proxies
# and the scripted one that closes before a tunnel opens; -v.
add_test(NAME nc_failures COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_failures.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_failures PROPERTIES TIMEOUT 300)
strand_use_peers(nc_failures echo_tcp squid_none squid_basic squid_ntlm squid_deny microsocks microsocks_auth danted
                 closeproxy)
# nc_warn443: a tunnel that opened to 443 of the target instead of the port
# asked for (squid's stock rule) is named in a warning.
# Its target binds 443: in a network namespace of its own.
add_test(NAME nc_warn443 COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/netns-run.sh ${CMAKE_BINARY_DIR} echo_tcp squid_stock443
                                 -- bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_failures.sh ${CMAKE_BINARY_DIR} warn443)
get_property(_nc_env GLOBAL PROPERTY STRAND_PEER_ENV)
set_tests_properties(nc_warn443 PROPERTIES TIMEOUT 120 ENVIRONMENT "${_nc_env}")

# nc_parallel, nc_ssh: `./strand nc` runs side by side, and a long ssh
# ProxyCommand session (the private sshd peer) beside short runs.
add_test(NAME nc_parallel COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_parallel.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_parallel PROPERTIES TIMEOUT 300)
strand_use_peers(nc_parallel echo_tcp microsocks)
add_test(NAME nc_ssh COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_ssh.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_ssh PROPERTIES TIMEOUT 300)
strand_use_peers(nc_ssh echo_tcp squid_none sshd)

# nc_proxy: --proxy's forms (auto kind, curl's URLs) and ALL_PROXY/NO_PROXY.
add_test(NAME nc_proxy COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_proxy.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_proxy PROPERTIES TIMEOUT 300)
strand_use_peers(nc_proxy squid_none squid_deny microsocks socks5log pacserver)
