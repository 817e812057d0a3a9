# Runs the demo and checks that it exits 0 and prints every step heading.
#   cmake -DDEMO=<path to kvnet_demo> [-DVERSION=x.y.z] -P check_demo.cmake
execute_process(COMMAND ${DEMO} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE errors TIMEOUT 60)
message("${output}")
if(NOT result EQUAL 0)
    message(FATAL_ERROR "kvnet_demo exited with ${result}: ${errors}")
endif()
# The release version, not only the interface generation.
if(DEFINED VERSION)
    string(FIND "${output}" "library version ${VERSION}, interface generation 1" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the demo does not name library version ${VERSION}")
    endif()
endif()
foreach(step
        "[1] TCP: a server and a client connect"
        "[2] TCP: a typed packet and its reply"
        "[3] TCP: a broadcast to three clients"
        "[4] TCP: per-connection statistics and addresses"
        "[5] TCP: disconnects from either side"
        "[6] TCP: stop and release"
        "[7] Reliable UDP: a server and a client connect"
        "[8] Reliable UDP: the same typed packet"
        "[9] Reliable UDP: disconnect, stop and release"
        "every step passed")
    string(FIND "${output}" "${step}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "missing from the demo's output: ${step}")
    endif()
endforeach()
