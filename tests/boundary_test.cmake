strand_wine_test(boundary_test boundary_test --gtest_filter=-*ComeAndGo:*AllocationFailure*)
# Twenty thousand clients: a process of its own, beside the rest.
strand_wine_test(boundary_test_many_clients boundary_test --gtest_filter=*ComeAndGo)
