# The package zip and the example host built from it alone in both ABIs,
# then run against the echo peer, squid and microsocks.
add_test(NAME examples_package
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/examples_e2e.sh package ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(examples_package PROPERTIES TIMEOUT 300 FIXTURES_SETUP examples_built)
foreach(abi mingw msvc)
  add_test(NAME examples_run_${abi} COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/examples_e2e.sh run ${abi} ${CMAKE_BINARY_DIR})
  set_tests_properties(examples_run_${abi} PROPERTIES TIMEOUT 300 FIXTURES_REQUIRED examples_built)
  strand_use_peers(examples_run_${abi} echo_tcp squid_none squid_basic microsocks microsocks_auth)
endforeach()
