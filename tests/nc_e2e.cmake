# strand-nc.exe end to end against the socat echo peer (native bash drives Wine).
add_test(NAME nc_e2e COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/nc_e2e.sh ${CMAKE_BINARY_DIR})
set_tests_properties(nc_e2e PROPERTIES TIMEOUT 300)
strand_use_peers(nc_e2e echo_tcp)
