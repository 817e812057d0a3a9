# Every example folder builds on its own against the installed package.
if(KVNETLIB_BUILD_EXAMPLES)
    add_test(NAME examples_standalone
             COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                     -DWORK_DIR=${PROJECT_BINARY_DIR}/examples_standalone
                     -P ${PROJECT_SOURCE_DIR}/examples/check_standalone.cmake)
    set_tests_properties(examples_standalone PROPERTIES TIMEOUT 300)
endif()
