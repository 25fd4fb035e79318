# A host built in Microsoft's ABI against a proxy that drips its reply: the
# HTTP tunnel's attempt ends at its overall bound.
strand_msvc_exe(msvc_drip_host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msvc/drip_host.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Pump.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Loopback.cpp
  LIBS Strand Objhost Sundry user32 ws2_32
  INCLUDES ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostkit)
add_test(NAME msvc_drip_host COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/msvc_drip_host.exe
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(msvc_drip_host PROPERTIES TIMEOUT 240)
