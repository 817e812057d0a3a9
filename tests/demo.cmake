# The demo runs as a test: it must exit 0 and print each of its steps. (The examples are added
# after the tests, so the target is named through a generator expression.)
if(KVNETLIB_BUILD_EXAMPLES)
    add_test(NAME kvnet_demo
             COMMAND ${CMAKE_COMMAND} -DDEMO=$<TARGET_FILE:kvnet_demo> -DVERSION=${PROJECT_VERSION}
                     -P ${PROJECT_SOURCE_DIR}/examples/demo/check_demo.cmake)
    set_tests_properties(kvnet_demo PROPERTIES TIMEOUT 90)
endif()
