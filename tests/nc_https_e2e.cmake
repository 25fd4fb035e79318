# nc_https: strand-nc.exe --https-proxy through squid's TLS ports, the
# refused certificates' exit status and line.
add_test(NAME nc_https COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_https.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_https PROPERTIES TIMEOUT 300)
strand_use_peers(nc_https squid_tls squid_tls_basic stunnel tlsedge squid_none)
