# A host built in Microsoft's ABI driving the tunnels' endings and bounds:
# one final event and no tick of Strand's after it, past the real 15 s
# bound; the silence and overall bounds, shortened for the process
# (silence 1.5 s, overall 4 s).
strand_msvc_host(msvc_tunnel_host SOURCES msvc/tunnel_stress_host.cpp support/Loopback.cpp)
strand_msvc_test(msvc_tunnel_endings msvc_tunnel_host ARGS endings TIMEOUT 120)
strand_msvc_test(msvc_tunnel_bounds msvc_tunnel_host ARGS bounds TIMEOUT 120)
set_tests_properties(msvc_tunnel_bounds PROPERTIES ENVIRONMENT "STRAND_TEST_HANDSHAKE_MS=1500,4000")
