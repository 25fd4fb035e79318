# A newcomer with only the package: its example and a host of its own built
# with both toolchain files (through find_package(Strand) and by hand), run
# under a fresh headless prefix made by the package README's steps.
add_test(NAME sdk_newcomer
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sdk_e2e.sh newcomer ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(sdk_newcomer PROPERTIES TIMEOUT 600)
strand_use_peers(sdk_newcomer echo_tcp)
add_test(NAME sdk_version COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sdk_e2e.sh version ${CMAKE_SOURCE_DIR})
