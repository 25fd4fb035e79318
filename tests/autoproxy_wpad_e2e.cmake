# "Detect automatically" (WPAD) in a network namespace of its own, with
# port 80 and a copy of the prefix there.
add_test(NAME autoproxy_wpad COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/autoproxy_wpad.sh ${CMAKE_BINARY_DIR})
set_tests_properties(autoproxy_wpad PROPERTIES TIMEOUT 300)
