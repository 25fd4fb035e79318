# strand_kerberos_case(TEST EXE CACHE FILTER [PEER...]): a ctest entry that
# runs EXE --gtest_filter=FILTER in a process of its own with the Kerberos
# ticket cache CACHE that negotiate_test.sh makes for it (ticket, empty,
# nokerberos), the echo peer and PEERs up.
include_guard(GLOBAL)

function(strand_kerberos_case test exe cache filter)
  add_test(NAME ${test}
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/negotiate_test.sh ${cache}
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${exe}> --gtest_filter=${filter}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  set_tests_properties(${test} PROPERTIES TIMEOUT 240)
  strand_use_peers(${test} echo_tcp ${ARGN})
endfunction()
