# The HTTPS tunnel's cases, each in a process of its own (the learned method
# is process-wide). httpsproxy_case(NAME FILTER PEER...).
function(httpsproxy_case name filter)
  strand_wine_test(httpsproxy_${name} httpsproxy_test --gtest_filter=${filter})
  strand_use_peers(httpsproxy_${name} ${ARGN})
  # The cases write the debug ini beside the executables.
  set_property(TEST httpsproxy_${name} APPEND PROPERTY RESOURCE_LOCK debug_ini)
endfunction()
target_link_libraries(httpsproxy_test PRIVATE crypt32)

httpsproxy_case(bulk HttpsProxy.SixteenMegabytesExactByNameAndByAddress squid_tls echo_tcp)
httpsproxy_case(wildcard HttpsProxy.WildcardNamesOneWholeLabel squid_tls echo_tcp)
httpsproxy_case(basic HttpsProxy.BasicInsideTls squid_tls_basic echo_tcp)
httpsproxy_case(refused HttpsProxy.RefusedCertificatesEndBeforeAnyRequest squid_tls echo_tcp)
httpsproxy_case(plain_port HttpsProxy.PlainHttpPortIsNotTlsAndNoFallback squid_none squid_tls echo_tcp)
httpsproxy_case(split HttpsProxy.SplitRecordsOpenTenOfTen splitrelay_tls echo_tcp)
httpsproxy_case(sni_close_notify HttpsProxy.SniByNameNoneByAddressAndCloseNotifyOnDisconnect tlsprobe)
set_tests_properties(httpsproxy_bulk PROPERTIES TIMEOUT 600)
# The bounds shortened for the process: silence 1.5 s, overall 5 s.
strand_wine_test(httpsproxy_silence httpsproxy_test --gtest_filter=HttpsSilence.*)
set_tests_properties(httpsproxy_silence PROPERTIES ENVIRONMENT "STRAND_TEST_HANDSHAKE_MS=1500,5000")
# Endings, framing and the certificate's revocation and roots.
httpsproxy_case(failures_named HttpsProxy.HandshakeFailuresEndAtOnceNamed tlsedge stunnel echo_tcp)
httpsproxy_case(link_failures HttpsProxy.LinkKeepsTheReasonAndTheStatus tlsedge stunnel)
httpsproxy_case(cert_optional HttpsProxy.OptionalClientCertificateGoesOnWithout stunnel echo_tcp)
httpsproxy_case(close_notify_open HttpsProxy.CloseNotifyEndsAnOpenTunnel stunnel)
httpsproxy_case(close_notify_reply HttpsProxy.CloseNotifyMidReplyEndsTheTryAtOnce tlsedge echo_tcp)
httpsproxy_case(truncation HttpsProxy.TcpCloseWithoutCloseNotifyIsTruncation tlsedge echo_tcp)
httpsproxy_case(renegotiation HttpsProxy.RenegotiationSplitAcrossReadsGoesOn tlsedge echo_tcp)
httpsproxy_case(drip HttpsProxy.HandshakeAtTwentyBytesASecondCompletes tlsedge echo_tcp)
set_tests_properties(httpsproxy_drip PROPERTIES TIMEOUT 180)
httpsproxy_case(revocation HttpsProxy.RevocationFromWhatIsOnTheMachineOnly stunnel tlsedge echo_tcp)
httpsproxy_case(authroot HttpsProxy.AuthRootRootsAreTrusted stunnel echo_tcp)
strand_wine_test(httpsproxy_security_library httpsproxy_test --gtest_filter=SecurityLibrary.*)
