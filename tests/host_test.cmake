strand_wine_test(host_test host_test --gtest_filter=-HostServicesWithoutKit.*)
strand_wine_test(host_test_no_hostkit host_test --gtest_filter=HostServicesWithoutKit.*)
set_tests_properties(host_test_no_hostkit PROPERTIES ENVIRONMENT STRAND_TEST_NO_HOSTKIT=1)
