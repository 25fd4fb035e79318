# negotiate_case(NAME CACHE FILTER PEER...): strand_kerberos_case.
include(${CMAKE_CURRENT_SOURCE_DIR}/support/KerberosCase.cmake)
function(negotiate_case name cache filter)
  strand_kerberos_case(negotiate_${name} negotiate_test ${cache} ${filter} ${ARGN})
endfunction()

# The test plays the proxy's side of Kerberos too.
target_link_libraries(negotiate_test PRIVATE secur32)

negotiate_case(rig empty NegotiateRig.* squid_kerberos squid_negotiate)
negotiate_case(mutual ticket MutualAuth.*:Arguments.*:NoMemory.* kdc)
negotiate_case(kerberos_ticket ticket KerberosProxy.TicketWithoutUserName squid_kerberos)
negotiate_case(kerberos_identity empty KerberosProxy.ExplicitIdentityWithoutTicket squid_kerberos)
negotiate_case(kerberos_lower_domain empty KerberosProxy.LowerCaseDomainIsTheRealm squid_kerberos)
negotiate_case(kerberos_wrong empty KerberosProxy.WrongPasswordIsRefused squid_kerberos)
negotiate_case(wrapper_ticket ticket WrapperProxy.KerberosWithTicket squid_negotiate)
negotiate_case(wrapper_ntlm nokerberos WrapperProxy.NtlmInsideNegotiateWithoutKerberos squid_negotiate)
# Each case reads the lines its squid logged while it ran; two turn the
# tunnel's traces on (the debug ini beside the executable).
set_property(TEST negotiate_kerberos_ticket negotiate_kerberos_identity negotiate_kerberos_lower_domain
             negotiate_kerberos_wrong APPEND PROPERTY RESOURCE_LOCK squid_kerberos_log)
set_property(TEST negotiate_wrapper_ticket negotiate_wrapper_ntlm APPEND PROPERTY RESOURCE_LOCK squid_negotiate_log)
set_property(TEST negotiate_kerberos_identity negotiate_wrapper_ntlm APPEND PROPERTY RESOURCE_LOCK debug_ini)
