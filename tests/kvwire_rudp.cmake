# kvwire_rudp_test runs a bot on kvwire.py with Debian's python3, where python3-enet lives.
find_program(KVNET_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(KVNET_PYTHON3 NAMES python3)
if(TARGET kvwire_rudp_test AND KVNET_PYTHON3)
    target_compile_definitions(kvwire_rudp_test PRIVATE KVNET_PYTHON3="${KVNET_PYTHON3}"
        KVNET_SOURCE_DIR_FALLBACK="${PROJECT_SOURCE_DIR}")
endif()
