# The interop tests run the Python peer with Debian's interpreter, where python3-lzo and
# python3-enet live (another python3 earlier on PATH would not see them).
find_program(KVNET_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KVNET_PYTHON3 NAMES python3)
if(KVNET_PYTHON3)
    target_sources(wire_interop_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/lookupd/lookup_server.cpp)
    target_include_directories(wire_interop_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/lookupd)
    target_compile_definitions(wire_interop_test PRIVATE KVNET_PYTHON3="${KVNET_PYTHON3}"
        KVNET_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")
    add_test(NAME kvwire.selftest
             COMMAND ${KVNET_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/python/kvwire.py --selftest)
else()
    message(SEND_ERROR "python3 not found: the wire interop tests need python3, python3-lzo "
                       "and python3-enet")
endif()
