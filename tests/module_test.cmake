strand_wine_test(module_test module_test --gtest_filter=-WinsockCount.*)
strand_wine_test(module_test_winsock module_test --gtest_filter=WinsockCount.*)
