# Run by ctest with cmake -P; see install_consumer.cmake for the arguments. MODE is "static"
# (a library-only static build, installed, used through find_package and pkg-config --static) or
# "subdirectory" (the library built inside a consumer's project).
cmake_minimum_required(VERSION 3.20)

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
set(common -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX} -DKVNETLIB_WERROR=ON)

if(MODE STREQUAL "subdirectory")
    run_step("configure the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/subdirectory_consumer
        -B ${SCRATCH}/build ${common} -DKVNETLIB_SOURCE_DIR=${SOURCE_DIR})
    run_step("build the consumer" ${CMAKE_COMMAND} --build ${SCRATCH}/build -j 4)
    run_step("run the consumer" ${SCRATCH}/build/consumer)
    file(REMOVE_RECURSE ${SCRATCH})
    message(STATUS "add_subdirectory consumer builds and runs without tests or benchmarks")
    return()
endif()

set(prefix ${SCRATCH}/prefix)
run_step("configure the static library" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH}/build
    ${common} -DBUILD_SHARED_LIBS=OFF -DKVNETLIB_BUILD_TESTS=OFF -DKVNETLIB_BUILD_BENCH=OFF
    -DKVNETLIB_BUILD_EXAMPLES=OFF)
run_step("build the static library" ${CMAKE_COMMAND} --build ${SCRATCH}/build -j 4)
run_step("install" ${CMAKE_COMMAND} --install ${SCRATCH}/build --prefix ${prefix})
file(GLOB_RECURSE archives ${prefix}/*/libkvnetlib.a)
file(GLOB_RECURSE shared ${prefix}/*/libkvnetlib.so*)
if(NOT archives OR shared)
    message(FATAL_ERROR "expected libkvnetlib.a and no shared library, found '${archives}' '${shared}'")
endif()
get_filename_component(libdir ${archives} DIRECTORY)

run_step("configure with find_package" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install_consumer
    -B ${SCRATCH}/cmake-build -DCMAKE_PREFIX_PATH=${prefix} ${common})
run_step("build with find_package" ${CMAKE_COMMAND} --build ${SCRATCH}/cmake-build)
run_step("run the find_package consumer" ${SCRATCH}/cmake-build/consumer)

run_step("pkg-config --static" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    pkg-config --static --cflags --libs kvnetlib)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run_step("build with pkg-config" ${CXX} -std=c++17
    ${SOURCE_DIR}/tests/install_consumer/main.cpp -o ${SCRATCH}/pc-consumer ${pc_flags})
run_step("run the pkg-config consumer" ${SCRATCH}/pc-consumer)

file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "static package: find_package and pkg-config --static consumers run")
