# Runs Doxygen (cmake -P; see KvNetLibDocs.cmake for the arguments) and fails on any warning,
# about a public header or about the README and docs/ pages.
cmake_minimum_required(VERSION 3.20)

# A page a change removed must not linger in the installed reference.
file(REMOVE_RECURSE ${OUTPUT}/html)
file(MAKE_DIRECTORY ${OUTPUT})
file(REMOVE ${OUTPUT}/warnings.log)
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "doxygen failed (${rc}):\n${out}\n${err}")
endif()

set(warnings "")
if(EXISTS ${OUTPUT}/warnings.log)
    file(STRINGS ${OUTPUT}/warnings.log lines)
    foreach(line IN LISTS lines)
        if(NOT line STREQUAL "")
            string(APPEND warnings "${line}\n")
        endif()
    endforeach()
endif()
if(warnings)
    message(FATAL_ERROR "Doxygen warnings (document each public name with a /// comment; see "
                        "CONTRIBUTING.md):\n${warnings}")
endif()
message(STATUS "API reference: ${OUTPUT}/html/index.html")
