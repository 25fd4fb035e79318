# A host built in Microsoft's ABI driving the tunnels' endings and bounds:
# one final event and no tick of Strand's after it, past the real 15 s
# bound; the silence and overall bounds, shortened for the process
# (silence 1.5 s, overall 4 s).
strand_msvc_exe(msvc_tunnel_host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msvc/tunnel_stress_host.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Loopback.cpp
  LIBS Strand Objhost Sundry user32 ws2_32
  INCLUDES ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostkit)
add_test(NAME msvc_tunnel_endings
         COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/msvc_tunnel_host.exe endings
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
add_test(NAME msvc_tunnel_bounds COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/msvc_tunnel_host.exe bounds
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(msvc_tunnel_endings msvc_tunnel_bounds PROPERTIES TIMEOUT 120)
set_tests_properties(msvc_tunnel_bounds PROPERTIES ENVIRONMENT "STRAND_TEST_HANDSHAKE_MS=1500,4000")
