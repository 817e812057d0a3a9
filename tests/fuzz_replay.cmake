# Replays each fuzz harness's seed corpus once, built with the regular compiler (a small main
# in place of libFuzzer), so every input that ever crashed a harness stays fixed.
include(${PROJECT_SOURCE_DIR}/fuzz/memnet.cmake)
file(GLOB KVNET_FUZZ_HARNESSES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(harness ${KVNET_FUZZ_HARNESSES})
    get_filename_component(harness_name ${harness} NAME_WE)
    add_executable(${harness_name}_replay ${harness} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_include_directories(${harness_name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
    target_link_libraries(${harness_name}_replay PRIVATE kvnetlib_internal)
    if(harness_name IN_LIST KVNET_MEMNET_HARNESSES)
        kvnet_use_memnet(${harness_name}_replay)
    endif()
    add_test(NAME fuzz_replay.${harness_name}
             COMMAND ${harness_name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${harness_name})
    set_tests_properties(fuzz_replay.${harness_name} PROPERTIES TIMEOUT 120)
endforeach()
