# The threaded TCP client under stress from a host in Microsoft's ABI: a big
# Send to an echoing peer, a stream into a slow host with its own timer, and
# several connect attempts on one client. Its peers are threads of its own.
strand_msvc_exe(msvc_engine_stress_host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msvc/engine_stress_host.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Pump.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Loopback.cpp
  LIBS Strand Objhost Sundry user32 ws2_32
  INCLUDES ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostkit)
add_test(NAME msvc_engine_stress COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/msvc_engine_stress_host.exe
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(msvc_engine_stress PROPERTIES TIMEOUT 240)
