# A host in Microsoft's ABI, linked against Strand.lib, through the public header.
strand_msvc_host(msvc_host_test SOURCES msvc/host_abi.cpp LIBS version
                 DEFINES STRAND_VERSION="${PROJECT_VERSION}" STRAND_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
                         STRAND_VERSION_MINOR=${PROJECT_VERSION_MINOR} STRAND_VERSION_PATCH=${PROJECT_VERSION_PATCH})
add_dependencies(msvc_host_test strand-nc)
strand_msvc_test(msvc_host msvc_host_test TIMEOUT 120)
strand_use_peers(msvc_host echo_tcp)
