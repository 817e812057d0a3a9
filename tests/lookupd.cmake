# The lookup server's test compiles the server class in, and runs the kvlookupd program when
# the tools are built.
target_sources(lookupd_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/lookupd/lookup_server.cpp)
target_include_directories(lookupd_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/lookupd)
if(KVNETLIB_BUILD_EXAMPLES)
    target_compile_definitions(lookupd_test PRIVATE KVLOOKUPD_PATH="$<TARGET_FILE:kvlookupd>")
    add_dependencies(lookupd_test kvlookupd)
endif()
