# Writes help2man's include file for one program (cmake -P; see KvNetLibManPage.cmake): a
# COMMANDS section with `PROGRAM <command> --help` of each command, shown as printed, and a SEE
# ALSO section.
cmake_minimum_required(VERSION 3.20)

# Text as roff shows it verbatim: backslashes and hyphens escaped, no line read as a request.
function(roff_verbatim text out)
    string(REPLACE "\\" "\\e" text "${text}")
    string(REPLACE "-" "\\-" text "${text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

get_filename_component(name ${PROGRAM} NAME)
set(content "")
if(COMMANDS)
    string(APPEND content "[COMMANDS]\n")
    foreach(command IN LISTS COMMANDS)
        execute_process(COMMAND ${PROGRAM} ${command} --help RESULT_VARIABLE rc
                        OUTPUT_VARIABLE help ERROR_VARIABLE err)
        if(NOT rc EQUAL 0 OR help STREQUAL "")
            message(FATAL_ERROR "${name} ${command} --help failed (${rc}): ${err}")
        endif()
        roff_verbatim("${help}" help)
        string(APPEND content ".SS \"${name} ${command}\"\n.nf\n${help}.fi\n")
    endforeach()
endif()
if(SEE_ALSO)
    string(APPEND content "[SEE ALSO]\n")
    set(separator "")
    foreach(entry IN LISTS SEE_ALSO)
        string(APPEND content "${separator}${entry}")
        set(separator ",\n")
    endforeach()
    string(APPEND content "\n")
endif()
file(WRITE ${OUTPUT} "${content}")
