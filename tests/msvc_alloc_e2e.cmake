# A host built in Microsoft's ABI (clang --target=i686-pc-windows-msvc and
# lld-link) under injected allocation failures of Strand.dll's own allocator.
strand_msvc_exe(msvc_alloc_host
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msvc/alloc_host.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/AllocFaults.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/IatPatch.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Pump.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/support/Loopback.cpp
  LIBS Strand Objhost Sundry user32 ws2_32
  INCLUDES ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/hostkit)
add_test(NAME msvc_alloc_host COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/msvc_alloc_host.exe
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(msvc_alloc_host PROPERTIES TIMEOUT 240)
