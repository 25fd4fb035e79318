# nc_kerberos: strand-nc.exe through the Kerberos squid (a ticket and no
# user name, an explicit identity, a wrong password), each run with a ticket
# cache of its own; the proxy's name through the host kit's override.
add_test(NAME nc_kerberos COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_kerberos.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_kerberos PROPERTIES TIMEOUT 300 RESOURCE_LOCK squid_kerberos_log)
strand_use_peers(nc_kerberos echo_tcp squid_kerberos)
