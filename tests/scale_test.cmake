# Opens clients until the process refuses one: a process of its own, so
# that nothing else runs short beside it.
strand_wine_test(scale_test scale_test)
set_tests_properties(scale_test PROPERTIES TIMEOUT 300)
