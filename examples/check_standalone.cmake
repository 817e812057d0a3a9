# Installs the build into a scratch prefix and builds every example folder on its own against
# it, with find_package(KvNetLib), as a user who copies an example would.
#   cmake -DBUILD_DIR=<build> -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -P check_standalone.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB example_lists ${SOURCE_DIR}/examples/*/CMakeLists.txt)
foreach(list ${example_lists})
    get_filename_component(folder ${list} DIRECTORY)
    get_filename_component(name ${folder} NAME)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${folder} -B ${WORK_DIR}/${name}
                            -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(result EQUAL 0)
        execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/${name} -j 2
                        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    endif()
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "example ${name} does not build against the installed package:\n"
                            "${output}")
    endif()
    message(STATUS "example ${name}: builds against the installed package")
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})
