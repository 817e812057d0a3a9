# examples_test runs the example programs: give it their paths and build them first.
if(TARGET examples_test AND KVNETLIB_BUILD_EXAMPLES)
    target_compile_definitions(examples_test PRIVATE KVNET_EXAMPLES_BUILT=1
        KVNET_ECHO_SERVER="$<TARGET_FILE:kvnet_echo_server>"
        KVNET_ECHO_CLIENT="$<TARGET_FILE:kvnet_echo_client>"
        KVNET_CHAT_SERVER="$<TARGET_FILE:kvnet_chat_server>"
        KVNET_CHAT_CLIENT="$<TARGET_FILE:kvnet_chat_client>"
        KVNET_BLOCKING_CLIENT="$<TARGET_FILE:kvnet_blocking_client>"
        KVNET_DEMO="$<TARGET_FILE:kvnet_demo>")
    add_dependencies(examples_test kvnet_echo_server kvnet_echo_client kvnet_chat_server
                     kvnet_chat_client kvnet_blocking_client kvnet_demo)
endif()
