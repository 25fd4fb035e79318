# The handling a SOCKS5 tunnel starts in is learned per process: the
# lenient cases, the strict cases and each fresh-process case run apart.
set(_sock5_entries)

strand_wine_test(sock5proxy_test sock5proxy_test --gtest_filter=Sock5Api.*:Sock5CProxy.*)
strand_use_peers(sock5proxy_test microsocks microsocks_auth danted banner_tcp echo_tcp)
list(APPEND _sock5_entries sock5proxy_test)

strand_wine_test(sock5proxy_test_superproxy sock5proxy_test --gtest_filter=Sock5SuperProxy.*)
strand_use_peers(sock5proxy_test_superproxy microsocks microsocks_auth danted echo_tcp banner_tcp)
list(APPEND _sock5_entries sock5proxy_test_superproxy)

strand_wine_test(sock5proxy_test_split_lenient sock5proxy_test --gtest_filter=Sock5SplitLink.LenientHandlingOpensEveryTime)
strand_use_peers(sock5proxy_test_split_lenient splitrelay_microsocks splitrelay_microsocks_auth splitrelay_danted
                 banner_tcp)
strand_wine_test(sock5proxy_test_split_strict sock5proxy_test --gtest_filter=Sock5SplitLink.StrictHandlingOpensEveryTime)
strand_use_peers(sock5proxy_test_split_strict splitrelay_microsocks splitrelay_microsocks_auth splitrelay_danted
                 banner_tcp)
list(APPEND _sock5_entries sock5proxy_test_split_lenient sock5proxy_test_split_strict)

strand_wine_test(sock5proxy_test_no_silent_ending sock5proxy_test --gtest_filter=Sock5NoSilentEnding.*)
strand_use_peers(sock5proxy_test_no_silent_ending microsocks echo_tcp)
set_tests_properties(sock5proxy_test_no_silent_ending PROPERTIES TIMEOUT 600)
list(APPEND _sock5_entries sock5proxy_test_no_silent_ending)

foreach(_case FallbackOnAnotherMethodAndTheModeCarriesOver CloseDuringNegotiationRetriesStrictly
              CloseDuringNegotiationAfterASuccessIsReported Atyp4ReplyRefusedLenientlyAcceptedStrictly
              NoAcceptableMethodFailsAtOnce)
  strand_wine_test(sock5proxy_test_fresh_${_case} sock5proxy_test --gtest_filter=Sock5Fresh.${_case})
  list(APPEND _sock5_entries sock5proxy_test_fresh_${_case})
endforeach()

# A fresh process: the lenient attempt's bound, then the strict one's.
strand_wine_test(sock5proxy_test_silence sock5proxy_test --gtest_filter=Sock5Silence.*)
list(APPEND _sock5_entries sock5proxy_test_silence)

# The endings, past the real 15 s bound: no event and no tick after them.
foreach(_case TargetNameNotResolved ProxyNameNotResolved)
  strand_wine_test(sock5proxy_test_endings_${_case} sock5proxy_test --gtest_filter=Sock5Endings.${_case})
  list(APPEND _sock5_entries sock5proxy_test_endings_${_case})
endforeach()

# The bounds, shortened for the process: silence 1.5 s, overall 5 s.
strand_wine_test(sock5proxy_test_bounds sock5proxy_test --gtest_filter=Sock5Bounds.*)
set_tests_properties(sock5proxy_test_bounds PROPERTIES ENVIRONMENT "STRAND_TEST_HANDSHAKE_MS=1500,5000")
list(APPEND _sock5_entries sock5proxy_test_bounds)

# Every entry writes the debug ini beside the executables.
set_tests_properties(${_sock5_entries} PROPERTIES RESOURCE_LOCK debug_ini)
