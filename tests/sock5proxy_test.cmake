# The handling a SOCKS5 tunnel starts in is learned per process: the
# lenient cases, the strict cases and each fresh-process case run apart.
set(_sock5_entries)

strand_wine_test(sock5proxy_test sock5proxy_test --gtest_filter=Sock5Api.*:Sock5CProxy.*)
strand_use_peers(sock5proxy_test microsocks microsocks_auth danted banner_tcp echo_tcp)
list(APPEND _sock5_entries sock5proxy_test)

strand_wine_test(sock5proxy_test_superproxy sock5proxy_test --gtest_filter=Sock5SuperProxy.*)
strand_use_peers(sock5proxy_test_superproxy microsocks microsocks_auth danted echo_tcp)
list(APPEND _sock5_entries sock5proxy_test_superproxy)

foreach(_case FallbackOnAnotherMethodAndTheModeCarriesOver CloseDuringNegotiationRetriesStrictly
              CloseDuringNegotiationAfterASuccessIsReported Atyp4ReplyRefusedLenientlyAcceptedStrictly)
  strand_wine_test(sock5proxy_test_fresh_${_case} sock5proxy_test --gtest_filter=Sock5Fresh.${_case})
  list(APPEND _sock5_entries sock5proxy_test_fresh_${_case})
endforeach()

# Every entry writes the debug ini beside the executables.
set_tests_properties(${_sock5_entries} PROPERTIES RESOURCE_LOCK debug_ini)
