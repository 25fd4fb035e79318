# A host in Microsoft's ABI, linked against Strand.lib, through the public header.
strand_msvc_exe(msvc_host_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/msvc/host_abi.cpp
                INCLUDES ${CMAKE_SOURCE_DIR}/hostkit LIBS Strand Objhost Sundry user32 ws2_32 version
                DEFINES STRAND_VERSION="${PROJECT_VERSION}" STRAND_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
                        STRAND_VERSION_MINOR=${PROJECT_VERSION_MINOR} STRAND_VERSION_PATCH=${PROJECT_VERSION_PATCH})
add_dependencies(msvc_host_test strand-nc)
add_test(NAME msvc_host COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_BINARY_DIR}/bin/msvc_host_test.exe
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(msvc_host PROPERTIES TIMEOUT 120)
strand_use_peers(msvc_host echo_tcp)
