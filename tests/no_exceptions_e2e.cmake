# Strand.dll links no C++ exception machinery (read from its link map).
add_test(NAME no_exception_machinery COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/no_exceptions_check.sh ${CMAKE_BINARY_DIR}/Strand.map)
set_tests_properties(no_exception_machinery PROPERTIES TIMEOUT 30)
