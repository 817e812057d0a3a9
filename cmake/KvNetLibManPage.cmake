# kvnetlib_man_page(TARGET NAME_LINE [COMMANDS command...] [SEE_ALSO page...]): a man page made
# by help2man from the program's --help and --version, installed with the tools. A program with
# commands gets a COMMANDS section holding each command's own --help, so that the page lists
# every option. The page is installed gzip-compressed, as Debian keeps man pages. Without help2man
# the page is left out.
find_program(KVNETLIB_HELP2MAN help2man)
find_program(KVNETLIB_GZIP gzip)
function(kvnetlib_man_page target name_line)
    cmake_parse_arguments(PARSE_ARGV 2 page "" "" "COMMANDS;SEE_ALSO")
    if(NOT KVNETLIB_HELP2MAN)
        message(STATUS "help2man not found: no man page for ${target}")
        return()
    endif()
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
    set(sections ${CMAKE_CURRENT_BINARY_DIR}/${target}.h2m)
    set(installed ${page})
    set(compress "")
    if(KVNETLIB_GZIP)
        set(installed ${page}.gz)
        set(compress COMMAND ${KVNETLIB_GZIP} -9nkf ${page})  # -n: no name or time stamp
    endif()
    add_custom_command(OUTPUT ${installed}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
                "-DCOMMANDS=${page_COMMANDS}" "-DSEE_ALSO=${page_SEE_ALSO}" -DOUTPUT=${sections}
                -P ${PROJECT_SOURCE_DIR}/cmake/man_sections.cmake
        COMMAND ${KVNETLIB_HELP2MAN} --no-info --section=1 --name=${name_line}
                --include=${sections} --output=${page} $<TARGET_FILE:${target}>
        ${compress}
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/man_sections.cmake
        COMMENT "Man page ${target}.1" VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${installed})
    install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
