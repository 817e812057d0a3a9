# Run by ctest with cmake -P; see install_consumer.cmake for the arguments.
cmake_minimum_required(VERSION 3.20)

function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(step_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${SCRATCH}/prefix)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

# A consumer of a sanitized library is built with the same sanitizers.
set(flags "")
if(SANITIZE)
    set(flags "-fsanitize=${SANITIZE}")
endif()

run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE installed_library ${prefix}/*/libkvnetlib.so)
list(LENGTH installed_library count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "expected one installed libkvnetlib.so, found '${installed_library}'")
endif()
get_filename_component(libdir ${installed_library} DIRECTORY)
if(EXISTS ${prefix}/include/kvnetlib/platform OR EXISTS ${prefix}/include/kvnetlib/kvassert.h)
    message(FATAL_ERROR "internal headers were installed")
endif()

# 1. find_package(KvNetLib) and the imported target KvNetLib::kvnetlib.
run_step("configure with find_package" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE}
    -B ${SCRATCH}/cmake-build -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${flags}")
run_step("build with find_package" ${CMAKE_COMMAND} --build ${SCRATCH}/cmake-build)
run_step("run the find_package consumer" ${SCRATCH}/cmake-build/consumer)

# 2. pkg-config with kvnetlib.pc.
run_step("pkg-config" ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${libdir}/pkgconfig
    pkg-config --cflags --libs kvnetlib)
string(STRIP "${step_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${flags}")
run_step("build with pkg-config" ${CXX} -std=c++17 ${extra} ${CONSUMER_SOURCE}/main.cpp
    -o ${SCRATCH}/pc-consumer ${pc_flags})
run_step("run the pkg-config consumer" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir}
    ${SCRATCH}/pc-consumer)

# 3. Exported names: every public name the library defines is exported; no internal one is.
run_step("nm of the shared library" nm -D --defined-only -C ${installed_library})
set(exported "\n${step_output}\n")
run_step("nm of the objects" nm --defined-only -C ${INTERNAL_LIBRARY})
set(defined "\n${step_output}\n")
# Inline members of header-only classes (CKvLock) are weak (or debug-only) and hidden by design;
# only strong definitions must be exported.
string(REGEX REPLACE "\n[0-9a-f]+ [VvWwn] [^\n]*" "" defined "${defined}")
set(public_names NetLibInit NetLibUninit NetLibGetVer g_NetLibInit NetLibLog NetLibLogSocketError
    GetModulePath CKvNetLib CKvHost CKvClient CKvServer CKvNetListener CKvNetOption CKvNetStat
    CFixedAlloc CFixedAllocNoSync CKvBuffer CKvPacket CByteStream CKvSocket CKvSocketEx CKvThread
    CKvThreadListener CEvent CAutoResetEvent CManualResetEvent CKvLock CKvRWLock CKvAutoLock)
foreach(name ${public_names})
    set(pattern "[ :]${name}(::|\\(|\\[|\n)")
    if(defined MATCHES "${pattern}" AND NOT exported MATCHES "${pattern}")
        message(FATAL_ERROR "${name} is defined in the library but not exported")
    endif()
endforeach()
set(internal_names kvplat:: KvAssertFailed KvStatStart KvStatStop KvStatUpdate KvRecvAllowance
    CKvNetProvider CKvTcpProvider CKvRudpProvider CKvSocketData CSocksClient CPlexBlock
    ini_parse lzo1x enet_)
foreach(name ${internal_names})
    if(exported MATCHES "[ :]${name}")
        message(FATAL_ERROR "internal name ${name} is exported")
    endif()
endforeach()

file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "installed package: find_package and pkg-config consumers run; exports checked")
