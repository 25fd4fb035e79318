# The public header in both ABIs and every language standard from C++98 on.
add_test(NAME public_header COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/header_check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(public_header PROPERTIES TIMEOUT 120)
