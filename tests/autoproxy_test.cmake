# The auto tunnel's cases, each in a process of its own (the bad-proxy list
# and the PAC cache are process-wide). autoproxy_case(NAME FILTER PEER...).
function(autoproxy_case name filter)
  strand_wine_test(autoproxy_${name} autoproxy_test --gtest_filter=${filter})
  strand_use_peers(autoproxy_${name} ${ARGN})
  # The cases read the tunnels' trace lines through the debug ini.
  set_property(TEST autoproxy_${name} APPEND PROPERTY RESOURCE_LOCK debug_ini)
endfunction()

autoproxy_case(failover AutoProxy.ListMovesOnPastADeadProxyAndTheNextTunnelSkipsIt squid_none echo_tcp)
autoproxy_case(silent AutoProxy.SilentAndClosingProxiesAreMovedPast squid_none closeproxy echo_tcp)
# The bounds shortened for the process: silence 1.5 s, overall 5 s.
set_property(TEST autoproxy_silent APPEND PROPERTY ENVIRONMENT "STRAND_TEST_HANDSHAKE_MS=1500,5000")
autoproxy_case(all_bad AutoProxy.EveryEntryBadIsTriedAgainAndTheLastFailureIsTheCode echo_tcp)
autoproxy_case(answers AutoProxy.RefusalsAreAnswersNotFailovers squid_deny microsocks_auth echo_tcp)
autoproxy_case(socks_names AutoProxy.SocksEntriesLetTheProxyResolve socks5log microsocks danted echo_tcp)
autoproxy_case(https AutoProxy.HttpsEntriesThroughTheTlsSquid squid_tls squid_none pacserver_tls echo_tcp)
autoproxy_case(pac_file AutoProxy.PacFromDiskChoosesByIsInNetAndDnsResolve squid_none echo_tcp)
autoproxy_case(pac_http AutoProxy.PacOverHttpIsCachedAndItsFailuresEndTheAttempt pacserver socks5log echo_tcp)
autoproxy_case(system AutoProxy.SystemSettingsInBothForms socks5log echo_tcp)
autoproxy_case(system_pac AutoProxy.SystemSettingsPacUrlAppliesToTheNextConnect pacserver socks5log echo_tcp)
target_link_libraries(autoproxy_test PRIVATE crypt32)
# The registry of the prefix is one: the settings cases take turns.
set_property(TEST autoproxy_system autoproxy_system_pac APPEND PROPERTY RESOURCE_LOCK internet_settings)
