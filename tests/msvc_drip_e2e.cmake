# A host built in Microsoft's ABI against a proxy that drips its reply: the
# HTTP tunnel's attempt ends at its overall bound.
strand_msvc_host(msvc_drip_host SOURCES msvc/drip_host.cpp support/Pump.cpp support/Loopback.cpp)
strand_msvc_test(msvc_drip_host msvc_drip_host)
