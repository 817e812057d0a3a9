# kvnet_tool_test runs the kvnet program: give it the program's path and build it first.
if(TARGET kvnet_tool_test AND KVNETLIB_BUILD_EXAMPLES)
    target_compile_definitions(kvnet_tool_test PRIVATE KVNET_TOOL="$<TARGET_FILE:kvnet>")
    add_dependencies(kvnet_tool_test kvnet)
endif()
