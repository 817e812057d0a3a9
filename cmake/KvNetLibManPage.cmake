# kvnetlib_man_page(TARGET NAME_LINE): a man page made by help2man from the program's --help and
# --version, installed with the tools. Without help2man the page is left out.
find_program(KVNETLIB_HELP2MAN help2man)
function(kvnetlib_man_page target name_line)
    if(NOT KVNETLIB_HELP2MAN)
        message(STATUS "help2man not found: no man page for ${target}")
        return()
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
    add_custom_command(OUTPUT ${page}
        COMMAND ${KVNETLIB_HELP2MAN} --no-info --section=1 --name=${name_line} --output=${page}
                $<TARGET_FILE:${target}>
        DEPENDS ${target}
        COMMENT "Man page ${target}.1" VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
