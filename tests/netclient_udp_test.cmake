# One case writes the debug ini: the whole file takes its lock.
strand_wine_test(netclient_udp_test netclient_udp_test)
set_tests_properties(netclient_udp_test PROPERTIES RESOURCE_LOCK debug_ini)
