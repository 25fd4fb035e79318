# A host built in Microsoft's ABI (clang --target=i686-pc-windows-msvc and
# lld-link) under injected allocation failures of Strand.dll's own allocator.
strand_msvc_host(msvc_alloc_host
  SOURCES msvc/alloc_host.cpp support/AllocFaults.cpp support/IatPatch.cpp support/Pump.cpp support/Loopback.cpp)
strand_msvc_test(msvc_alloc_host msvc_alloc_host)
