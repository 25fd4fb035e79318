# Every callback on the creating thread, against the peers of every kind.
strand_wine_test(threads_test threads_test --gtest_filter=-Unload.*)
strand_use_peers(threads_test echo_tcp echo_udp squid_none squid_tls microsocks)
# The DLLs freed and loaded again: a process that never had the rig's host kit.
strand_wine_test(threads_unload threads_test --gtest_filter=Unload.*)
set_tests_properties(threads_unload PROPERTIES ENVIRONMENT STRAND_TEST_NO_HOSTKIT=1)
target_link_libraries(threads_test PRIVATE crypt32)

# The README's snippet and the API guide's first host, built as written,
# end when the name they connect to does not resolve.
add_test(NAME threads_snippets
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/threads_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(threads_snippets PROPERTIES TIMEOUT 240)
