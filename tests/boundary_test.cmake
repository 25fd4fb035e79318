strand_wine_test(boundary_test boundary_test --gtest_filter=-*ComeAndGo:*AllocationFailure*)
# Twenty thousand clients: a process of its own, beside the rest.
strand_wine_test(boundary_test_many_clients boundary_test --gtest_filter=*ComeAndGo)
# A process per kind: each starts with the runtime's exception pool unused,
# as a host's does, and a crash in one kind hides no other.
foreach(kind TcpClient UdpClient Sock5Proxy HttpProxy ThreadUdpClient)
  strand_wine_test(boundary_alloc_${kind} boundary_test --gtest_filter=Kinds/AllocationFailure.*/${kind})
  # A few seconds when sound; a crash under Wine waits for its debugger.
  set_tests_properties(boundary_alloc_${kind} PROPERTIES TIMEOUT 120)
endforeach()
