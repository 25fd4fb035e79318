# Tests that write the debug ini take its lock; the whole file runs in one
# process (each test leaves no worker behind).
strand_wine_test(netclient_test netclient_test)
set_tests_properties(netclient_test PROPERTIES RESOURCE_LOCK debug_ini)
